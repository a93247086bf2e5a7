/*
 * Reads the times an operator types and formats event times for output. parseTime tries fixed
 * words, then @SECONDS, then relative and finally absolute times, and the helpers above it each
 * handle one of these forms. The formatting functions all go through brokenTime, which shows UTC
 * or local time as showUtc last set it. That setting does not touch parsing: a typed time without
 * a zone is local in either case.
 */
#include "tools/kqllog/times.hpp"

#include <cctype>
#include <cstdio>
#include <limits>

#include "tools/kqllog/values.hpp"

namespace kqllog {
namespace {

// Shared by all formatting in the process, so showUtc has to run before the first time is shown.
bool gUtc = false;

// Seconds of one relative-time unit, or 0 for an unknown unit.
int64_t unitSeconds(const std::string &unit)
{
    if (unit == "s" || unit == "sec" || unit == "")
        return 1;
    if (unit == "m" || unit == "min")
        return 60;
    if (unit == "h" || unit == "hour" || unit == "hours")
        return 3600;
    if (unit == "d" || unit == "day" || unit == "days")
        return 86400;
    if (unit == "w" || unit == "week" || unit == "weeks")
        return 7 * 86400;
    return 0;
}

// Relative times: a sign, then one or more NUMBER UNIT pairs (s, m, h, d, w).
bool parseRelative(const std::string &text, int64_t now, int64_t &out)
{
    if (text.size() < 3 || (text[0] != '-' && text[0] != '+'))
        return false;
    int64_t total = 0;
    size_t i = 1;
    // Each pass takes one pair and adds it up: "-1h30m" gives 3600 + 1800 = 5400 seconds before
    // now. A number without a unit counts as seconds.
    while (i < text.size()) {
        size_t start = i;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])))
            i++;
        // At most nine digits keep stoll from throwing and the product with the largest unit, a
        // week, far inside 64 bits.
        if (i == start || i - start > 9)
            return false;
        int64_t n = std::stoll(text.substr(start, i - start));
        size_t unitStart = i;
        while (i < text.size() && std::isalpha(static_cast<unsigned char>(text[i])))
            i++;
        int64_t scale = unitSeconds(text.substr(unitStart, i - unitStart));
        if (scale == 0)
            return false;
        total += n * scale;
    }
    out = text[0] == '-' ? now - total : now + total;
    return true;
}

// Midnight of a day relative to today, local time.
int64_t localMidnight(int64_t now, int dayOffset)
{
    time_t t = static_cast<time_t>(now);
    struct tm broken {};
    localtime_r(&t, &broken);
    broken.tm_hour = 0;
    broken.tm_min = 0;
    broken.tm_sec = 0;
    // mktime normalizes the day, so day 0 of March becomes the last of February. Moving the date
    // rather than 86400 seconds stays right on days of 23 or 25 hours.
    broken.tm_mday += dayOffset;
    // Lets mktime work out daylight saving for the target day, which may differ from today's.
    broken.tm_isdst = -1;
    return static_cast<int64_t>(mktime(&broken));
}

bool leapYear(int year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// `month` runs from 1 to 12 and indexes the table unchecked; impossible tests the month first.
int daysInMonth(int year, int month)
{
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && leapYear(year) ? 29 : kDays[month - 1];
}

// Why the fields of a date and time of day name no moment; "" when they do.
std::string impossible(const struct tm &t)
{
    static const char *const kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                          "July",    "August",   "September", "October", "November", "December"};
    // Works on the numbers as typed, with the full year and January as 1, so it must run before
    // parseAbsolute shifts them to struct tm's counting.
    if (t.tm_mon < 1 || t.tm_mon > 12)
        return "there is no month " + std::to_string(t.tm_mon);
    if (t.tm_mday < 1 || t.tm_mday > daysInMonth(t.tm_year, t.tm_mon))
        return "there is no day " + std::to_string(t.tm_mday) + " in " + kMonths[t.tm_mon - 1] + " " +
               std::to_string(t.tm_year) + " (it has " + std::to_string(daysInMonth(t.tm_year, t.tm_mon)) +
               " days)";
    // A second of 60 is let through for leap seconds; the conversion later carries it into the
    // next minute.
    if (t.tm_hour > 23 || t.tm_min > 59 || t.tm_sec > 60)
        return "there is no time of day " + std::to_string(t.tm_hour) + ":" + std::to_string(t.tm_min) + ":" +
               std::to_string(t.tm_sec);
    return "";
}

// The date and time of day of an ISO 8601 time: a date, optionally " " or
// "T" and HH:MM or HH:MM:SS. `rest` receives what follows; false when the
// text has another form.
bool parseDateAndClock(const std::string &text, struct tm &broken, std::string &rest)
{
    int n = 0;
    // %n stores how many characters were read and is not counted in the result of 3. Requiring 10
    // refuses shortened dates such as 2024-3-05, which stops at 9.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2d%n", &broken.tm_year, &broken.tm_mon, &broken.tm_mday, &n) !=
            3 ||
        n != 10)
        return false;
    rest = text.substr(static_cast<size_t>(n));
    if (!rest.empty() && (rest[0] == 'T' || rest[0] == ' ')) {
        int used = 0;
        if (std::sscanf(rest.c_str() + 1, "%2d:%2d%n", &broken.tm_hour, &broken.tm_min, &used) != 2 ||
            used != 5)
            return false;
        // Drops the separator and HH:MM. From "T12:30:15+01:00" this leaves ":15+01:00", and
        // taking the seconds off leaves the zone "+01:00".
        rest = rest.substr(6);
        if (!rest.empty() && rest[0] == ':') {
            if (std::sscanf(rest.c_str() + 1, "%2d%n", &broken.tm_sec, &used) != 1 || used != 2)
                return false;
            rest = rest.substr(3);
        }
    }
    return true;
}

// A zone: Z, UTC, +HH, +HHMM or +HH:MM; its offset east of UTC in seconds.
bool parseZone(const std::string &zone, int64_t &offset)
{
    if (zone == "Z" || zone == "UTC") {
        offset = 0;
        return true;
    }
    if (zone[0] != '+' && zone[0] != '-')
        return false;
    std::string digits;
    for (size_t i = 1; i < zone.size(); i++) {
        // A colon is accepted only after the two hour digits, so "+05:30" and "+0530" both collect
        // "0530" and give 19800 seconds.
        if (zone[i] == ':' && i == 3)
            continue;
        if (!std::isdigit(static_cast<unsigned char>(zone[i])))
            return false;
        digits += zone[i];
    }
    if (digits.size() != 2 && digits.size() != 4)
        return false;
    int hours = std::stoi(digits.substr(0, 2));
    int minutes = digits.size() == 4 ? std::stoi(digits.substr(2)) : 0;
    if (hours > 14 || minutes > 59)
        return false;
    offset = (hours * 3600 + minutes * 60) * (zone[0] == '-' ? -1 : 1);
    return true;
}

// Absolute ISO 8601 times, local time without a zone. `problem` tells why
// a date of the right form names no moment.
bool parseAbsolute(const std::string &text, int64_t &out, std::string &problem)
{
    struct tm broken {};
    std::string rest;
    if (!parseDateAndClock(text, broken, rest))
        return false;
    if (!rest.empty() && rest[0] == ' ')
        rest = rest.substr(1);
    int64_t offset = 0;
    if (!rest.empty() && !parseZone(rest, offset))
        return false;
    // Checked only after the whole text, zone included, has the right form, so that `problem`
    // stays empty for text that is no date at all.
    problem = impossible(broken);
    if (!problem.empty())
        return false;
    broken.tm_year -= 1900;
    broken.tm_mon -= 1;
    broken.tm_isdst = -1;
    // With a zone, timegm takes the fields as if they were UTC and the offset is subtracted
    // afterwards: 12:00+01:00 becomes 11:00 UTC. Without one, mktime reads them as local time.
    time_t t = rest.empty() ? mktime(&broken) : timegm(&broken);
    if (t == static_cast<time_t>(-1)) {
        problem = "it cannot be shown as a time of this system";
        return false;
    }
    out = static_cast<int64_t>(t) - offset;
    return true;
}

}  // namespace

// On failure an empty `problem` means the text has no known form, and a filled one says why a
// well-formed date was refused.
bool parseTime(const std::string &text, int64_t &out, std::string &problem)
{
    problem.clear();
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    if (text == "now") {
        out = now;
        return true;
    }
    if (text == "today" || text == "yesterday" || text == "tomorrow") {
        out = localMidnight(now, text == "today" ? 0 : text == "yesterday" ? -1 : 1);
        return true;
    }
    if (text.size() > 1 && text[0] == '@') {
        uint64_t seconds = 0;
        // The limit is the largest int64_t, so the cast below cannot change the value.
        if (!parseNumber(text.substr(1), static_cast<uint64_t>(std::numeric_limits<int64_t>::max()), seconds))
            return false;
        out = static_cast<int64_t>(seconds);
        return true;
    }
    return parseRelative(text, now, out) || parseAbsolute(text, out, problem);
}

void showUtc(bool utc)
{
    gUtc = utc;
}

// `ok` is false when the year does not fit struct tm; the returned fields must not be used then.
struct tm brokenTime(int64_t seconds, bool &ok)
{
    time_t t = static_cast<time_t>(seconds);
    struct tm broken {};
    ok = (gUtc ? gmtime_r(&t, &broken) : localtime_r(&t, &broken)) != nullptr;
    return broken;
}

// Falls back to the plain number of seconds when the time cannot be broken down or its text does
// not fit the buffer.
std::string formatTime(int64_t seconds, const char *format)
{
    bool ok = false;
    struct tm broken = brokenTime(seconds, ok);
    char text[96];
    if (!ok || std::strftime(text, sizeof text, format, &broken) == 0)
        return std::to_string(seconds);
    std::string out = text;
    if (gUtc) {
        // %Z of a gmtime result names GMT; the operator asked for UTC.
        auto at = out.find("GMT");
        if (at != std::string::npos)
            out.replace(at, 3, "UTC");
    }
    return out;
}

std::string isoTime(int64_t seconds)
{
    std::string text = formatTime(seconds, "%Y-%m-%dT%H:%M:%S%z");
    // %z writes +0100, and the colon goes in before the last two digits to give +01:00. The sign
    // check leaves formatTime's plain-number fallback alone.
    if (text.size() >= 5 && (text[text.size() - 5] == '+' || text[text.size() - 5] == '-'))
        text.insert(text.size() - 2, ":");
    return text;
}

std::string modeTime(Mode mode, int64_t seconds)
{
    switch (mode) {
    case Mode::Short: return formatTime(seconds, "%Y-%m-%d %H:%M:%S %Z");
    case Mode::Verbose: return formatTime(seconds, "%a %Y-%m-%d %H:%M:%S %Z");
    default: return isoTime(seconds);
    }
}

int64_t hourStart(int64_t t)
{
    bool ok = false;
    struct tm broken = brokenTime(t, ok);
    const int64_t offset = ok ? static_cast<int64_t>(broken.tm_gmtoff) : 0;
    // The offset is added so that hours start on the local clock, which matters in zones with half
    // hours: for t = 10000 at +05:30, 29800 % 3600 is 1000, and 9000 is 08:00 local. The second
    // modulo keeps the remainder positive before 1970: -100 at offset 0 gives 3500, hence -3600.
    return t - (((t + offset) % 3600) + 3600) % 3600;
}

}  // namespace kqllog
