/*
 * Turns option and operand text into numbers, severities and syslog priority ranges. Names are
 * matched without regard to case, and text that matches none is tried as a number within the
 * allowed range. Severity names reach priorities through syslogPriority, so a filter and the lines
 * written to syslog agree.
 */
#include "tools/kqllog/values.hpp"

#include <cctype>
#include <map>
#include <utility>

#include "platform/numtext.hpp"
#include "engine/kqlalert.h"
#include "records/kqlogrecord.h"

namespace kqllog {

bool parseNumber(const std::string &text, uint64_t max, uint64_t &out)
{
    uint64_t value = 0;
    // On failure out keeps its old value.
    if (!kql::parseUnsigned(text, value) || value > max)
        return false;
    out = value;
    return true;
}

std::string lower(std::string text)
{
    // The cast matters: tolower is undefined for a negative char.
    for (char &c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool parseSeverity(const std::string &text, uint64_t &out)
{
    static const std::map<std::string, uint64_t> kNames = {
        {"critical", 1}, {"crit", 1}, {"warning", 2}, {"warn", 2}, {"informational", 3}, {"info", 3}};
    auto it = kNames.find(lower(text));
    if (it != kNames.end()) {
        out = it->second;
        return true;
    }
    uint64_t value = 0;
    if (!parseNumber(text, KQL_SEVERITY_MAX, value) || value == 0)
        return false;
    out = value;
    return true;
}

int syslogPriority(uint64_t severity)
{
    // A record's severity is 16 bits; any larger value is out of range, and
    // out-of-range severities are written as errors.
    return GetSysLogSeverity(severity <= UINT16_MAX ? static_cast<uint16_t>(severity) : uint16_t{0});
}

namespace {

// One priority: a syslog name or number, or a severity name.
bool parseOnePriority(const std::string &text, int &out)
{
    // Syslog names win where both sets share one: "crit" is 2 here but severity 1 in
    // parseSeverity.
    static const std::map<std::string, int> kNames = {
        {"emerg", 0}, {"alert", 1},   {"crit", 2}, {"err", 3},
        {"warning", 4}, {"notice", 5}, {"info", 6}, {"debug", 7},
        {"critical", syslogPriority(1)}, {"warn", syslogPriority(2)}, {"informational", syslogPriority(3)}};
    auto it = kNames.find(lower(text));
    if (it != kNames.end()) {
        out = it->second;
        return true;
    }
    uint64_t value = 0;
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0])) || !parseNumber(text, 7, value))
        return false;
    out = static_cast<int>(value);
    return true;
}

}  // namespace

bool parsePriority(const std::string &text, Selection &s)
{
    auto dots = text.find("..");
    if (dots == std::string::npos) {
        // A single value is a range from 0: "err" gives 0 to 3.
        s.priorityLow = 0;
        return parseOnePriority(text, s.priorityHigh);
    }
    std::string a = text.substr(0, dots);
    std::string b = text.substr(dots + 2);
    // An end left out keeps its limit: "err.." gives 3 to 7, "..err" 0 to 3.
    s.priorityLow = 0;
    s.priorityHigh = 7;
    if (a.empty() && b.empty())
        return false;
    if (!a.empty() && !parseOnePriority(a, s.priorityLow))
        return false;
    if (!b.empty() && !parseOnePriority(b, s.priorityHigh))
        return false;
    // "err..crit" arrives as 3 and 2 and leaves as 2 to 3.
    if (s.priorityLow > s.priorityHigh)
        std::swap(s.priorityLow, s.priorityHigh);
    return true;
}

}  // namespace kqllog
