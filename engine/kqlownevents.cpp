// The service's own events and their table.
#include "engine/kqlownevents.h"

#include <cstring>
#include <iterator>

extern "C" {

// Fixed descriptions of the events the service logs about itself, and a lookup that leads from a
// message ID back to its description. The header's extern declarations must come first, since a
// C++ const at namespace scope would otherwise stay private to this file.
const KQLOwnEvent KQLOwnRepeatSummary = {KQL_AGENT_LOG_SERVICE, KQL_CATEGORY_AUDIT,
                                         KQL_SEVERITY_INFORMATIONAL, "LOG007"};
const KQLOwnEvent KQLOwnFullExport = {KQL_AGENT_LOG_SERVICE, KQL_CATEGORY_AUDIT,
                                      KQL_SEVERITY_INFORMATIONAL, "LOG008"};
const KQLOwnEvent KQLOwnCacheExport = {KQL_AGENT_LOG_SERVICE, KQL_CATEGORY_AUDIT,
                                       KQL_SEVERITY_INFORMATIONAL, "LOG009"};
const KQLOwnEvent KQLOwnLogRecovered = {KQL_AGENT_LOG_SERVICE, KQL_CATEGORY_CONFIGURATION,
                                        KQL_SEVERITY_INFORMATIONAL, "LOG201"};
const KQLOwnEvent KQLOwnCommentsRecovered = {KQL_AGENT_LOG_SERVICE, KQL_CATEGORY_CONFIGURATION,
                                             KQL_SEVERITY_INFORMATIONAL, "LOG202"};
const KQLOwnEvent KQLOwnArchived = {KQL_AGENT_LOG_SERVICE, KQL_CATEGORY_AUDIT,
                                    KQL_SEVERITY_INFORMATIONAL, "LOG203"};
// Category 5 with severity 2 passes IsEvtToBeSentForHelvoraMonitoring; the informational entries,
// severity 3, do not. Where the message registry holds the ID, buildFromRegistry puts the
// registry's values in place of both.
const KQLOwnEvent KQLOwnArchiveFailed = {KQL_AGENT_LOG_SERVICE, KQL_CATEGORY_CONFIGURATION,
                                         KQL_SEVERITY_WARNING, "LOG204"};
const KQLOwnEvent KQLOwnEventsLost = {KQL_AGENT_LOG_SERVICE, KQL_CATEGORY_CONFIGURATION,
                                      KQL_SEVERITY_WARNING, "LOG205"};
const KQLOwnEvent KQLOwnArchiveSpace = {KQL_AGENT_LOG_SERVICE, KQL_CATEGORY_AUDIT,
                                        KQL_SEVERITY_WARNING, "RAC1287"};
const KQLOwnEvent KQLOwnTestNotice = {KQL_AGENT_LOG_SERVICE, KQL_CATEGORY_AUDIT,
                                      KQL_SEVERITY_INFORMATIONAL, "RAC0312"};
const KQLOwnEvent KQLOwnLoginAggregate = {KQL_AGENT_LOG_AGGREGATION, KQL_CATEGORY_AUDIT,
                                          KQL_SEVERITY_INFORMATIONAL, "USR0036"};

const KQLOwnEvent *KQLFindOwnEvent(const char *messageID)
{
    // A new event must be added here too, or the lookup returns null for its ID. The table holds
    // addresses, so a result is the named constant itself and is not to be freed.
    static const KQLOwnEvent *const kAll[] = {
        &KQLOwnRepeatSummary, &KQLOwnFullExport,    &KQLOwnCacheExport,  &KQLOwnLogRecovered,
        &KQLOwnCommentsRecovered, &KQLOwnArchived,  &KQLOwnArchiveFailed, &KQLOwnEventsLost,
        &KQLOwnArchiveSpace,  &KQLOwnTestNotice,    &KQLOwnLoginAggregate,
    };
    // strcmp must not be given a null pointer.
    if (messageID == nullptr)
        return nullptr;
    for (const KQLOwnEvent *event : kAll) {
        // The whole ID must match, case included: "LOG20" or "log201" does not find "LOG201".
        if (std::strcmp(event->messageID, messageID) == 0)
            return event;
    }
    return nullptr;
}

}  // extern "C"
