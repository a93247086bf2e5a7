// The item map of a record, as event signals carry it.
#include <cstring>
#include <string>

#include "dbus/kqlentryinterface.hpp"
#include "dbus/kqlitemmap.hpp"
#include "platform/dlog.h"
#include "records/kqlitems.hpp"
#include "records/kqlogrecord.h"

namespace {

// Up to the first NUL at or after `from`, never past `end`; `from` moves past it.
std::string takeText(const char *&from, const char *end)
{
    const char *stop = from;
    while (stop < end && *stop != '\0')
        stop++;
    std::string text(from, stop);
    from = stop < end ? stop + 1 : end;
    return text;
}

bool commentJson(const uint8_t *value, uint16_t length, std::string &out)
{
    if (length < 10)
        return false;
    const char *p = reinterpret_cast<const char *>(value) + 8;
    const char *end = reinterpret_cast<const char *>(value) + length;
    std::string time = KQLLocalTimeText(static_cast<int64_t>(kql_get_u64(value)));
    std::string user = takeText(p, end);
    std::string comment = takeText(p, end);
    out = "[\"" + EscapeJsonString(time) + "\",\"" + EscapeJsonString(user) + "\",\"" +
          EscapeJsonString(comment) + "\"]";
    return true;
}

std::vector<std::string> argumentList(const uint8_t *value, uint16_t length)
{
    std::vector<std::string> args;
    const char *p = reinterpret_cast<const char *>(value);
    const char *end = p + length;
    while (p < end) {
        const void *nul = std::memchr(p, '\0', static_cast<size_t>(end - p));
        if (nul == nullptr || nul == p)
            break;  // a piece without its NUL, or an empty piece, ends the list
        args.emplace_back(p, static_cast<const char *>(nul));
        p = static_cast<const char *>(nul) + 1;
    }
    return args;
}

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
    if (start < end || (length > 0 && end[-1] == '\n'))
        out.emplace_back(start, end);
    return out;
}

std::string numberText(const uint8_t *value, uint16_t length)
{
    if (length < 4)
        return std::string(reinterpret_cast<const char *>(value), length);
    uint32_t number = kql_get_u32(value);
    return number == 0 ? std::string() : std::to_string(number);
}

}  // namespace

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
        if (items.count(name) != 0)
            continue;  // the first item of a tag wins
        switch (tag) {
        case TLV_TAG_KQL_Comment: {
            std::string json;
            if (!commentJson(value, length, json)) {
                KQLLOG(DLOG_ERROR, "Failed to parse Comment TLV for tag %s (len=%u)", name, length);
                continue;
            }
            items.emplace(name, json);
            break;
        }
        case TLV_TAG_KQL_MessageArgs:
            items.emplace(name, argumentList(value, length));
            break;
        case TLV_TAG_KQL_EventSeqNumber:
        case TLV_TAG_KQL_RedfishAlert:
            items.emplace(name, numberText(value, length));
            break;
        case TLV_TAG_KQL_PreviousSequenceOfLogs:
            items.emplace(name, lines(value, length));
            break;
        default:
            items.emplace(name, std::string(reinterpret_cast<const char *>(value), length));
            break;
        }
    }
    return items;
}
