// Alert actions: the alert bitmask of an event from its message-ID filter
// cache item, its event filter and the PEF global control; the gates that
// the global alert enable and the per-feature attributes apply; the
// forwarding decision; and the event's syslog line.
#include "engine/kqlalert.h"

#include <strings.h>
#include <syslog.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "dbus/kqlserviceloop.h"
#include "engine/kqlalertmask.hpp"
#include "engine/kqlmsgid.h"
#include "engine/kqlpipeline.h"
#include "platform/cfgclient.h"
#include "platform/cfgclient.hpp"
#include "platform/cfgstore.h"
#include "platform/dlog.h"
#include "platform/kqlpaths.h"
#include "platform/kqlsyslog.h"
#include "platform/kqlsyslog.hpp"
#include "platform/msgregistry.h"
#include "records/kqlitems.hpp"
#include "records/kqlitemtext.hpp"
#include "records/kqlstatus.h"

namespace {

// The longest key still fits: the root has 38 characters, a prefix at most 7, and "_65535_65535"
// adds 12, which makes 57 and the NUL.
constexpr size_t kFilterKeySize = 64;
constexpr size_t kSyslogLineSize = 1024;  // 1023 characters and the NUL
constexpr uint32_t kNameSize = 32;
constexpr char kDisabled[] = "Disabled";
// Leaves out the NUL, so both comparisons below are prefix tests: "Disabled" followed by more text
// still counts as disabled.
constexpr size_t kDisabledLength = sizeof kDisabled - 1;

// The PEF global control's action enables (bit 0 alert, bit 1 power down,
// bit 2 reset, bit 3 power cycle) applied to a platform event filter's actions.
uint32_t UpdateBitMaskForPEFEventFilters(uint32_t actions, uint8_t pefIndex)
{
    // An action set without a PEF index is not subject to the global control and passes through
    // unchanged.
    if (pefIndex == CLIENT_PEF_INDEX_NONE)
        return actions;
    // Read once, so all the tests below judge the same value even if the cached control changes
    // meanwhile. For example, actions 0x40E4 under control 0x06 lose alert (0x0004), power cycle
    // (0x0040) and bit 14, which leaves 0x00A0: power down and reset.
    uint8_t control = GetPefGlobalControl();
    if ((control & 0x01) == 0)
        actions &= ~ACTION_PEF_ALERT;
    if ((control & 0x02) == 0)
        actions &= ~ACTION_PEF_POWER_DOWN;
    if ((control & 0x04) == 0)
        actions &= ~ACTION_PEF_RESET;
    if ((control & 0x08) == 0)
        actions &= ~ACTION_PEF_POWER_CYCLE;
    // Bit 14 depends on two enables, alert (0x01) and power cycle (0x08), and goes only when both
    // are off: control 0x08 keeps it, control 0x06 clears it.
    if ((control & 0x09) == 0)
        actions &= ~ACTION_BIT14;
    KQLLOG(DLOG_TRACE, "UpdateBitMaskForPEFEventFilters: control 0x%02X pefIndex %u gives 0x%X",
           control, pefIndex, actions);
    return actions;
}

// The event filter of the record's prefix, category and severity: true with
// its PEF-controlled actions and event ID, false when there is none.
bool GetBitMaskAndEventIDForEventFilterTuple(const KQLogEventHeader *record, uint32_t *actions,
                                             uint32_t *eventID)
{
    char messageID[KQL_MSGID_FIELD_LEN + 1];
    KQLRecCopyMessageID(record, messageID);
    char prefix[8] = {};
    uint32_t status = GetMessageIDPrefix(messageID, prefix);
    if (status != KQL_STATUS_SUCCESS) {
        KQLLOG(DLOG_PROGRESS, "GetAlertBitMaskAndEventID: no prefix for %s (%u)", messageID, status);
        return false;
    }
    // Prefix USR with category 2 and severity 3 gives the root followed by "USR_2_3".
    // GetAlertBitMaskForMessageID builds the same form, so a change to the key layout has to be
    // made in both places.
    char key[kFilterKeySize];
    std::snprintf(key, sizeof key, "%s%s_%d_%d", KQL_EVENT_FILTER_ROOT, prefix,
                  static_cast<int>(KQLRecCategory(record)), static_cast<int>(KQLRecSeverity(record)));
    ClientObject *object = nullptr;
    status = client_get_obj_by_key(key, &object);
    if (status != CFG_STATUS_SUCCESS || object == nullptr) {
        KQLLOG(DLOG_TRACE, "GetAlertBitMaskAndEventID: no event filter %s (0x%X)", key, status);
        // Also covers a failed call that still set the pointer; free does nothing with null.
        std::free(object);
        return false;
    }
    DataAbstraction::CfgEventFilter_gen filter;
    int32_t result = DataAbstraction::CfgEventFilter::from_object(object, filter);
    // Released before the result is tested, so that the success and the failure path share one
    // free. From here on only the decoded filter is used.
    std::free(object);
    if (result != 0) {
        KQLLOG(DLOG_PROGRESS, "GetAlertBitMaskAndEventID: %s is not a usable event filter (%d)", key,
               static_cast<int>(result));
        return false;
    }
    *actions = UpdateBitMaskForPEFEventFilters(filter.filterActions(), filter.pefIndex());
    *eventID = filter.eventID();
    KQLLOG(DLOG_TRACE, "GetAlertBitMaskAndEventID: filter %s actions 0x%X pefIndex %u event ID %u",
           key, filter.filterActions(), filter.pefIndex(), filter.eventID());
    return true;
}

// Appends to a bounded line; text beyond the buffer is cut.
void appendf(char *line, size_t size, const char *format, ...) __attribute__((format(printf, 3, 4)));
// Finds the end of the text with strnlen and formats into what is left, so the buffer must hold a
// NUL-terminated string, possibly empty, before the first call. A full line (1023 characters in a
// 1024-byte buffer) is left as it is, and vsnprintf keeps the NUL within the given size.
void appendf(char *line, size_t size, const char *format, ...)
{
    size_t used = strnlen(line, size);
    if (used + 1 >= size)
        return;
    va_list args;
    va_start(args, format);
    std::vsnprintf(line + used, size - used, format, args);
    va_end(args);
}

// The text of the record's first Message item, bounded by the item.
bool messageText(const KQLogEventHeader *record, std::string &text)
{
    KQLItemIter it;
    KQLItemIterInit(&it, record);
    uint32_t offset = 0;
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(record);
    while (KQLItemIterNext(&it, &offset) != 0) {
        if (KQLTlvTag(bytes + offset) != TLV_TAG_KQL_Message)
            continue;
        const char *value = reinterpret_cast<const char *>(KQLTlvValue(bytes + offset));
        // The item's length limits the search for a NUL, so a value without one is taken whole and
        // nothing past the item is read. A NUL inside the value ends the text early.
        text.assign(value, strnlen(value, KQLTlvLength(bytes + offset)));
        return true;
    }
    return false;
}

// Guards the writer and its context as a pair, so that a line never goes to one writer with the
// context of another.
std::mutex gSyslogWriterMutex;
KQLSyslogWriter gSyslogWriter = nullptr;
void *gSyslogWriterContext = nullptr;

// The line goes to the writer a test set, else to the syslog socket: a
// line of the C library's form framed there, an RFC 5424 message as it is.
void writeSyslogLine(int priority, const char *line, bool framed)
{
    KQLSyslogWriter writer;
    void *context;
    {
        std::lock_guard<std::mutex> lock(gSyslogWriterMutex);
        writer = gSyslogWriter;
        context = gSyslogWriterContext;
    }
    if (writer != nullptr) {
        writer(priority, line, context);
        return;
    }
    // The socket named by the settings rather than the C library's fixed
    // /dev/log, so that a relay of the operator's choice takes the lines.
    // A socket that stops taking them is reported once, at level 2, and
    // again at level 4 when it takes them again; nothing is written to the
    // console in their place.
    static std::atomic<bool> failing{false};
    const int sent = framed ? KQLSyslogSendMessage(line) : KQLSyslogSend(LOG_LOCAL5 | priority, line);
    if (sent == 0) {
        if (failing.exchange(false)) {
            char path[KQL_PATH_MAX] = "";
            KQLSyslogSocketPath(path, sizeof path);
            KQLLOG(DLOG_RESULT, "AddToSyslog: the syslog socket %s takes lines again", path);
        }
        return;
    }
    const int error = errno;
    char path[KQL_PATH_MAX] = "";
    KQLSyslogSocketPath(path, sizeof path);
    if (!failing.exchange(true))
        KQLLOG(DLOG_ERROR, "AddToSyslog: the syslog socket %s takes no lines (%s); they are dropped",
               path, std::strerror(error));
    else
        KQLLOG(DLOG_PROGRESS, "AddToSyslog: line dropped, the syslog socket %s: %s", path,
               std::strerror(error));
}

// A name of the record layer, or the number when the value has none.
std::string nameOr(const char *name, uint16_t value)
{
    return name != nullptr ? std::string(name) : std::to_string(value);
}

// The RFC 5424 form: the event's time and message ID in the header, its
// identity in structured data, and its text as it was submitted.
std::string rfc5424Message(const KQLogEventHeader *record, int priority)
{
    char sdID[64] = "kql@" KQL_SYSLOG_DEFAULT_ENTERPRISE;
    KQLSyslogSdId(sdID, sizeof sdID);
    const uint16_t severity = KQLRecSeverity(record);
    const uint16_t category = KQLRecCategory(record);
    std::string sd = std::string("[") + sdID;
    sd += KQLSyslogSdParam("seq", KQLEventIdText(record));
    sd += KQLSyslogSdParam("severity", nameOr(KQLSeverityName(severity), severity));
    sd += KQLSyslogSdParam("category", nameOr(KQLCategoryName(category), category));
    const uint32_t fqdd = KQLFindItem(record, TLV_TAG_KQL_FQDD);
    if (fqdd != 0)
        sd += KQLSyslogSdParam("fqdd", KQLUnescapeStored(KQLItemText(record, fqdd)));
    sd += ']';

    KQLSyslogParts parts;
    parts.priority = LOG_LOCAL5 | priority;
    parts.seconds = KQLRecTimestamp(record);
    char messageID[KQL_MSGID_FIELD_LEN + 1];
    KQLRecCopyMessageID(record, messageID);
    parts.msgID = messageID;
    parts.structuredData = std::move(sd);
    std::string text;
    if (messageText(record, text))
        parts.text = KQLUnescapeStored(text);
    return KQLSyslogRfc5424Message(parts);
}

}  // namespace

// Combines two sources: the event filter says which actions are wanted, the cache item which ones
// the message ID may carry, and the result is their intersection. Filter actions 0x0501 with
// permitted 0x0101 give 0x0101. Without a usable filter or a record at most ACTION_LOG remains,
// and a null item permits nothing, so the mask is 0.
extern "C" uint32_t GetAlertBitMaskAndEventID(const KQLogEventHeader *record,
                                              const MsgIDEventFilterItem *item, uint32_t *eventID)
{
    KQLLOG(DLOG_TRACE, "GetAlertBitMaskAndEventID: Enter");
    uint32_t permitted = item != nullptr ? kql_get_u32(&item->permittedFilterActions) : 0;
    if (item != nullptr)
        KQLLOG(DLOG_TRACE, "GetAlertBitMaskAndEventID: default actions 0x%X permitted 0x%X",
               kql_get_u32(&item->filterActions), permitted);
    uint32_t actions = 0;
    uint32_t filterEventID = 0;
    uint32_t mask;
    if (record != nullptr && GetBitMaskAndEventIDForEventFilterTuple(record, &actions, &filterEventID)) {
        mask = actions & permitted;
        // Left untouched on the other path, so the caller must initialise its variable.
        if (eventID != nullptr)
            *eventID = filterEventID;
    } else {
        mask = permitted & ACTION_LOG;
    }
    KQLLOG(DLOG_TRACE, "GetAlertBitMaskAndEventID: Exit mask 0x%X", mask);
    return mask;
}

// An unreadable setting counts as enabled, the opposite of IsObjKeyEnabled, so a configuration
// failure does not silence alerts. The comparison here is case-sensitive: "disabled" in lower case
// reads as enabled.
extern "C" void GetCurrentAlertEnableSetting(uint8_t *setting)
{
    if (setting == nullptr)
        return;
    char *text = nullptr;
    uint32_t status = CfgEnumAttribute_get_property(KQL_ALERT_ENABLE_OBJECT, "CurrentValue", &text);
    // Only the low 16 bits of the status decide; whatever the upper half holds is ignored here but
    // shows up in the trace.
    if ((status & 0xFFFF) != CFG_STATUS_SUCCESS || text == nullptr) {
        KQLLOG(DLOG_TRACE, "GetCurrentAlertEnableSetting: cannot read the alert enable (0x%X), on",
               status);
        *setting = 1;
    } else {
        *setting = std::strncmp(text, kDisabled, kDisabledLength) == 0 ? 0 : 1;
    }
    std::free(text);
}

// Fails closed: a missing object, a body that cannot be reached or a value that cannot be read all
// give 0, so an optional feature stays off unless its attribute can be read.
extern "C" uint8_t IsObjKeyEnabled(const char *key)
{
    ClientObject *object = nullptr;
    uint32_t status = client_get_obj_by_key(key, &object);
    if (status != CFG_STATUS_SUCCESS || object == nullptr) {
        KQLLOG(DLOG_TRACE, "IsObjKeyEnabled: cannot read %s (0x%X)", key != nullptr ? key : "(null)",
               status);
        std::free(object);
        return 0;
    }
    const ClientObjBody *body = nullptr;
    const char *text = nullptr;
    uint8_t enabled = 0;
    if (client_get_obj_body_ptr(object, &body) == CFG_STATUS_SUCCESS &&
        client_get_string_ptr(object, &body->value, &text) == CFG_STATUS_SUCCESS)
        enabled = strncasecmp(text, kDisabled, kDisabledLength) == 0 ? 0 : 1;
    else
        KQLLOG(DLOG_TRACE, "IsObjKeyEnabled: %s has no current value", key);
    // Freed only after the comparison, since body and text were obtained from this object.
    std::free(object);
    return enabled;
}

// Writes the syslog line itself as a side effect, so calling it twice for one event logs that
// event twice. The syslog bit stays in the returned mask either way. With alerts disabled, mask
// 0x1701 comes back as 0x0101: WS eventing, Redfish eventing and the OS log are cleared, while the
// log and syslog bits remain.
extern "C" uint32_t ApplyAlertGates(const KQLogEventHeader *record, uint32_t mask)
{
    uint8_t enabled = 1;
    GetCurrentAlertEnableSetting(&enabled);

    if ((mask & ACTION_SYSLOG) != 0) {
        if (enabled != 0)
            AddToSyslog(record);
        else
            KQLLOG(DLOG_TRACE, "ApplyAlertGates: alerts disabled, no syslog line");
    }
    if (enabled == 0)
        mask &= ~(ACTION_WS_EVENTING | ACTION_REDFISH_EVENTING);
    // The alert enable alone decides whether this bit is cleared; the replication attribute
    // affects just the trace.
    if ((mask & ACTION_OS_LOG) != 0) {
        uint8_t replication = IsObjKeyEnabled(KQL_REPLICATION_KEY);
        if (enabled == 0)
            mask &= ~ACTION_OS_LOG;
        else if (replication != 0)
            KQLLOG(DLOG_TRACE, "ApplyAlertGates: OS log replication enabled, ACTION_OS_LOG kept");
    }
    // This gate does not look at the alert enable, so the bit can survive with alerts disabled. It
    // needs both the auto-collection attribute and the event check to give 1, and the event check
    // is skipped when the attribute is off.
    if ((mask & HELVORA_MONITORING) != 0) {
        if (IsObjKeyEnabled(KQL_AUTO_COLLECTION_KEY) != 1 ||
            IsEvtToBeSentForHelvoraMonitoring(record) != 1)
            mask &= ~HELVORA_MONITORING;
    }
    if ((mask & ACTION_SNMP_TRAP) != 0) {
        uint8_t hostAlert = IsObjKeyEnabled(KQL_HOST_SNMP_ALERT_KEY);
        if (enabled == 0)
            mask &= ~ACTION_SNMP_TRAP;
        else if (hostAlert != 0)
            KQLLOG(DLOG_TRACE, "ApplyAlertGates: host SNMP alert enabled, ACTION_SNMP_TRAP kept");
    }
    KQLLOG(DLOG_TRACE, "ApplyAlertGates: alerts %s, mask 0x%X", enabled != 0 ? "enabled" : "disabled",
           mask);
    return mask;
}

// Sends one signal on either path, so listeners hear of an event even when no action is due; it
// then carries mask 0 and event ID 0. ACTION_BIT1 forwards regardless of the alert enable, the
// bits of KQL_ALERT_FORWARD_MASK only while alerts are on. Mask 0x0201 is thus forwarded when
// alerts are on, but 0x0101 is not, because neither of its bits is in 0x56FC.
extern "C" void CheckEventFilterActions(KQLogEventHeader *record, uint32_t mask, uint32_t eventID)
{
    uint8_t enabled = 1;
    GetCurrentAlertEnableSetting(&enabled);
    uint32_t status;
    if ((mask & ACTION_BIT1) != 0 || (enabled != 0 && (mask & KQL_ALERT_FORWARD_MASK) != 0)) {
        KQLLOG(DLOG_TRACE, "CheckEventFilterActions: forwarding mask 0x%X event ID %u", mask, eventID);
        // The signal takes 16 bits; the highest action bit defined is 0x4000, so the cast drops
        // none of them.
        status = send_dbus_signal(record, static_cast<uint16_t>(mask), eventID, 0,
                                  KQL_SIGNAL_EVENT_ADDED);
    } else {
        KQLLOG(DLOG_TRACE, "CheckEventFilterActions: no action due for mask 0x%X", mask);
        status = send_dbus_signal(record, 0, 0, 0, KQL_SIGNAL_EVENT_ADDED);
    }
    // The function returns nothing, so a failed signal is logged here and not retried.
    if (status != KQL_STATUS_SUCCESS)
        KQLLOG(DLOG_PROGRESS, "CheckEventFilterActions: line %d: send_dbus_signal returned %u",
               __LINE__, status);
}

// Severities other than 2 and 3, unknown values included, map to LOG_ERR, so an unexpected value
// is raised rather than hidden.
extern "C" int GetSysLogSeverity(uint16_t severity)
{
    switch (severity) {
    case 2:
        return LOG_WARNING;
    case 3:
        return LOG_INFO;
    default:
        return LOG_ERR;
    }
}

extern "C" void AddToSyslog(const KQLogEventHeader *record)
{
    if (record == nullptr) {
        KQLLOG(DLOG_PROGRESS, "AddToSyslog: NULL record");
        return;
    }
    const uint16_t severity = KQLRecSeverity(record);
    const uint16_t category = KQLRecCategory(record);
    if (KQLSyslogForm() == KQL_SYSLOG_FORM_RFC5424) {
        const int priority = GetSysLogSeverity(severity);
        const std::string message = rfc5424Message(record, priority);
        KQLLOG(DLOG_TRACE, "AddToSyslog: %s", message.c_str());
        writeSyslogLine(priority, message.c_str(), true);
        return;
    }
    char line[kSyslogLineSize] = {};
    char name[kNameSize] = {};
    if (MsgRegGetSeverityStr(severity, "en", name, sizeof name) == 0) {
        name[sizeof name - 1] = '\0';
        appendf(line, sizeof line, "%s, ", name);
    } else {
        appendf(line, sizeof line, "%d, ", static_cast<int>(severity));
    }
    std::memset(name, 0, sizeof name);
    if (MsgRegGetCategoryStr(category, "en", name, sizeof name) == 0) {
        name[sizeof name - 1] = '\0';
        appendf(line, sizeof line, "Category: %s, ", name);
    } else {
        appendf(line, sizeof line, "Category: %d ", static_cast<int>(category));
    }
    char messageID[KQL_MSGID_FIELD_LEN + 1];
    KQLRecCopyMessageID(record, messageID);
    appendf(line, sizeof line, "MessageID: %s, ", messageID);
    std::string message;
    if (messageText(record, message)) {
        // The message cut to the room left, where no entity reference or
        // UTF-8 character is split.
        static constexpr char kLabel[] = "Message: ";
        const size_t used = std::strlen(line) + sizeof kLabel - 1;
        if (used < sizeof line - 1)
            message.resize(KQLWholeStoredCut(message, sizeof line - 1 - used));
        appendf(line, sizeof line, "%s%s", kLabel, message.c_str());
    }
    const int priority = GetSysLogSeverity(severity);
    KQLLOG(DLOG_TRACE, "AddToSyslog: priority %d line %s", priority, line);
    writeSyslogLine(priority, line, false);
}

// Passing a null writer returns the output to the syslog socket.
extern "C" void KQLSetSyslogWriter(KQLSyslogWriter writer, void *context)
{
    std::lock_guard<std::mutex> lock(gSyslogWriterMutex);
    gSyslogWriter = writer;
    gSyslogWriterContext = context;
}

// Computes the mask from a message ID alone, without a record. Unlike GetAlertBitMaskAndEventID it
// has no ACTION_LOG fallback: a malformed ID, a missing filter or a missing cache item gives -1
// with mask 0.
int32_t GetAlertBitMaskForMessageID(const std::string &messageID, uint16_t category,
                                    uint16_t severity, uint32_t &mask)
{
    mask = 0;
    size_t letters = 0;
    // The cast matters because isalpha is undefined for negative char values.
    while (letters < messageID.size() && std::isalpha(static_cast<unsigned char>(messageID[letters])))
        letters++;
    // The leading letters form the prefix and must number one to four: "USR0030" yields "USR",
    // while "0030" and "ABCDE1" are refused.
    if (letters == 0 || letters >= 5) {
        KQLLOG(DLOG_PROGRESS, "GetAlertBitMask: malformed message ID \"%s\"", messageID.c_str());
        return -1;
    }
    const std::string key = std::string(KQL_EVENT_FILTER_ROOT) + messageID.substr(0, letters) + "_" +
                            std::to_string(category) + "_" + std::to_string(severity);
    DataAbstraction::CfgEventFilter_gen filter;
    int32_t status = DataAbstraction::CfgEventFilter::get_object_by_key(key, filter);
    if (status != 0) {
        KQLLOG(DLOG_PROGRESS, "GetAlertBitMask: no event filter %s (%d)", key.c_str(),
               static_cast<int>(status));
        return -1;
    }
    MsgIDEventFilterItem item{};
    if (GetMsgIDEventFilter(messageID.c_str(), &item) != KQL_STATUS_SUCCESS) {
        KQLLOG(DLOG_PROGRESS, "GetAlertBitMask: %s has no filter cache item", messageID.c_str());
        return -1;
    }
    mask = UpdateBitMaskForPEFEventFilters(filter.filterActions(), filter.pefIndex()) &
           kql_get_u32(&item.permittedFilterActions);
    KQLLOG(DLOG_RESULT, "GetAlertBitMask: %s gives 0x%X", messageID.c_str(), mask);
    return 0;
}
