// The rules for writes of entry properties, checked by the entry cache
// before it stores a change.
#include "dbus/kqlentrywrites.hpp"

#include <cstdint>
#include <cstdio>
#include <vector>

#include "dbus/kqlentryinterface.hpp"
#include "engine/kqlpipeline.h"
#include "platform/dlog.h"
#include "records/kqlogsupt.h"
#include "records/kqlstatus.h"

namespace kqldbusmodel {

namespace {

using Bytes = std::vector<uint8_t>;

// The record the rewrite of event.log would make of the entry; empty when
// the entry makes none.
Bytes recordOf(const KQLEntry_gen &entry)
{
    Bytes buffer(KQL_EVENT_BUF_SIZE);
    if (BuildEventHeaderFromEntry(entry, reinterpret_cast<KQLogEventHeader *>(buffer.data()),
                                  buffer.size()) != KQL_STATUS_SUCCESS)
        return {};
    buffer.resize(KQLRecSize(buffer.data()));
    return buffer;
}

// The values of the record's EventSeqNumber items, in their order.
std::vector<Bytes> sequenceItems(const Bytes &record)
{
    std::vector<Bytes> items;
    KQLItemIter it;
    KQLItemIterInit(&it, record.data());
    uint32_t offset = 0;
    while (KQLItemIterNext(&it, &offset)) {
        const uint8_t *item = record.data() + offset;
        if (KQLTlvTag(item) == TLV_TAG_KQL_EventSeqNumber)
            items.emplace_back(KQLTlvValue(item), KQLTlvValue(item) + KQLTlvLength(item));
    }
    return items;
}

uint32_t verify(const Bytes &record)
{
    return record.empty() ? KQL_STATUS_FAILURE
                          : Verify_Event_content(reinterpret_cast<const KQLogEventHeader *>(record.data()));
}

int refuse(std::string &reason, const std::string &why)
{
    reason = why;
    return DATACACHE_REFUSED;
}

}  // namespace

int KQLCheckEntryWrite(const std::string &path, const std::string &property,
                       const KQLEntry_gen &stored, const KQLEntry_gen &updated,
                       std::string &reason)
{
    uint32_t seq = 0;
    if (!ParseKQLEntryPath(path, seq))
        return DATACACHE_OK;
    int status = DATACACHE_OK;
    char text[160];
    if (updated.seqNumber() != seq) {
        std::snprintf(text, sizeof text, "SeqNumber of %s is the event's number %u; %u refused",
                      path.c_str(), seq, updated.seqNumber());
        status = refuse(reason, text);
    } else if (property == kqlentry_property::MessageID &&
               KQLOGSUPTValidateMessageID(updated.messageID().c_str()) != KQL_STATUS_SUCCESS) {
        status = refuse(reason, "MessageID \"" + updated.messageID() + "\" is no message ID; refused");
    } else {
        const Bytes after = recordOf(updated);
        const Bytes before = recordOf(stored);
        const uint32_t sound = verify(after);
        if (after.empty()) {
            status = refuse(reason, property + " refused: the event would no longer make a record");
        } else if (sound != KQL_STATUS_SUCCESS && verify(before) == KQL_STATUS_SUCCESS) {
            std::snprintf(text, sizeof text, "%s refused: the event would be out of range (status %u)",
                          property.c_str(), sound);
            status = refuse(reason, text);
        } else if (!before.empty() && sequenceItems(after) != sequenceItems(before)) {
            status = refuse(reason, property + " refused: the event's EvtSeqNum is the counter's");
        }
    }
    if (status != DATACACHE_OK)
        KQLLOG(DLOG_RESULT, "KQLCheckEntryWrite: %s: %s", path.c_str(), reason.c_str());
    return status;
}

}  // namespace kqldbusmodel
