// Item lookups inside a record without copying. Every
// walk stays inside the record's `size`.
#ifndef KQL_RECORDS_KQLITEMS_HPP
#define KQL_RECORDS_KQLITEMS_HPP

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "records/kqlogrecord.h"

// Offset of the first item with that tag, or 0 when there is none. As in the
// record layer's lookup, an item of length 0 ends the search.
inline uint32_t KQLFindItem(const void *record, uint16_t tag)
{
    KQLItemIter it;
    KQLItemIterInit(&it, record);
    uint32_t offset = 0;
    const auto *bytes = static_cast<const uint8_t *>(record);
    while (KQLItemIterNext(&it, &offset)) {
        uint16_t length = KQLTlvLength(bytes + offset);
        if (length == 0)
            return 0;
        if (KQLTlvTag(bytes + offset) == tag)
            return offset;
    }
    return 0;
}

// The text of an item: its value up to the first NUL within its length.
inline std::string_view KQLItemText(const void *record, uint32_t offset)
{
    const auto *item = static_cast<const uint8_t *>(record) + offset;
    const char *value = reinterpret_cast<const char *>(KQLTlvValue(item));
    uint16_t length = KQLTlvLength(item);
    const void *nul = std::memchr(value, '\0', length);
    return std::string_view(value, nul != nullptr ? static_cast<size_t>(static_cast<const char *>(nul) - value)
                                                  : length);
}

// The whole value of an item.
inline std::string_view KQLItemBytes(const void *record, uint32_t offset)
{
    const auto *item = static_cast<const uint8_t *>(record) + offset;
    return std::string_view(reinterpret_cast<const char *>(KQLTlvValue(item)), KQLTlvLength(item));
}

// The event's identity outside the service: its EventSeqNumber item (which
// a clear of the log does not reset) in decimal. An event without one
// (submitted past the queue) gets "L" and its log sequence number, so that
// the two counters never give the same text.
inline std::string KQLEventIdText(const void *record)
{
    const uint32_t offset = KQLFindItem(record, TLV_TAG_KQL_EventSeqNumber);
    const auto *bytes = static_cast<const uint8_t *>(record);
    if (offset != 0 && KQLTlvLength(bytes + offset) == 4)
        return std::to_string(kql_get_u32(KQLTlvValue(bytes + offset)));
    return "L" + std::to_string(KQLRecSeqNumber(record));
}

// The log's times are signed 64-bit seconds and reach the C library through
// time_t; a 32-bit time_t would cut them after 2038 (32-bit targets build
// with _TIME_BITS=64).
static_assert(sizeof(time_t) >= sizeof(int64_t), "time_t must hold the log's 64-bit seconds");

// A time stamp of the log as local time, "%Y-%m-%dT%H:%M:%S%z" (at most 26
// characters); empty when the time cannot be converted, or when its text
// would be longer (a year of seven digits or more).
inline std::string KQLLocalTimeText(int64_t seconds)
{
    const time_t t = static_cast<time_t>(seconds);
    struct tm local {};
    char text[27];
    if (localtime_r(&t, &local) == nullptr ||
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &local) == 0)
        return {};
    return text;
}

// The seconds since the epoch of a text that KQLLocalTimeText (or
// KQLRfc3339Text) wrote, in any zone: its fields are local time and its
// "+hhmm" or "+hh:mm" the zone's offset then, so the value does not depend on
// the zone it is read in. False when the text is not of that form.
inline bool KQLParseTimeText(std::string_view text, int64_t &seconds)
{
    size_t at = 0;
    auto number = [&](size_t minDigits, size_t maxDigits, int64_t &value) {
        size_t digits = 0;
        value = 0;
        while (at < text.size() && digits < maxDigits && text[at] >= '0' && text[at] <= '9') {
            value = value * 10 + (text[at] - '0');
            at++;
            digits++;
        }
        return digits >= minDigits;
    };
    auto literal = [&](char c) { return at < text.size() && text[at++] == c; };
    const bool negativeYear = at < text.size() && text[at] == '-';
    if (negativeYear)
        at++;
    int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, zoneHours = 0, zoneMinutes = 0;
    if (!number(1, 7, year) || !literal('-') || !number(2, 2, month) || !literal('-') || !number(2, 2, day) ||
        !literal('T') || !number(2, 2, hour) || !literal(':') || !number(2, 2, minute) || !literal(':') ||
        !number(2, 2, second) || at >= text.size() || (text[at] != '+' && text[at] != '-'))
        return false;
    const int64_t zoneSign = text[at++] == '-' ? -1 : 1;
    if (!number(2, 2, zoneHours))
        return false;
    if (at < text.size() && text[at] == ':')
        at++;
    if (!number(2, 2, zoneMinutes) || at != text.size() || month < 1 || month > 12 ||
        day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        return false;
    if (negativeYear)
        year = -year;
    // Days from 1970-01-01 of the civil date (proleptic Gregorian calendar).
    const int64_t y = month <= 2 ? year - 1 : year;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yearOfEra = y - era * 400;
    const int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    const int64_t days = era * 146097 + dayOfEra - 719468;
    seconds = days * 86400 + hour * 3600 + minute * 60 + second - zoneSign * (zoneHours * 3600 + zoneMinutes * 60);
    return true;
}

// A time stamp of the log as RFC 3339 local time with its offset,
// "2026-03-05T14:07:09+01:00", as Redfish and RFC 5424 syslog write times.
// Empty for a time outside the years 0000 to 9999 that RFC 3339 can hold.
inline std::string KQLRfc3339Text(int64_t seconds)
{
    const time_t t = static_cast<time_t>(seconds);
    struct tm local {};
    if (localtime_r(&t, &local) == nullptr)
        return {};
    const long long year = static_cast<long long>(local.tm_year) + 1900;
    if (year < 0 || year > 9999)
        return {};
    const long offsetMinutes = local.tm_gmtoff / 60;
    const long absolute = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
    char text[80];  // room for any int the compiler sees in struct tm
    std::snprintf(text, sizeof text, "%04lld-%02d-%02dT%02d:%02d:%02d%c%02ld:%02ld", year, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, offsetMinutes < 0 ? '-' : '+',
                  absolute / 60 % 100, absolute % 60);
    return text;
}

#endif
