// The item map of a record, as event signals carry it.
#include <cstring>
#include <string>

#include "dbus/kqlitemmap.hpp"
#include "platform/dlog.h"
#include "records/kqlitems.hpp"
#include "records/kqlitemtext.hpp"
#include "records/kqlogrecord.h"

namespace {

// Splits at each newline and keeps empty pieces, so "a\nb" gives "a" and "b", while "a\n" gives
// "a" and an empty string. A zero-length value gives an empty list.
std::vector<std::string> lines(const uint8_t *value, uint16_t length)
{
    std::vector<std::string> out;
    const char *p = reinterpret_cast<const char *>(value);
    const char *end = p + length;
    const char *start = p;
    for (; p < end; p++) {
        if (*p == '\n') {
            out.emplace_back(start, p);
            start = p + 1;
        }
    }
    // The tail after the last newline is added even when it is empty; the length test keeps
    // end[-1] from reading before a zero-length value.
    if (start < end || (length > 0 && end[-1] == '\n'))
        out.emplace_back(start, end);
    return out;
}

// A value shorter than four bytes cannot hold the number and is decoded as text instead. Zero
// becomes an empty string, so the item stays in the map without a number.
std::string numberText(const uint8_t *value, uint16_t length)
{
    if (length < 4)
        return KQLDecodeText(value, length);
    uint32_t number = kql_get_u32(value);
    return number == 0 ? std::string() : std::to_string(number);
}

}  // namespace

// Walks the record's items and stores each under its tag's name, in a form chosen by tag; a null
// record gives an empty map.
KQLItemMap IKQLAddEventNodeToWriteDBus(const _KQLogEventHeader *record)
{
    KQLItemMap items;
    if (record == nullptr)
        return items;
    const auto *bytes = reinterpret_cast<const uint8_t *>(record);
    KQLItemIter it;
    KQLItemIterInit(&it, record);
    uint32_t offset = 0;
    while (KQLItemIterNext(&it, &offset)) {
        uint16_t tag = KQLTlvTag(bytes + offset);
        uint16_t length = KQLTlvLength(bytes + offset);
        const uint8_t *value = KQLTlvValue(bytes + offset);
        const char *name = tag_to_string(tag);
        if (name == nullptr || tag < TLV_TAG_KQL_Message || tag > TLV_TAG_KQL_FQDN_Host)
            continue;
        // Only stored items count here: a Comment that fails to parse adds nothing, so a later
        // Comment in the same record can still fill the entry.
        if (items.count(name) != 0)
            continue;  // the first item of a tag wins
        switch (tag) {
        case TLV_TAG_KQL_Comment: {
            KQLCommentParts parts;
            if (!KQLDecodeComment(value, length, parts)) {
                KQLLOG(DLOG_ERROR, "Failed to parse Comment TLV for tag %s (len=%u)", name, length);
                continue;
            }
            items.emplace(name, KQLCommentJson(parts));
            break;
        }
        case TLV_TAG_KQL_MessageArgs:
            items.emplace(name, KQLDecodeArguments(value, length));
            break;
        case TLV_TAG_KQL_EventSeqNumber:
        case TLV_TAG_KQL_RedfishAlert:
            items.emplace(name, numberText(value, length));
            break;
        case TLV_TAG_KQL_PreviousSequenceOfLogs:
            items.emplace(name, lines(value, length));
            break;
        default:
            items.emplace(name, KQLDecodeText(value, length));
            break;
        }
    }
    return items;
}
