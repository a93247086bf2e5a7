// Values of options and operands: numbers, severities and priorities.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

#include "tools/kqllog/settings.hpp"

namespace kqllog {

// A whole unsigned number, decimal or 0x hexadecimal, at most max.
bool parseNumber(const std::string &text, uint64_t max, uint64_t &out);

// A number that fits T; otherwise `problem` names `what` and the range.
template <typename T>
bool numberValue(const std::string &text, const std::string &what, T &out, std::string &problem)
{
    uint64_t value = 0;
    if (!parseNumber(text, std::numeric_limits<T>::max(), value)) {
        problem = what + " must be a number from 0 to " + std::to_string(std::numeric_limits<T>::max());
        return false;
    }
    out = static_cast<T>(value);
    return true;
}

std::string lower(std::string text);

// One severity: a name or a number from 1 to 3.
bool parseSeverity(const std::string &text, uint64_t &out);

// The syslog priority an event of this severity is written to syslog with.
int syslogPriority(uint64_t severity);

// As journalctl: a syslog priority by name (emerg, alert, crit, err,
// warning, notice, info, debug) or number (0 to 7), or a severity name
// (critical, warning, informational) as the priority of its syslog lines.
// One value selects it and every more severe one (lower numbers); FROM..TO
// a range, in either order, either end may be left out.
bool parsePriority(const std::string &text, Selection &s);

}  // namespace kqllog
