#include "tools/kqllog/values.hpp"

#include <cctype>
#include <map>
#include <utility>

#include "platform/numtext.hpp"
#include "records/kqlogrecord.h"

namespace kqllog {

bool parseNumber(const std::string &text, uint64_t max, uint64_t &out)
{
    uint64_t value = 0;
    if (!kql::parseUnsigned(text, value) || value > max)
        return false;
    out = value;
    return true;
}

bool isNumber(const char *text)
{
    uint64_t value = 0;
    return text != nullptr && kql::parseUnsigned(text, value);
}

std::string lower(std::string text)
{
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

bool parsePriority(const std::string &text, Selection &s)
{
    auto dots = text.find("..");
    if (dots == std::string::npos) {
        s.severityLow = 0;
        return parseSeverity(text, s.severityHigh);
    }
    std::string a = text.substr(0, dots);
    std::string b = text.substr(dots + 2);
    s.severityLow = 0;
    s.severityHigh = KQL_SEVERITY_MAX;
    if (!a.empty() && !parseSeverity(a, s.severityLow))
        return false;
    if (!b.empty() && !parseSeverity(b, s.severityHigh))
        return false;
    if (s.severityLow > s.severityHigh)
        std::swap(s.severityLow, s.severityHigh);
    return true;
}

}  // namespace kqllog
