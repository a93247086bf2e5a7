// Record to entry: the header becomes the entry's typed properties and every
// known item one AdditionalData value. Also the entry object path and the
// debug-log dump of a record.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>

#include "dbus/kqlentryinterface.hpp"
#include "platform/dlog.h"
#include "records/kqlitemtext.hpp"

namespace {

// AdditionalData keys of the items copied as text.
struct TextKey {
    uint16_t tag;
    const char *key;
};

// A tag listed here is settled before convertItem() reaches its switch, so a tag needing special
// decoding must stay out of this table. The keys are spelled independently of the tags: the
// UserName item is stored under "Username".
constexpr TextKey kTextKeys[] = {
    {TLV_TAG_KQL_Message, "Message"},
    {TLV_TAG_KQL_FQDD, "FQDD"},
    {TLV_TAG_KQL_RawEventData, "RawEventData"},
    {TLV_TAG_KQL_ConfigResults, "ConfigResults"},
    {TLV_TAG_KQL_UserName, "Username"},
    {TLV_TAG_KQL_Ipaddress, "IPAddress"},
    {TLV_TAG_KQL_Component, "Component"},
    {TLV_TAG_KQL_Jobid, "JobID"},
};

const char *textKeyOf(uint16_t tag)
{
    // A null result is the normal answer for a tag that is not plain text; convertItem() then goes
    // on to its switch.
    for (const TextKey &row : kTextKeys)
        if (row.tag == tag)
            return row.key;
    return nullptr;
}

// The value bytes before the first NUL, or all of them when there is none.
std::string strn_from_tlv(const uint8_t *value, uint16_t length)
{
    return KQLDecodeText(value, length);
}

// One item into the dictionary; unknown tags add nothing.
void convertItem(const uint8_t *item, KQLEntry_gen::AdditionalData &data)
{
    // The caller must have checked that the item's header and its whole value lie inside the
    // record; nothing here tests the length against the record's end.
    uint16_t tag = KQLTlvTag(item);
    uint16_t length = KQLTlvLength(item);
    const uint8_t *value = KQLTlvValue(item);

    if (const char *key = textKeyOf(tag)) {
        // Assignment by key means that a repeated tag replaces the earlier value: of two Message
        // items, the later one remains.
        data[key] = strn_from_tlv(value, length);
        return;
    }
    switch (tag) {
    case TLV_TAG_KQL_Comment: {
        std::string json;
        // A comment that cannot be decoded adds no key, yet it does not fail the record; the walk
        // goes on and still counts the item.
        if (ParseAndSerializeCommentTLV(reinterpret_cast<const TLV *>(item), json))
            data["Comment"] = std::move(json);
        else
            KQLLOG(DLOG_ERROR, "Comment TLV parsing failed");
        return;
    }
    case TLV_TAG_KQL_MessageArgs:
        data["MessageArguments"] = SerializeMessageArgsTLV(value, length);
        return;
    case TLV_TAG_KQL_EventSeqNumber:
        // Four bytes are read as a number and stored in decimal, so 42 becomes "42". Any other
        // length is logged and taken as text up to the first NUL.
        if (length == 4) {
            data["EvtSeqNum"] = std::to_string(kql_get_u32(value));
        } else {
            KQLLOG(DLOG_PROGRESS, "EvtSeqNum unexpected length=%u", static_cast<unsigned>(length));
            data["EvtSeqNum"] = strn_from_tlv(value, length);
        }
        return;
    case TLV_TAG_KQL_PreviousSequenceOfLogs:
        // Copies the full length, NUL bytes included, unlike strn_from_tlv(), which would cut the
        // value at the first one.
        data["PreviousSequenceOfLogs"].assign(reinterpret_cast<const char *>(value), length);
        return;
    default:
        KQLLOG(DLOG_CRITICAL, "BuildKQLEntryInterface: Invalid/unknown Tag: %u (len=%u)",
               static_cast<unsigned>(tag), static_cast<unsigned>(length));
        return;
    }
}

}  // namespace

std::string EscapeJsonString(const std::string &text)
{
    return KQLJsonEscape(text);
}

std::string SerializeMessageArgsTLV(const uint8_t *value, uint16_t length)
{
    return KQLArgumentsJson(KQLDecodeArguments(value, length));
}

namespace {

// The comment JSON of a Comment item; false for an item too short to hold one.
bool commentJson(const TLV *commentItem, std::string &out)
{
    if (commentItem == nullptr)
        return false;
    KQLCommentParts parts;
    // Failure is silent here, and out is left alone, so that each caller can choose its own log
    // line.
    if (!KQLDecodeComment(KQLTlvValue(commentItem), KQLTlvLength(commentItem), parts))
        return false;
    out = KQLCommentJson(parts);
    return true;
}

}  // namespace

// Adds a trace line to commentJson(). displayRecord() calls commentJson() directly, because it
// writes a line of its own for the same text.
bool ParseAndSerializeCommentTLV(const TLV *commentItem, std::string &out)
{
    if (!commentJson(commentItem, out))
        return false;
    // The level is tested first to spare the quoting of the whole text when traces are off.
    if (dlog_enabled(DLOG_TRACE))
        KQLLOG(DLOG_TRACE, "datacache ParseAndSerializeCommentTLV: Comment(serialized) %s",
               dlog_quoted(out).c_str());
    return true;
}

// Works in two phases: first the items are walked into a local dictionary, then the entry is
// filled by setters. The record's own size field bounds the walk, so that many bytes must be
// readable at record.
int32_t kqldbusmodel::KQLEntryInterface::BuildKQLEntryInterface(const _KQLogEventHeader *record,
                                                               KQLEntry_gen &entry)
{
    if (record == nullptr) {
        KQLLOG(DLOG_CRITICAL, "BuildKQLEntryInterface: null header");
        return -1;
    }
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(record);
    uint16_t size = KQLRecSize(bytes);
    // The size field counts the header too. A smaller value would make the subtraction for
    // remaining wrap round to a huge number and send the walk past the record.
    if (size < KQL_HDR_LEN) {
        KQLLOG(DLOG_CRITICAL, "BuildKQLEntryInterface: header size %u < tlvStart %zu",
               static_cast<unsigned>(size), static_cast<size_t>(KQL_HDR_LEN));
        return -1;
    }
    KQLLOG(DLOG_TRACE, "BuildKQLEntryInterface Enter seq=%u", KQLRecSeqNumber(bytes));

    try {
        // Everything is gathered locally first so that a malformed record
        // leaves the entry as it was.
        KQLEntry_gen::AdditionalData data;
        const uint32_t announced = KQLRecTlvCount(bytes);
        size_t remaining = size - KQL_HDR_LEN;
        size_t offset = KQL_HDR_LEN;
        uint32_t walked = 0;
        // Ends at the announced count or when too few bytes are left for another item header,
        // whichever comes first. Bytes after the last announced item are ignored, and a record
        // with fewer items than announced is still accepted.
        while (remaining >= KQL_TLV_HDR_LEN && walked < announced) {
            const uint8_t *item = bytes + offset;
            size_t need = KQL_TLV_HDR_LEN + static_cast<size_t>(KQLTlvLength(item));
            // With 10 bytes remaining, an item whose value is 12 bytes long needs KQL_TLV_HDR_LEN
            // + 12, so the whole record is rejected and the items gathered so far are discarded
            // with data.
            if (need > remaining) {
                KQLLOG(DLOG_CRITICAL, "BuildKQLEntryInterface: truncated TLV need=%zu rem=%zu tag=%u",
                       need, remaining, static_cast<unsigned>(KQLTlvTag(item)));
                return -1;
            }
            convertItem(item, data);
            remaining -= need;
            offset += need;
            walked++;
        }

        // One byte more than the field, so that an ID filling the whole field still has room for
        // its terminating NUL.
        char messageID[KQL_MSGID_FIELD_LEN + 1];
        KQLRecCopyMessageID(bytes, messageID);
        // Built before the first setter because the allocation can throw; afterwards it is only
        // moved.
        std::string id(messageID);

        // From here on nothing can fail.
        entry.size(size);
        entry.category(KQLRecCategory(bytes));
        entry.seqNumber(KQLRecSeqNumber(bytes));
        entry.agentID(KQLRecAgentID(bytes));
        entry.severity(KQLRecSeverity(bytes));
        entry.timestamp(static_cast<uint64_t>(KQLRecTimestamp(bytes)));
        entry.messageID(std::move(id));
        // Stores the items actually walked, not the announced count: a record that announces 5 and
        // holds 3 gives 3. Items with unknown tags are included. The cast loses nothing, as a
        // 16-bit record size cannot hold more than 65535 items.
        entry.tlvCount(static_cast<uint16_t>(walked));
        entry.additionalData(std::move(data));
    } catch (const std::exception &e) {
        // An exception from the gathering phase, such as a failed allocation, becomes -1 like a
        // malformed record, with the entry still unchanged.
        KQLLOG(DLOG_ERROR, "BuildKQLEntryInterface: %s", e.what());
        return -1;
    }
    KQLLOG(DLOG_TRACE, "BuildKQLEntryInterface Exit");
    return 0;
}

std::string BuildKQLEntryPath(uint32_t seqNumber)
{
    char digits[16];
    // Ten digits fit the largest 32-bit number, 4294967295, so every path has the same length and
    // sorts as text in number order. Number 42 gives a path ending in "0000000042".
    std::snprintf(digits, sizeof digits, "%010u", seqNumber);
    return std::string(kqldbusmodel::kKQLEntryTreePath) + digits;
}

bool ParseKQLEntryPath(const std::string &path, uint32_t &seqNumber)
{
    return datacache_kqlentry_tree_number(path, seqNumber);
}

namespace {

void displayRecord(const uint8_t *bytes)
{
    // Only the EventSeqNumber line is above trace level: the rest, and the
    // quoting it needs, is done only when traces are written.
    const bool trace = dlog_enabled(DLOG_TRACE) != 0;
    if (trace) {
        char messageID[KQL_MSGID_FIELD_LEN + 1];
        KQLRecCopyMessageID(bytes, messageID);
        KQLLOG(DLOG_TRACE, "DisplayKQLEntry Size: %u", static_cast<unsigned>(KQLRecSize(bytes)));
        KQLLOG(DLOG_TRACE, "DisplayKQLEntry Category: %u", static_cast<unsigned>(KQLRecCategory(bytes)));
        KQLLOG(DLOG_TRACE, "DisplayKQLEntry SeqNumber: %u", KQLRecSeqNumber(bytes));
        KQLLOG(DLOG_TRACE, "DisplayKQLEntry AgentID: %u", static_cast<unsigned>(KQLRecAgentID(bytes)));
        KQLLOG(DLOG_TRACE, "DisplayKQLEntry Severity: %u", static_cast<unsigned>(KQLRecSeverity(bytes)));
        KQLLOG(DLOG_TRACE, "DisplayKQLEntry Timestamp: %" PRId64, KQLRecTimestamp(bytes));
        KQLLOG(DLOG_TRACE, "DisplayKQLEntry MessageID: %s", dlog_quoted(messageID).c_str());
        KQLLOG(DLOG_TRACE, "DisplayKQLEntry TlvCount: %u", KQLRecTlvCount(bytes));
    }

    // The iterator yields each item's offset from the start of the record, so bytes + offset is
    // the item's header.
    KQLItemIter it;
    KQLItemIterInit(&it, bytes);
    uint32_t offset = 0;
    while (KQLItemIterNext(&it, &offset)) {
        const uint8_t *item = bytes + offset;
        uint16_t tag = KQLTlvTag(item);
        uint16_t length = KQLTlvLength(item);
        const uint8_t *value = KQLTlvValue(item);
        const char *name = tag_to_string(tag);
        switch (tag) {
        case TLV_TAG_KQL_Comment: {
            std::string json;
            // Leaves before the JSON is built, as it would serve only the trace line.
            if (!trace)
                break;
            if (commentJson(reinterpret_cast<const TLV *>(item), json))
                KQLLOG(DLOG_TRACE, "DisplayKQLEntry %s: %s", name, dlog_quoted(json).c_str());
            else
                KQLLOG(DLOG_TRACE, "DisplayKQLEntry %s: length %u", name, static_cast<unsigned>(length));
            break;
        }
        case TLV_TAG_KQL_MessageArgs:
            if (trace)
                KQLLOG(DLOG_TRACE, "DisplayKQLEntry %s: %s", name,
                       dlog_quoted(SerializeMessageArgsTLV(value, length)).c_str());
            break;
        case TLV_TAG_KQL_Message:
        case TLV_TAG_KQL_FQDD:
        case TLV_TAG_KQL_ConfigResults:
        case TLV_TAG_KQL_UserName:
        case TLV_TAG_KQL_Ipaddress:
        case TLV_TAG_KQL_Component:
        case TLV_TAG_KQL_Jobid:
            if (trace)
                KQLLOG(DLOG_TRACE, "DisplayKQLEntry %s: %s", name,
                       dlog_quoted(strn_from_tlv(value, length)).c_str());
            break;
        case TLV_TAG_KQL_RawEventData:
        case TLV_TAG_KQL_PreviousSequenceOfLogs:
            // Only the length of these two is logged, not their content.
            if (trace)
                KQLLOG(DLOG_TRACE, "DisplayKQLEntry %s: length %u", name, static_cast<unsigned>(length));
            break;
        case TLV_TAG_KQL_EventSeqNumber:
            // Written whether or not traces are on, with the same split as convertItem(): four
            // bytes are a number, anything else is text.
            if (length == 4)
                KQLLOG(DLOG_RESULT, "DisplayKQLEntry %s: %u", name, kql_get_u32(value));
            else
                KQLLOG(DLOG_RESULT, "DisplayKQLEntry %s: %s", name,
                       dlog_quoted(strn_from_tlv(value, length)).c_str());
            break;
        default:
            KQLLOG(DLOG_CRITICAL, "DisplayKQLEntry: Invalid Tag: %d", static_cast<int>(tag));
            break;
        }
    }
}

}  // namespace

void DisplayKQLEntry(const _KQLogEventHeader *record)
{
    // Tests the level up front, so that the items are not walked at all when not even critical
    // lines are written.
    if (record == nullptr || !dlog_enabled(DLOG_CRITICAL))
        return;
    try {
        displayRecord(reinterpret_cast<const uint8_t *>(record));
    } catch (const std::exception &e) {
        KQLLOG(DLOG_ERROR, "DisplayKQLEntry: %s", e.what());
    }
}
