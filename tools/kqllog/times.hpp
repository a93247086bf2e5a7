// Times on the command line (ISO 8601, relative, named days, @SECONDS) and
// in the output: one format per output mode, each with its zone.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "tools/kqllog/settings.hpp"

namespace kqllog {

// A time as --since and --until take it, in seconds since the epoch.
// `problem` says why a date of the right form names no moment (2027-02-30);
// it is empty when the text has no form of a time at all.
bool parseTime(const std::string &text, int64_t &out, std::string &problem);

// Times are shown in UTC rather than local time (--utc).
void showUtc(bool utc);

// The broken-down time shown for `seconds`; ok is false when it has none.
struct tm brokenTime(int64_t seconds, bool &ok);

// strftime of the time shown; the number of seconds when it has no form.
std::string formatTime(int64_t seconds, const char *format);

// ISO 8601 with the offset as +HH:MM.
std::string isoTime(int64_t seconds);

// The time as the output mode shows it.
std::string modeTime(Mode mode, int64_t seconds);

// The start of the hour that holds t, in the zone shown (which may be offset
// from UTC by part of an hour).
int64_t hourStart(int64_t t);

}  // namespace kqllog
