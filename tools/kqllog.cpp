// kqllog: a client of the running log service on the system bus (or the bus
// named by DBUS_SYSTEM_BUS_ADDRESS): shows, selects, follows and counts the
// held events in several output forms, submits events and comments, exports,
// measures and clears the log, and watches the service's signals.
//
// Exit status: 0 done, 1 the service refused or the call failed (its status
// or error is printed), 2 usage error.
#include <fcntl.h>
#include <fnmatch.h>
#include <getopt.h>
#include <poll.h>
#include <pwd.h>
#include <regex.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <systemd/sd-bus.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "dbus/kqlserviceloop.h"
#include "dbus/sdbus/bus.hpp"
#include "platform/kqlhold.hpp"
#include "platform/kqlpaths.h"
#include "platform/msgregistry.h"
#include "platform/numtext.hpp"
#include "records/kqlclient.h"
#include "records/kqlogrecord.h"
#include "records/kqlogsupt.h"
#include "records/kqlstatus.h"
#include "side/kqleventdb.h"
#include "tools/storedtext.hpp"
#include "tools/termtext.hpp"
#include "tools/toolopts.hpp"
#include "tools/toolmain.hpp"

namespace {

// Parses the command line into one Settings object, looks its command up in kCommands and runs
// that function against the service over D-Bus. list and stats fetch all entry objects as
// Properties maps, narrow them with selectEvents and print them, while most other commands make
// one call through ManagerCall. A follow or a watch subscribes to signals and stays in runLoop,
// whose callbacks print each message, until gStop is set or enough were seen. gUtc must be set
// before a time is formatted, and gPager redirects standard output until it is closed. Failure
// helpers print and return the exit status, so callers return their result directly.
constexpr int kExitOk = 0;
constexpr int kExitRefused = 1;
constexpr int kExitUsage = 2;

constexpr const char *kProperties = "org.freedesktop.DBus.Properties";
constexpr const char *kObjectManager = "org.freedesktop.DBus.ObjectManager";
// Used only in the texts of messages: the connection itself is opened by sd_bus_open_system, which
// finds the address on its own.
constexpr const char *kDefaultSystemBus = "unix:path=/run/dbus/system_bus_socket";
constexpr uint32_t kCommandEvent = 0;    // queue command type of an event
constexpr uint32_t kCommandComment = 8;  // queue command type of a comment
// sd-bus counts timeouts in microseconds, so this is 120 seconds.
constexpr uint64_t kLongCallUsec = 120ull * 1000 * 1000;  // export and clear run to their end
// Stays below 65536, because the size of the arguments is later narrowed to the 16-bit length of
// an item.
constexpr uint32_t kMsgArgsCapacity = 16384;
constexpr uint64_t kDefaultLines = 10;   // -n without a number, and -f
constexpr uint64_t kDefaultWaitSeconds = 10;

using kqltools::escaped;

// ---- Options ----

enum OptionId : int {
    // Options with a short form use its letter as their value, so getopt_long returns the same id
    // for -o and --output and parse needs one case for both.
    kOptOutput = 'o',
    kOptPriority = 'p',
    kOptSince = 'S',
    kOptUntil = 'U',
    kOptGrep = 'g',
    kOptLines = 'n',
    kOptReverse = 'r',
    kOptFollow = 'f',
    kOptCatalog = 'x',
    kOptHelp = 'h',
    // Options without a short form start at 256, above any letter. parse relies on this limit when
    // it decides whether a missing value is reported under a letter or under a long name.
    kOptVersion = 256,
    kOptMsgid,
    kOptCaseSensitive,
    kOptNoPager,
    kOptUtc,
    kOptFrom,
    kOptTo,
    kOptAgent,
    kOptCategory,
    kOptSeverity,
    kOptMessage,
    kOptFqdd,
    kOptArg,
    kOptWait,
    kOptUser,
    kOptCacheOnly,
    kOptLegacy,
    kOptCount,
};

// With a null flag field getopt_long returns the last column, the OptionId. The row of zeros ends
// the table for getopt_long, and optionName skips it by its null name.
const option kLongOptions[] = {
    {"output", required_argument, nullptr, kOptOutput},
    {"priority", required_argument, nullptr, kOptPriority},
    {"since", required_argument, nullptr, kOptSince},
    {"until", required_argument, nullptr, kOptUntil},
    {"grep", required_argument, nullptr, kOptGrep},
    {"lines", optional_argument, nullptr, kOptLines},
    {"reverse", no_argument, nullptr, kOptReverse},
    {"follow", no_argument, nullptr, kOptFollow},
    {"catalog", no_argument, nullptr, kOptCatalog},
    {"help", no_argument, nullptr, kOptHelp},
    {"version", no_argument, nullptr, kOptVersion},
    {"msgid", required_argument, nullptr, kOptMsgid},
    {"case-sensitive", optional_argument, nullptr, kOptCaseSensitive},
    {"no-pager", no_argument, nullptr, kOptNoPager},
    {"utc", no_argument, nullptr, kOptUtc},
    {"from", required_argument, nullptr, kOptFrom},
    {"to", required_argument, nullptr, kOptTo},
    {"agent", required_argument, nullptr, kOptAgent},
    {"category", required_argument, nullptr, kOptCategory},
    {"severity", required_argument, nullptr, kOptSeverity},
    {"message", required_argument, nullptr, kOptMessage},
    {"fqdd", required_argument, nullptr, kOptFqdd},
    {"arg", required_argument, nullptr, kOptArg},
    {"wait", optional_argument, nullptr, kOptWait},
    {"user", required_argument, nullptr, kOptUser},
    {"cache-only", no_argument, nullptr, kOptCacheOnly},
    {"legacy", no_argument, nullptr, kOptLegacy},
    {"count", required_argument, nullptr, kOptCount},
    {nullptr, 0, nullptr, 0},
};

// The name an option is shown under in messages.
std::string optionName(int id)
{
    for (const option &o : kLongOptions)
        if (o.name != nullptr && o.val == id)
            return std::string("--") + o.name;
    return "?";
}

enum class Mode { Short, ShortIso, Verbose, Json, JsonPretty, Cat };

struct ModeName {
    const char *name;
    Mode mode;
};
const ModeName kModes[] = {{"short", Mode::Short}, {"short-iso", Mode::ShortIso},
                           {"verbose", Mode::Verbose}, {"json", Mode::Json},
                           {"json-pretty", Mode::JsonPretty}, {"cat", Mode::Cat}};

// The event selection shared by list, stats and follow.
struct Selection {
    // The defaults let everything through: the full range of sequence numbers and severities, 0
    // included, and no limit on time, ID or text. Options only narrow this.
    uint32_t from = 0;
    uint32_t to = std::numeric_limits<uint32_t>::max();
    uint64_t severityLow = 0;
    uint64_t severityHigh = std::numeric_limits<uint64_t>::max();
    // Seconds since the epoch. Both bounds are inclusive, and an unset one does not limit.
    std::optional<int64_t> since;
    std::optional<int64_t> until;
    std::vector<std::string> msgids;  // globs, any may match
    // The compiled --grep pattern, shared by the copies of a selection and
    // freed with the last.
    std::shared_ptr<regex_t> regex;
    // Unset means the whole selection, which is also what "--lines all" restores.
    std::optional<uint64_t> lines;  // the last N of the selection
    bool reverse = false;
};

// Filled by parse and then handed to the command, which may adjust it: show switches the mode and
// the catalog on, and a follow sets a default number of lines.
struct Settings {
    std::string command;
    std::vector<std::string> operands;
    Mode mode = Mode::Short;
    // Lets show tell an explicit "-o short" from the default, since mode holds the same value in
    // both cases.
    bool modeGiven = false;
    Selection select;
    bool follow = false;
    bool catalog = false;
    bool noPager = false;
    bool utc = false;
    bool colour = false;
    // submit
    uint16_t agent = 4;
    uint16_t category = 5;
    uint16_t severity = 3;
    std::optional<std::string> message;
    std::optional<std::string> fqdd;
    std::vector<std::string> args;
    // Unset means that submit returns as soon as the event is queued.
    std::optional<uint64_t> waitSeconds;
    // comment
    std::optional<std::string> user;
    // export
    bool cacheOnly = false;
    bool legacy = false;
    // watch
    uint64_t count = 0;
};

// ---- Commands, their options and their help ----

struct Command {
    const char *name;
    int (*run)(Settings &);
    // The ids this command accepts. parse refuses an option that is not listed, even when it is
    // valid elsewhere.
    std::vector<int> options;
    const char *synopsis;  // after "kqllog NAME "
    const char *summary;
    const char *details;   // option lines of the command's help
};

// Declared ahead because kCommands stores the addresses of these functions and stands above their
// definitions.
int cmdList(Settings &);
int cmdShow(Settings &);
int cmdStats(Settings &);
int cmdSubmit(Settings &);
int cmdComment(Settings &);
int cmdExport(Settings &);
int cmdSize(Settings &);
int cmdClear(Settings &);
int cmdRange(Settings &);
int cmdAlertMask(Settings &);
int cmdJobs(Settings &);
int cmdWatch(Settings &);

// Has to stand above kCommands: both are initialised at start-up in the order of their definition,
// and the table copies this list.
const std::vector<int> kSelectOptions = {kOptPriority, kOptSince, kOptUntil, kOptMsgid, kOptGrep,
                                         kOptCaseSensitive, kOptLines, kOptReverse, kOptFrom,
                                         kOptTo};

// Takes the first list by value, so the shared kSelectOptions is copied and not extended.
std::vector<int> joined(std::vector<int> a, const std::vector<int> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const char kSelectHelp[] =
    "  -p, --priority=PRIO    severity: a name (critical, warning, informational) or number\n"
    "                         (1 to 3) and all more severe ones, or a range FROM..TO\n"
    "  -S, --since=TIME       events at or after TIME; -U, --until=TIME at or before it.\n"
    "                         TIME: ISO 8601 (2026-03-05, 2026-03-05T14:07:09+01:00, a\n"
    "                         local time without zone), relative (-1h, -30m, -2d, +1h),\n"
    "                         now, today, yesterday, tomorrow, or @SECONDS since the epoch\n"
    "      --msgid=GLOB       message IDs matching the pattern (USR*, LOG20?); repeatable\n"
    "  -g, --grep=REGEX       message text matching the extended regular expression;\n"
    "                         without an upper-case letter in it, case does not matter\n"
    "      --case-sensitive[=yes|no]  override that choice\n"
    "  -n, --lines[=N]        only the last N of the selection (10 without N; all)\n"
    "  -r, --reverse          newest first\n"
    "      --from=SEQ, --to=SEQ  a sequence range\n";

const char kOutputHelp[] =
    "  -o, --output=MODE      short (default), short-iso, verbose, json (one object per\n"
    "                         line), json-pretty or cat (the text only)\n"
    "  -x, --catalog          add the message registry's resolution and description\n"
    "      --utc              times in UTC\n"
    "      --no-pager         never pipe into a pager\n";

// The one table behind dispatch, the check of options and the help texts; the general help shows
// the commands in this order. Several functions look up their own row by its literal name to print
// usage, so a renamed command must be renamed there as well.
const Command kCommands[] = {
    {"list", cmdList,
     joined(kSelectOptions, {kOptOutput, kOptCatalog, kOptUtc, kOptNoPager, kOptFollow}),
     "[-o MODE] [-p PRIO] [-S TIME] [-U TIME] [--msgid GLOB] [-g REGEX] [-n N] [-r] [-f] [-x]",
     "show the held events (the command when none is given)",
     "  -f, --follow           show the last 10 (or -n) events, then each new one as it is\n"
     "                         stored, in the same output mode\n"},
    {"show", cmdShow, {kOptOutput, kOptCatalog, kOptUtc, kOptNoPager}, "SEQ [-o MODE]",
     "every property of one event, its AdditionalData and the registry's explanation",
     "  -o, --output=MODE      verbose (default) or another mode of list\n"
     "  -x, --catalog          accepted: show always adds the explanation\n"},
    {"stats", cmdStats, joined(kSelectOptions, {kOptOutput, kOptUtc, kOptNoPager}),
     "[selection options of list] [-o json]",
     "counts by severity, category and message ID, and events per hour as a bar chart", ""},
    {"submit", cmdSubmit,
     {kOptAgent, kOptCategory, kOptSeverity, kOptMessage, kOptFqdd, kOptArg, kOptWait},
     "MSGID [--agent N] [--category N] [--severity N] [--message TEXT] [--fqdd TEXT] [--arg A]... "
     "[--wait[=SECONDS]]",
     "submit an event (defaults: agent 4, category 5, severity 3)",
     "      --wait[=SECONDS]   wait (10 s unless given) until the event is stored and print\n"
     "                         its sequence number, or fail when it was not stored\n"},
    {"comment", cmdComment, {kOptUser}, "SEQ TEXT [--user U]", "add a comment to an event", ""},
    {"export", cmdExport, {kOptCacheOnly, kOptLegacy}, "[--cache-only] [--legacy]",
     "export the log; prints the export file's name",
     "      --cache-only       only the events held now, without the archives\n"
     "      --legacy           plain XML\n"},
    {"size", cmdSize, {}, "", "the expected size of a full export, in bytes", ""},
    {"clear", cmdClear, {}, "", "clear the log (privileged callers only)", ""},
    {"range", cmdRange, {}, "", "the sequence numbers held: StartSeqNum=... EndSeqNum=...", ""},
    {"alert-mask", cmdAlertMask, {}, "MSGID CATEGORY SEVERITY",
     "the alert bitmask of a message ID, category and severity", ""},
    {"jobs", cmdJobs, {kOptOutput, kOptUtc, kOptNoPager}, "JOBID [-o MODE]",
     "the remote-support rows of a job", ""},
    {"watch", cmdWatch, {kOptCount, kOptOutput, kOptUtc}, "[--count N] [-o MODE]",
     "the event, comment and archive signals as they arrive",
     "      --count=N          stop after N signals\n"},
};

const Command *findCommand(const std::string &name)
{
    for (const Command &c : kCommands)
        if (name == c.name)
            return &c;
    // Null for an unknown name. Otherwise the pointer leads into the static table and stays valid
    // for the whole run.
    return nullptr;
}

// "kqllog NAME SYNOPSIS", or without the synopsis when there is none.
std::string commandLine(const Command &c)
{
    return std::string("kqllog ") + c.name + (*c.synopsis != '\0' ? std::string(" ") + c.synopsis : "");
}

void printHelp()
{
    std::printf("usage: kqllog [COMMAND] [OPTIONS...]\n\n"
                "A client of the running log service.\n\nCommands:\n");
    for (const Command &c : kCommands)
        std::printf("  %-11s %s\n", c.name, c.summary);
    std::printf("\nOptions of list (and of stats):\n%s%s", kSelectHelp, kOutputHelp);
    std::printf("  -f, --follow           show the last events, then each new one\n"
                "  -h, --help             this help; kqllog COMMAND --help for a command's\n"
                "      --version          the version\n\n"
                "The service is reached on the system bus, or on DBUS_SYSTEM_BUS_ADDRESS when set.\n"
                "On a terminal the output is coloured by severity and shown through a pager\n"
                "($KQL_PAGER, $PAGER or less).\n"
                "Exit status: 0 done, 1 refused or failed, 2 usage error.\n");
}

void printCommandHelp(const Command &c)
{
    std::string summary = c.summary;
    // The table keeps summaries in lower case for the command list, and here one starts a
    // sentence. The cast to unsigned char is needed because toupper is not defined for negative
    // values.
    summary[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(summary[0])));
    std::printf("usage: %s\n\n%s.\n", commandLine(c).c_str(), summary.c_str());
    // --priority stands for the whole group of selection options, since the table gives them only
    // together.
    bool select = std::find(c.options.begin(), c.options.end(), kOptPriority) != c.options.end();
    bool output = std::find(c.options.begin(), c.options.end(), kOptOutput) != c.options.end();
    if (select || output || *c.details != '\0')
        std::printf("\nOptions:\n");
    if (select)
        std::fputs(kSelectHelp, stdout);
    // Only list gets the full text on output here; for the other commands the synopsis and the
    // details have to describe what they take.
    if (output && std::string_view(c.name) == "list")
        std::fputs(kOutputHelp, stdout);
    std::fputs(c.details, stdout);
}

// A usage error: the problem, the command's synopsis and where help is.
int usage(const Command *c, const std::string &problem)
{
    // The command may be null when none is known yet, and then the general synopsis is shown.
    std::fprintf(stderr, "kqllog: %s%s\n", c != nullptr ? (std::string(c->name) + ": ").c_str() : "",
                 problem.c_str());
    if (c != nullptr)
        std::fprintf(stderr, "usage: %s\nTry 'kqllog %s --help'.\n", commandLine(*c).c_str(),
                     c->name);
    else
        std::fprintf(stderr, "usage: kqllog [COMMAND] [OPTIONS...]\nTry 'kqllog --help'.\n");
    return kExitUsage;
}

// ---- Values of options ----

// A whole unsigned number, decimal or 0x hexadecimal, at most max.
bool parseNumber(const std::string &text, uint64_t max, uint64_t &out)
{
    uint64_t value = 0;
    // out is written only on success, so a caller's default survives a refused text.
    if (!kql::parseUnsigned(text, value) || value > max)
        return false;
    out = value;
    return true;
}

bool isNumber(const char *text)
{
    // Tells parse whether the word after -n or --wait is its number or an operand. Only the yes or
    // no matters, so the value is dropped.
    uint64_t value = 0;
    return text != nullptr && kql::parseUnsigned(text, value);
}

template <typename T>
bool numberValue(const std::string &text, const std::string &what, T &out, std::string &problem)
{
    uint64_t value = 0;
    // The limit comes from the type of the target: for a uint16_t, 70000 is refused and the
    // message gives the range 0 to 65535. After the check the cast loses nothing.
    if (!parseNumber(text, std::numeric_limits<T>::max(), value)) {
        problem = what + " must be a number from 0 to " + std::to_string(std::numeric_limits<T>::max());
        return false;
    }
    out = static_cast<T>(value);
    return true;
}

std::string lower(std::string text)
{
    for (char &c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// One severity: a name or a number from 1 to 3.
bool parseSeverity(const std::string &text, uint64_t &out)
{
    // Names match in any case, because the text is put in lower case before the lookup.
    static const std::map<std::string, uint64_t> kNames = {
        {"critical", 1}, {"crit", 1}, {"warning", 2}, {"warn", 2}, {"informational", 3}, {"info", 3}};
    auto it = kNames.find(lower(text));
    if (it != kNames.end()) {
        out = it->second;
        return true;
    }
    uint64_t value = 0;
    // 0 is refused here, so it cannot be given as a --priority. submit accepts it through a
    // second, wider check in parse.
    if (!parseNumber(text, KQL_SEVERITY_MAX, value) || value == 0)
        return false;
    out = value;
    return true;
}

// As journalctl: one value selects it and every more severe one (lower
// numbers); FROM..TO a range, either end may be left out.
bool parsePriority(const std::string &text, Selection &s)
{
    auto dots = text.find("..");
    if (dots == std::string::npos) {
        // "warning" gives the range 0 to 2, that is critical and warning. The lower end is 0, so
        // an event with severity 0 is selected too.
        s.severityLow = 0;
        return parseSeverity(text, s.severityHigh);
    }
    std::string a = text.substr(0, dots);
    std::string b = text.substr(dots + 2);
    // An end left out keeps these bounds: "2.." becomes 2 to 3 and "..2" becomes 0 to 2.
    s.severityLow = 0;
    s.severityHigh = KQL_SEVERITY_MAX;
    if (!a.empty() && !parseSeverity(a, s.severityLow))
        return false;
    if (!b.empty() && !parseSeverity(b, s.severityHigh))
        return false;
    // A range written backwards, such as "3..1", is turned round and selects 1 to 3.
    if (s.severityLow > s.severityHigh)
        std::swap(s.severityLow, s.severityHigh);
    return true;
}

// Relative times: a sign, then one or more NUMBER UNIT pairs (s, m, h, d, w).
bool parseRelative(const std::string &text, int64_t now, int64_t &out)
{
    // The sign is what separates relative times from dates, which begin with a digit, so parseTime
    // can try this form first.
    if (text.size() < 3 || (text[0] != '-' && text[0] != '+'))
        return false;
    int64_t total = 0;
    size_t i = 1;
    while (i < text.size()) {
        size_t start = i;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])))
            i++;
        // At most nine digits, so stoll cannot overflow and throw. Even 999999999 weeks in seconds
        // fits easily into 64 bits.
        if (i == start || i - start > 9)
            return false;
        int64_t n = std::stoll(text.substr(start, i - start));
        size_t unitStart = i;
        while (i < text.size() && std::isalpha(static_cast<unsigned char>(text[i])))
            i++;
        std::string unit = text.substr(unitStart, i - unitStart);
        int64_t scale;
        // A number without a unit counts as seconds, so "-90" means 90 seconds ago.
        if (unit == "s" || unit == "sec" || unit == "" )
            scale = 1;
        else if (unit == "m" || unit == "min")
            scale = 60;
        else if (unit == "h" || unit == "hour" || unit == "hours")
            scale = 3600;
        else if (unit == "d" || unit == "day" || unit == "days")
            scale = 86400;
        else if (unit == "w" || unit == "week" || unit == "weeks")
            scale = 7 * 86400;
        else
            return false;
        // The pairs add up: "-1h30m" gives 3600 + 1800 = 5400 seconds.
        total += n * scale;
    }
    // The one leading sign applies to the whole sum and not just to the first pair.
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
    // The day may leave its month, and mktime puts that right: yesterday on 1 March asks for day
    // 0, which becomes the last day of February.
    broken.tm_mday += dayOffset;
    // Lets mktime find out whether summer time applies on the target day. Subtracting 86400
    // seconds would miss midnight on days of 23 or 25 hours.
    broken.tm_isdst = -1;
    return static_cast<int64_t>(mktime(&broken));
}

// Absolute ISO 8601 times: a date, optionally " " or "T" and a time of day
// (HH:MM or HH:MM:SS), optionally a zone (Z, UTC, +HH, +HHMM, +HH:MM); local
// time without a zone.
bool parseAbsolute(const std::string &text, int64_t &out)
{
    struct tm broken {};
    int n = 0;
    // %n stores how many characters were read and is not counted in the result. Requiring 10
    // enforces the padded form: "2026-3-5" has three numbers too but ends after 8 characters.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2d%n", &broken.tm_year, &broken.tm_mon, &broken.tm_mday, &n) !=
            3 ||
        n != 10)
        return false;
    std::string rest = text.substr(static_cast<size_t>(n));
    if (!rest.empty() && (rest[0] == 'T' || rest[0] == ' ')) {
        int used = 0;
        // Counted from behind the separator, "14:07" uses 5 characters. The cut to 6 below also
        // removes the T or the blank.
        if (std::sscanf(rest.c_str() + 1, "%2d:%2d%n", &broken.tm_hour, &broken.tm_min, &used) != 2 ||
            used != 5)
            return false;
        rest = rest.substr(6);
        if (!rest.empty() && rest[0] == ':') {
            // Seconds need two digits; together with their colon they are the 3 characters removed
            // below.
            if (std::sscanf(rest.c_str() + 1, "%2d%n", &broken.tm_sec, &used) != 1 || used != 2)
                return false;
            rest = rest.substr(3);
        }
    }
    // Checked while month and day are still as written, before the conversion below. 60 is let
    // through as a leap second.
    if (broken.tm_mon < 1 || broken.tm_mon > 12 || broken.tm_mday < 1 || broken.tm_mday > 31 ||
        broken.tm_hour > 23 || broken.tm_min > 59 || broken.tm_sec > 60)
        return false;
    // struct tm counts years from 1900 and months from 0.
    broken.tm_year -= 1900;
    broken.tm_mon -= 1;
    // One blank may stand before the zone, as in "2026-03-05 14:07 UTC".
    if (!rest.empty() && rest[0] == ' ')
        rest = rest.substr(1);
    if (rest.empty()) {
        // Without a zone the time is local, and mktime decides whether summer time applies on that
        // date.
        broken.tm_isdst = -1;
        time_t t = mktime(&broken);
        if (t == static_cast<time_t>(-1))
            return false;
        out = static_cast<int64_t>(t);
        return true;
    }
    int64_t offset = 0;
    if (rest == "Z" || rest == "UTC") {
        offset = 0;
    } else if (rest[0] == '+' || rest[0] == '-') {
        std::string digits;
        for (size_t i = 1; i < rest.size(); i++) {
            // A colon is accepted only between hours and minutes, so "+01:00" and "+0100" both
            // leave the digits 0100.
            if (rest[i] == ':' && i == 3)
                continue;
            if (!std::isdigit(static_cast<unsigned char>(rest[i])))
                return false;
            digits += rest[i];
        }
        if (digits.size() != 2 && digits.size() != 4)
            return false;
        int hours = std::stoi(digits.substr(0, 2));
        int minutes = digits.size() == 4 ? std::stoi(digits.substr(2)) : 0;
        // 14 hours is the largest offset in use among time zones.
        if (hours > 14 || minutes > 59)
            return false;
        // "+01:00" gives 3600 and "-05:30" gives -19800.
        offset = (hours * 3600 + minutes * 60) * (rest[0] == '-' ? -1 : 1);
    } else {
        return false;
    }
    time_t t = timegm(&broken);
    if (t == static_cast<time_t>(-1))
        return false;
    // The fields were read as if they were UTC, so the offset is taken off: 14:07:09+01:00 becomes
    // 13:07:09 UTC. A negative offset moves the time forward.
    out = static_cast<int64_t>(t) - offset;
    return true;
}

bool parseTime(const std::string &text, int64_t &out)
{
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    if (text == "now") {
        out = now;
        return true;
    }
    if (text == "today" || text == "yesterday" || text == "tomorrow") {
        // Day words mean the midnight that begins the day in local time; the --utc option changes
        // only how times are shown.
        out = localMidnight(now, text == "today" ? 0 : text == "yesterday" ? -1 : 1);
        return true;
    }
    if (text.size() > 1 && text[0] == '@') {
        uint64_t seconds = 0;
        // Limited to the largest signed value so that the cast below cannot turn it negative.
        if (!parseNumber(text.substr(1), static_cast<uint64_t>(std::numeric_limits<int64_t>::max()), seconds))
            return false;
        out = static_cast<int64_t>(seconds);
        return true;
    }
    // The order only saves work: the relative form needs a sign in front and the absolute one a
    // four-digit year, so a valid text fits one of them.
    return parseRelative(text, now, out) || parseAbsolute(text, out);
}

// ---- Texts ----

// An AdditionalData value as the operator wrote it. The values that hold a
// JSON array of texts ("MessageArguments", "Comment") are unescaped element
// by element, so that they stay valid JSON.
std::string plainValue(const std::string &key, const std::string &value)
{
    if (key == "MessageArguments" || key == "Comment") {
        // With exceptions switched off, a text that is no JSON gives a discarded value. It is not
        // an array, so such a value falls through to the plain unescaping at the end.
        nlohmann::json parsed = nlohmann::json::parse(value, nullptr, false);
        if (parsed.is_array() && std::all_of(parsed.begin(), parsed.end(),
                                             [](const nlohmann::json &e) { return e.is_string(); })) {
            for (auto &e : parsed)
                e = kqltools::unescapeStored(e.get<std::string>());
            // Writing the array out again puts back the quoting that the unescaped texts need. The
            // replace handler substitutes bytes that are not UTF-8, where the default would throw.
            return parsed.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        }
    }
    return kqltools::unescapeStored(value);
}

std::string severityName(uint64_t value)
{
    // The range is tested on the 64-bit value before it is narrowed, so a huge number cannot be
    // cut down to a valid severity. A value without a name is returned as its digits, and
    // propertyText recognises that case by comparing.
    const char *name = value <= KQL_SEVERITY_MAX ? KQLSeverityName(static_cast<uint32_t>(value)) : nullptr;
    return name != nullptr ? std::string(name) : std::to_string(value);
}

std::string categoryName(uint64_t value)
{
    const char *name = value <= KQL_CATEGORY_MAX ? KQLCategoryName(static_cast<uint32_t>(value)) : nullptr;
    return name != nullptr ? std::string(name) : std::to_string(value);
}

// ---- Times: one format per output mode, each with its zone ----

bool gUtc = false;

struct tm brokenTime(int64_t seconds, bool &ok)
{
    time_t t = static_cast<time_t>(seconds);
    struct tm broken {};
    // ok turns false when the value cannot be expressed as a calendar date; the returned fields
    // are then of no use.
    ok = (gUtc ? gmtime_r(&t, &broken) : localtime_r(&t, &broken)) != nullptr;
    return broken;
}

std::string formatTime(int64_t seconds, const char *format)
{
    bool ok = false;
    struct tm broken = brokenTime(seconds, ok);
    char text[96];
    // Falls back to the bare number of seconds, so an event with an odd timestamp still prints a
    // time column. strftime returns 0 when the result does not fit.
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

// ISO 8601 with the offset as +HH:MM.
std::string isoTime(int64_t seconds)
{
    std::string text = formatTime(seconds, "%Y-%m-%dT%H:%M:%S%z");
    // "%z" gives +0100, and inserting before the last two characters makes it +01:00. When
    // formatTime fell back to plain digits there is no sign five places from the end, so that text
    // stays untouched.
    if (text.size() >= 5 && (text[text.size() - 5] == '+' || text[text.size() - 5] == '-'))
        text.insert(text.size() - 2, ":");
    return text;
}

std::string modeTime(Mode mode, int64_t seconds)
{
    switch (mode) {
    case Mode::Short: return formatTime(seconds, "%Y-%m-%d %H:%M:%S %Z");
    case Mode::Verbose: return formatTime(seconds, "%a %Y-%m-%d %H:%M:%S %Z");
    // short-iso, json, json-pretty and cat share the ISO form.
    default: return isoTime(seconds);
    }
}

// ---- Colour ----

const char *colourOf(uint64_t severity)
{
    switch (severity) {
    case 1: return "\x1B[1;31m";  // critical: bold red
    case 2: return "\x1B[1;33m";  // warning: bold yellow
    // Null, not an empty string, means no colour. printEvent uses that to leave out the closing
    // sequence as well.
    default: return nullptr;
    }
}

constexpr const char *kColourOff = "\x1B[0m";

// ---- The bus ----

std::string busAddress()
{
    const char *address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    return address != nullptr && *address != '\0' ? address : kDefaultSystemBus;
}

// The bus and data root a failure happened with.
std::string where()
{
    return " (bus " + busAddress() + "; " + kqltools::rootNote() + ")";
}

std::string errorText(int r, sd_bus_error *error)
{
    // A D-Bus error carries a name and text from the other side and is more precise than the errno
    // value, which remains for failures on this side. sd-bus returns errno values negated.
    if (error != nullptr && sd_bus_error_is_set(error))
        return std::string(error->name) + ": " + (error->message != nullptr ? error->message : "");
    return std::strerror(-r);
}

bool notRunning(sd_bus_error *error)
{
    // The two names a bus uses when nobody owns the service name. busFailure turns both into a
    // plain statement that the service is not running.
    return sd_bus_error_has_name(error, SD_BUS_ERROR_SERVICE_UNKNOWN) ||
           sd_bus_error_has_name(error, SD_BUS_ERROR_NAME_HAS_NO_OWNER);
}

int busFailure(const char *what, int r, sd_bus_error *error)
{
    if (notRunning(error)) {
        std::fprintf(stderr, "kqllog: %s: kqlmanager is not running on %s\n", what, busAddress().c_str());
        return kExitRefused;
    }
    std::fprintf(stderr, "kqllog: %s: %s%s\n", what, errorText(r, error).c_str(), where().c_str());
    return kExitRefused;
}

int badReply(const char *what, int r)
{
    std::fprintf(stderr, "kqllog: %s: unexpected reply: %s%s\n", what, std::strerror(-r), where().c_str());
    return kExitRefused;
}

bool connectBus(const char *what, kqlbus::Bus &bus)
{
    sd_bus *raw = nullptr;
    int r = sd_bus_open_system(&raw);
    if (r < 0) {
        const char *unset = std::getenv("DBUS_SYSTEM_BUS_ADDRESS") == nullptr
                                ? "; DBUS_SYSTEM_BUS_ADDRESS is not set"
                                : "";
        // No socket, or a socket nobody accepts on, means that there is no bus at all, so the
        // service cannot be there either. Other errors, such as missing permission, are described
        // as connection problems.
        if (r == -ENOENT || r == -ECONNREFUSED)
            std::fprintf(stderr, "kqllog: %s: kqlmanager is not running on %s: no bus listens there (%s%s)\n",
                         what, busAddress().c_str(), std::strerror(-r), unset);
        else
            std::fprintf(stderr, "kqllog: %s: cannot connect to the system bus at %s: %s%s\n", what,
                         busAddress().c_str(), std::strerror(-r), unset);
        return false;
    }
    // From here on the holder is responsible for the raw connection.
    bus = kqlbus::Bus(raw);
    return true;
}

// One method call to the manager object: its connection, error and reply.
// Failures are reported under the command's name and turn into its exit status.
class ManagerCall {
public:
    explicit ManagerCall(const char *command) : command_(command) {}

    // Connects unless a bus is given.
    int connect(kqlbus::Bus *bus = nullptr)
    {
        // A connection handed in is only borrowed; without one the object opens its own and points
        // at that.
        if (bus != nullptr) {
            busRef_ = bus;
            return kExitOk;
        }
        if (!connectBus(command_, own_))
            return kExitRefused;
        busRef_ = &own_;
        return kExitOk;
    }

    // Calls member; the arguments follow types as for sd_bus_message_append.
    // A long call waits as long as an export or a clear may take.
    int run(const char *member, bool longCall, const char *types, ...)
    {
        // Connects on first use, so simple commands need one call only. submit connects by itself
        // beforehand because it has to subscribe before it sends.
        if (busRef_ == nullptr && connect() != kExitOk)
            return kExitRefused;
        if (longCall)
            sd_bus_set_method_call_timeout(busRef_->get(), kLongCallUsec);
        kqlbus::Message call;
        int r = sd_bus_message_new_method_call(busRef_->get(), call.out(), KQL_SERVICE_NAME, KQL_MANAGER_PATH,
                                               KQL_MANAGER_INTERFACE, member);
        // Commands without arguments pass null or an empty signature and skip the append.
        if (r >= 0 && types != nullptr && *types != '\0') {
            va_list ap;
            va_start(ap, types);
            r = sd_bus_message_appendv(call.get(), types, ap);
            va_end(ap);
        }
        return r < 0 ? badReply(command_, r) : send(call);
    }

    // Sends a call built by the caller.
    int send(kqlbus::Message &call)
    {
        // A timeout of 0 selects the default of the connection, which run has raised for long
        // calls.
        int r = sd_bus_call(busRef_->get(), call.get(), 0, error_.get(), reply_.out());
        return r < 0 ? busFailure(command_, r, error_.get()) : kExitOk;
    }

    // Reads the reply as for sd_bus_message_read.
    int read(const char *types, ...)
    {
        // Strings read this way point into the reply, which this object holds. They stay valid
        // only as long as the object does.
        va_list ap;
        va_start(ap, types);
        int r = sd_bus_message_readv(reply_.get(), types, ap);
        va_end(ap);
        return r < 0 ? badReply(command_, r) : kExitOk;
    }

    // Needs a successful connect first, since busRef_ is null until then.
    sd_bus *bus() const { return busRef_->get(); }
    sd_bus_message *reply() const { return reply_.get(); }

private:
    const char *command_;
    kqlbus::Bus own_;
    // May point at own_ in the same object, so the object has to stay where it was created.
    kqlbus::Bus *busRef_ = nullptr;
    kqlbus::ErrorHolder error_;
    kqlbus::Message reply_;
};

// ---- Statuses ----

const char *statusMeaning(uint32_t status)
{
    switch (status) {
    case KQL_STATUS_FAILURE: return "failure";
    case KQL_STATUS_DATA_NOT_READY: return "log not ready";
    case KQL_STATUS_BUF_TOO_SMALL: return "record buffer too small";
    case KQL_STATUS_NULL_OR_INVALID: return "required value missing or invalid";
    case KQL_STATUS_NO_MEMORY: return "no memory";
    case KQL_STATUS_MSGID_NOT_FOUND: return "message ID not in the message registry";
    case KQL_STATUS_OUT_OF_RANGE: return "value out of range";
    case KQL_STATUS_ARG_COUNT: return "no message arguments";
    case KQL_STATUS_SEQ_NOT_FOUND: return "sequence number not held by the log";
    case KQL_STATUS_TLV_LIST_FULL: return "item list full";
    case KQL_STATUS_NOT_RUNNING: return "engine not running";
    case KQL_STATUS_QUEUE_FULL: return "event queue full";
    case KQL_STATUS_LOADING: return "log loading";
    case KQL_STATUS_ARCHIVING: return "archiving";
    case KQL_STATUS_STRING_TOO_LONG: return "text longer than its limit";
    case KQL_STATUS_MSGARGS_BUF_SMALL: return "message arguments too long";
    case KQL_STATUS_BAD_CATEGORY: return "category out of range";
    case KQL_STATUS_BAD_SEVERITY: return "severity out of range";
    case KQL_STATUS_MSGID_TOO_LONG: return "message ID too long";
    case KQL_STATUS_MSGID_MALFORMED: return "message ID malformed";
    case KQL_STATUS_EXPORT_IN_PROGRESS: return "an export is already in progress";
    case KQL_STATUS_TOO_MANY_TLVS: return "more than 32 items";
    case KQL_STATUS_ENRICH_FAILED: return "enrichment failed or switched off";
    // Null for a value without a text; callers then print the number alone.
    default: return nullptr;
    }
}

int refused(const std::string &what, uint32_t status, const std::string &why = "")
{
    const char *meaning = statusMeaning(status);
    // An explanation from the caller takes the place of the general meaning of the status.
    std::string text = why.empty() && meaning != nullptr ? std::string(meaning) : why;
    // Printed as a signed number, because the service replies with signed values and -1 should not
    // appear as 4294967295.
    std::fprintf(stderr, "kqllog: %s: status %" PRId32 "%s%s%s\n", what.c_str(), static_cast<int32_t>(status),
                 text.empty() ? "" : " (", text.c_str(), text.empty() ? "" : ")");
    return kExitRefused;
}

// Why a text was refused by the record builder's checks, for the operator.
std::string textRefusal(const std::string &text, uint32_t status, size_t limit)
{
    for (size_t i = 0; i < text.size(); i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // The first offending byte is the one reported, counted from 1. For "café" in UTF-8 that
        // is 0xC3 at position 4.
        if (c < 0x20 || c > 0x7E) {
            char why[128];
            std::snprintf(
                why, sizeof why,
                "the byte 0x%02X at position %zu is not printable ASCII; only 0x20 to 0x7E are taken", c,
                i + 1);
            return why;
        }
    }
    // Reached only when all the bytes are printable, so the length is the likely reason and is
    // shown next to its limit.
    if (status == KQL_STATUS_STRING_TOO_LONG || status == KQL_STATUS_OUT_OF_RANGE ||
        status == KQL_STATUS_MSGID_TOO_LONG)
        return std::to_string(text.size()) + " characters, at most " + std::to_string(limit) + " are taken";
    const char *meaning = statusMeaning(status);
    return meaning != nullptr ? meaning : "";
}

// ---- Properties of entry objects ----

using Dictionary = std::map<std::string, std::string>;
// Stands in for a value of a type this client does not read. The property stays visible with its
// signature, and the rest of the event can still be used.
struct Unsupported {
    std::string signature;
};
using PropertyValue = std::variant<uint64_t, std::string, Dictionary, Unsupported>;
using Properties = std::map<std::string, PropertyValue>;

// Reads the value inside a variant whose contents have the given signature.
int readVariantValue(sd_bus_message *m, const char *contents, PropertyValue &value)
{
    int r;
    std::string_view sig(contents);
    // All the unsigned widths end up as one uint64_t, so the rest of the code has a single number
    // type to look for.
    if (sig == "y" || sig == "q" || sig == "u" || sig == "t") {
        uint8_t y = 0;
        uint16_t q = 0;
        uint32_t u = 0;
        uint64_t t = 0;
        // Each read needs a variable of exactly its own width, since sd-bus writes that many bytes
        // through the pointer.
        switch (sig[0]) {
        case 'y': r = sd_bus_message_read_basic(m, 'y', &y); t = y; break;
        case 'q': r = sd_bus_message_read_basic(m, 'q', &q); t = q; break;
        case 'u': r = sd_bus_message_read_basic(m, 'u', &u); t = u; break;
        default: r = sd_bus_message_read_basic(m, 't', &t); break;
        }
        value = t;
        return r;
    }
    if (sig == "s") {
        const char *s = nullptr;
        r = sd_bus_message_read_basic(m, 's', &s);
        value = std::string(s != nullptr ? s : "");
        return r;
    }
    if (sig == "a{ss}") {
        Dictionary dict;
        if ((r = sd_bus_message_enter_container(m, 'a', "{ss}")) < 0)
            return r;
        const char *k = nullptr;
        const char *v = nullptr;
        // Returns a positive value per pair, 0 at the end of the array and a negative value on an
        // error. The texts are copied into the map because they belong to the message.
        while ((r = sd_bus_message_read(m, "{ss}", &k, &v)) > 0)
            dict[k] = v;
        if (r < 0 || (r = sd_bus_message_exit_container(m)) < 0)
            return r;
        value = std::move(dict);
        return 1;
    }
    value = Unsupported{std::string(sig)};
    // Moves past the value. Without this the caller could not leave the variant and would lose its
    // place in the message.
    return sd_bus_message_skip(m, contents);
}

// Reads an a{sv} of properties.
int readProperties(sd_bus_message *m, Properties &props)
{
    int r = sd_bus_message_enter_container(m, 'a', "{sv}");
    if (r < 0)
        return r;
    while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
        const char *name = nullptr;
        char type = 0;
        const char *contents = nullptr;
        // The signature has to be looked up first, because entering a variant requires naming its
        // contents.
        if ((r = sd_bus_message_read_basic(m, 's', &name)) < 0 ||
            (r = sd_bus_message_peek_type(m, &type, &contents)) < 0)
            return r;
        if ((r = sd_bus_message_enter_container(m, 'v', contents)) < 0)
            return r;
        PropertyValue value;
        if ((r = readVariantValue(m, contents, value)) < 0)
            return r;
        props[name] = std::move(value);
        // One exit for the variant and one for the dictionary entry, the reverse of how they were
        // entered.
        if ((r = sd_bus_message_exit_container(m)) < 0 || (r = sd_bus_message_exit_container(m)) < 0)
            return r;
    }
    if (r < 0)
        return r;
    return sd_bus_message_exit_container(m);
}

uint64_t numberOf(const Properties &props, const char *name)
{
    // A missing property and one of another type both read as 0. An event without a Severity is
    // therefore treated as severity 0 by the selection and by the counts.
    auto it = props.find(name);
    if (it == props.end())
        return 0;
    const uint64_t *n = std::get_if<uint64_t>(&it->second);
    return n != nullptr ? *n : 0;
}

std::string textOf(const Properties &props, const char *name)
{
    auto it = props.find(name);
    if (it == props.end())
        return "";
    const std::string *s = std::get_if<std::string>(&it->second);
    return s != nullptr ? *s : "";
}

const Dictionary *dictionaryOf(const Properties &props, const char *name)
{
    auto it = props.find(name);
    return it == props.end() ? nullptr : std::get_if<Dictionary>(&it->second);
}

std::string dataValue(const Properties &props, const char *key)
{
    // Reads one item of AdditionalData in its readable form, so the text that --grep tests is the
    // text that is printed, before terminal escaping.
    const Dictionary *data = dictionaryOf(props, "AdditionalData");
    if (data == nullptr)
        return "";
    auto it = data->find(key);
    return it == data->end() ? "" : plainValue(key, it->second);
}

std::string entryPath(uint32_t seq)
{
    char path[96];
    // Padded to ten digits, the length of the largest 32-bit number: event 42 is the object named
    // 0000000042.
    std::snprintf(path, sizeof path, "%s/%010u", KQL_ENTRY_TREE, seq);
    return path;
}

// Reads the KQLEntry interface out of an a{sa{sv}}; true when it was there.
int readEntryInterfaces(sd_bus_message *m, Properties &props, bool &found)
{
    int r = sd_bus_message_enter_container(m, 'a', "{sa{sv}}");
    if (r < 0)
        return r;
    // An object can carry several interfaces. Only the entry interface is read; the others are
    // skipped to keep the position in the message. found, and not an empty map, tells the caller
    // whether it was there.
    while ((r = sd_bus_message_enter_container(m, 'e', "sa{sv}")) > 0) {
        const char *interface = nullptr;
        if ((r = sd_bus_message_read_basic(m, 's', &interface)) < 0)
            return r;
        if (std::strcmp(interface, KQL_ENTRY_INTERFACE) == 0) {
            if ((r = readProperties(m, props)) < 0)
                return r;
            found = true;
        } else if ((r = sd_bus_message_skip(m, "a{sv}")) < 0) {
            return r;
        }
        if ((r = sd_bus_message_exit_container(m)) < 0)
            return r;
    }
    if (r < 0)
        return r;
    return sd_bus_message_exit_container(m);
}

// The held events, by sequence number.
int readManagedObjects(sd_bus_message *m, std::map<uint32_t, Properties> &events)
{
    int r = sd_bus_message_enter_container(m, 'a', "{oa{sa{sv}}}");
    if (r < 0)
        return r;
    while ((r = sd_bus_message_enter_container(m, 'e', "oa{sa{sv}}")) > 0) {
        const char *path = nullptr;
        // The path is not used, but the fields of a message have to be read in order.
        if ((r = sd_bus_message_read_basic(m, 'o', &path)) < 0)
            return r;
        Properties props;
        bool found = false;
        if ((r = readEntryInterfaces(m, props, found)) < 0)
            return r;
        // Keyed by sequence number, so the events come out in ascending order whatever order the
        // reply had. selectEvents and the follow depend on that.
        if (found)
            events[static_cast<uint32_t>(numberOf(props, "SeqNumber"))] = std::move(props);
        if ((r = sd_bus_message_exit_container(m)) < 0)
            return r;
    }
    if (r < 0)
        return r;
    return sd_bus_message_exit_container(m);
}

// cookie, when given, receives the serial number the service gave its reply.
int fetchEvents(const char *what, sd_bus *bus, std::map<uint32_t, Properties> &events,
                uint64_t *cookie = nullptr)
{
    kqlbus::ErrorHolder error;
    kqlbus::Message reply;
    int r = sd_bus_call_method(bus, KQL_SERVICE_NAME, KQL_ENTRY_TREE, kObjectManager, "GetManagedObjects",
                               error.get(), reply.out(), "");
    if (r < 0)
        return busFailure(what, r, error.get());
    if ((r = readManagedObjects(reply.get(), events)) < 0)
        return badReply(what, r);
    // 0 stands for an unknown serial number and makes the follow fall back to comparing sequence
    // numbers.
    if (cookie != nullptr && sd_bus_message_get_cookie(reply.get(), cookie) < 0)
        *cookie = 0;
    return kExitOk;
}

// ---- Selection ----

bool selected(const Selection &s, const Properties &props)
{
    // An event has to pass all the tests below; both ends of each range are included.
    uint64_t seq = numberOf(props, "SeqNumber");
    if (seq < s.from || seq > s.to)
        return false;
    uint64_t severity = numberOf(props, "Severity");
    if (severity < s.severityLow || severity > s.severityHigh)
        return false;
    int64_t time = static_cast<int64_t>(numberOf(props, "Timestamp"));
    if ((s.since && time < *s.since) || (s.until && time > *s.until))
        return false;
    if (!s.msgids.empty()) {
        const std::string id = textOf(props, "MessageID");
        // One matching glob is enough. FNM_CASEFOLD lets "usr*" match USR0030.
        if (std::none_of(s.msgids.begin(), s.msgids.end(), [&](const std::string &glob) {
                return fnmatch(glob.c_str(), id.c_str(), FNM_CASEFOLD) == 0;
            }))
            return false;
    }
    // The pattern is searched anywhere in the text, and an event without a message is tested as an
    // empty text.
    if (s.regex && regexec(s.regex.get(), dataValue(props, "Message").c_str(), 0, nullptr, 0) != 0)
        return false;
    return true;
}

// The selected events in output order: the last N of the selection, newest
// first with -r.
std::vector<const Properties *> selectEvents(const Selection &s, const std::map<uint32_t, Properties> &events)
{
    // The pointers lead into events, so the map has to outlive the result and must not change
    // while it is used.
    std::vector<const Properties *> out;
    for (const auto &[seq, props] : events)
        if (selected(s, props))
            out.push_back(&props);
    // The cut comes before the reversal: of events 1 to 10, "-n 3 -r" shows 10, 9, 8. Done the
    // other way round it would keep the oldest three.
    if (s.lines && out.size() > *s.lines)
        out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(*s.lines));
    if (s.reverse)
        std::reverse(out.begin(), out.end());
    return out;
}

// ---- The registry's explanation (-x) ----

struct Explanation {
    std::string resolution;
    std::string description;
};

std::optional<Explanation> explain(const std::string &messageID)
{
    // Misses are remembered too, as empty entries, so a list full of unknown IDs asks the registry
    // once for each ID.
    static std::map<std::string, std::optional<Explanation>> cache;
    auto it = cache.find(messageID);
    if (it != cache.end())
        return it->second;
    auto content = std::make_unique<MsgRegContent>();
    std::optional<Explanation> found;
    if (MsgRegGetContentWNByMsgID(messageID.c_str(), "en", nullptr, 0, content.get()) ==
        MSGREG_STATUS_SUCCESS)
        found = Explanation {kqltools::unescapeStored(content->resolution),
                             kqltools::unescapeStored(content->detailedDescription)};
    cache[messageID] = found;
    return found;
}

std::string registryName()
{
    // Used only in messages, to say which registry was consulted.
    const char *setting = std::getenv("KQL_MESSAGE_REGISTRY");
    return setting != nullptr && *setting != '\0' ? setting : "the built-in message registry";
}

// ---- Output of events ----

nlohmann::ordered_json eventJson(const Properties &props, bool catalog)
{
    nlohmann::ordered_json out;
    // These come first and in this order, which ordered_json preserves; the remaining properties
    // follow in alphabetical order from the map.
    static const char *const kOrder[] = {"SeqNumber", "MessageID", "Timestamp", "Severity", "Category",
                                         "AgentID",   "Size",      "TlvCount"};
    // The raw value keeps its own name, and a readable twin is added next to it: Time beside
    // Timestamp, SeverityName beside Severity, CategoryName beside Category.
    auto put = [&](const std::string &name, const PropertyValue &value) {
        if (const uint64_t *n = std::get_if<uint64_t>(&value)) {
            out[name] = *n;
            if (name == "Timestamp")
                out["Time"] = isoTime(static_cast<int64_t>(*n));
            else if (name == "Severity")
                out["SeverityName"] = severityName(*n);
            else if (name == "Category")
                out["CategoryName"] = categoryName(*n);
        } else if (const std::string *s = std::get_if<std::string>(&value)) {
            out[name] = kqltools::unescapeStored(*s);
        } else if (const Dictionary *d = std::get_if<Dictionary>(&value)) {
            nlohmann::ordered_json data = nlohmann::ordered_json::object();
            for (const auto &[k, v] : *d)
                data[k] = plainValue(k, v);
            out[name] = std::move(data);
        } else {
            // A value of an unread type becomes null, so the key is still visible.
            out[name] = nullptr;
        }
    };
    for (const char *name : kOrder)
        if (auto it = props.find(name); it != props.end())
            put(it->first, it->second);
    // Picks up whatever is not in kOrder. A property that the service adds later therefore shows
    // up without a change here.
    for (const auto &[name, value] : props)
        if (std::find_if(std::begin(kOrder), std::end(kOrder), [&](const char *n) { return name == n; }) ==
            std::end(kOrder))
            put(name, value);
    if (catalog) {
        if (auto e = explain(textOf(props, "MessageID"))) {
            out["Resolution"] = e->resolution;
            out["DetailedDescription"] = e->description;
        }
    }
    return out;
}

std::string propertyText(const std::string &name, const PropertyValue &value)
{
    if (const uint64_t *n = std::get_if<uint64_t>(&value)) {
        std::string text = std::to_string(*n);
        if (name == "Timestamp")
            text += " (" + modeTime(Mode::Verbose, static_cast<int64_t>(*n)) + ")";
        else if (name == "Severity" && severityName(*n) != std::to_string(*n))
            text += " (" + severityName(*n) + ")";
        else if (name == "Category" && categoryName(*n) != std::to_string(*n))
            text += " (" + categoryName(*n) + ")";
        return text;
    }
    if (const std::string *s = std::get_if<std::string>(&value))
        return escaped(kqltools::unescapeStored(*s));
    // A dictionary has no text on one line; the verbose output prints its pairs itself and does
    // not come here for it.
    if (std::get_if<Dictionary>(&value) != nullptr)
        return "";
    // The three other kinds have returned above, so the get cannot fail.
    return "(value of type " + escaped(std::get<Unsupported>(value).signature) + ")";
}

void printExplanation(const Properties &props, const char *indent)
{
    auto e = explain(textOf(props, "MessageID"));
    if (!e)
        return;
    // Either text may be empty in the registry, and then its line is left out.
    if (!e->resolution.empty())
        std::printf("%s-- Resolution: %s\n", indent, escaped(e->resolution).c_str());
    if (!e->description.empty())
        std::printf("%s-- Description: %s\n", indent, escaped(e->description).c_str());
}

void printEvent(const Settings &settings, const Properties &props)
{
    const uint64_t severity = numberOf(props, "Severity");
    // Both sequences end up as empty strings when no colour applies, so the print calls need no
    // separate branch for it.
    const char *on = settings.colour ? colourOf(severity) : nullptr;
    const char *off = on != nullptr ? kColourOff : "";
    if (on == nullptr)
        on = "";
    const int64_t time = static_cast<int64_t>(numberOf(props, "Timestamp"));
    switch (settings.mode) {
    case Mode::Json:
    case Mode::JsonPretty:
        std::printf("%s\n", eventJson(props, settings.catalog)
                                .dump(settings.mode == Mode::Json ? -1 : 4, ' ', false,
                                      nlohmann::json::error_handler_t::replace)
                                .c_str());
        // Returns instead of breaking, because eventJson has already added the registry's texts
        // and a plain line after the object would spoil the JSON.
        return;
    case Mode::Cat:
        // Escaped before it is printed, so control characters in an event's text do not reach the
        // terminal as such.
        std::printf("%s%s%s\n", on, escaped(dataValue(props, "Message")).c_str(), off);
        break;
    case Mode::Short:
    case Mode::ShortIso:
        // Tab-separated: time, sequence number, severity, category, message ID, text.
        std::printf("%s%s\t%" PRIu64 "\t%s\t%s\t%s\t%s%s\n", on, modeTime(settings.mode, time).c_str(),
                    numberOf(props, "SeqNumber"), severityName(severity).c_str(),
                    categoryName(numberOf(props, "Category")).c_str(),
                    escaped(textOf(props, "MessageID")).c_str(), escaped(dataValue(props, "Message")).c_str(),
                    off);
        break;
    case Mode::Verbose: {
        std::printf("%s%s [%" PRIu64 "]%s\n", on, modeTime(Mode::Verbose, time).c_str(),
                    numberOf(props, "SeqNumber"), off);
        static const char *const kOrder[] = {"SeqNumber", "MessageID", "Timestamp", "Severity",
                                             "Category",  "AgentID",   "Size",      "TlvCount"};
        // A dictionary gets one line per pair, in the form AdditionalData.Message=text; any other
        // property gets one line of its own.
        auto line = [&](const std::string &name, const PropertyValue &value) {
            if (const Dictionary *d = std::get_if<Dictionary>(&value)) {
                for (const auto &[k, v] : *d)
                    std::printf("    %s.%s=%s\n", name.c_str(), escaped(k).c_str(),
                                escaped(plainValue(k, v)).c_str());
            } else {
                std::printf("    %s=%s\n", name.c_str(), propertyText(name, value).c_str());
            }
        };
        for (const char *name : kOrder)
            if (auto it = props.find(name); it != props.end())
                line(it->first, it->second);
        for (const auto &[name, value] : props)
            if (std::find_if(std::begin(kOrder), std::end(kOrder),
                             [&](const char *n) { return name == n; }) == std::end(kOrder))
                line(name, value);
        break;
    }
    }
    if (settings.catalog)
        printExplanation(props, settings.mode == Mode::Verbose ? "    " : "");
}

// ---- The pager ----

class Pager {
public:
    // Starts the pager when standard output is a terminal and one is wanted.
    void open(const Settings &settings)
    {
        // Output to a file or a pipe is left alone, and so is a follow, which has no end at which
        // a pager could be closed.
        if (settings.noPager || settings.follow || isatty(STDOUT_FILENO) != 1)
            return;
        std::string command = "less";
        for (const char *name : {"KQL_PAGER", "PAGER"}) {
            // The first variable that is set wins, even when it is empty. An empty KQL_PAGER
            // therefore switches paging off and does not fall back to PAGER.
            if (const char *value = std::getenv(name)) {
                command = value;
                break;
            }
        }
        if (command.empty() || command == "cat")
            return;
        int fds[2];
        // Close-on-exec keeps the pager from inheriting the write end. If it held that end it
        // would not see the end of its input.
        if (pipe2(fds, O_CLOEXEC) != 0)
            return;
        // Sends out what is already buffered; after the redirection below it would go to the pager
        // instead.
        std::fflush(stdout);
        pid_t pid = fork();
        if (pid < 0) {
            ::close(fds[0]);
            ::close(fds[1]);
            return;
        }
        if (pid == 0) {
            // The copy made by dup2 does not have the close-on-exec flag, so standard input
            // survives the exec while both original ends are closed.
            dup2(fds[0], STDIN_FILENO);
            // Quit at once when everything fits, pass colour, keep the screen.
            setenv("LESS", "FRSXMK", 0);
            // Run through the shell so that the setting may contain arguments, such as "less -S".
            execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char *>(nullptr));
            // Reached only when the exec failed. _exit leaves the parent's buffers and exit
            // handlers alone, and 127 is the shell's own status for a command that cannot be run.
            _exit(127);
        }
        ::close(fds[0]);
        // Keeps the terminal reachable under another descriptor; close puts it back.
        savedStdout_ = dup(STDOUT_FILENO);
        dup2(fds[1], STDOUT_FILENO);
        ::close(fds[1]);
        // A pid of 0 or more marks the redirection as active for close.
        pid_ = pid;
        // The pager may quit before all is written.
        signal(SIGPIPE, SIG_IGN);
    }

    // Ends the output and waits for the operator to leave the pager.
    void close()
    {
        // Makes a second call harmless: run closes the pager, and the destructor calls this again
        // at exit.
        if (pid_ < 0)
            return;
        // An operator who leaves the pager early is no failure.
        if (std::fflush(stdout) != 0 && errno == EPIPE)
            std::clearerr(stdout);
        // This replaces the last write end of the pipe and so gives the pager the end of its
        // input. It has to come before waitpid, or the pager would wait for more text while this
        // process waits for the pager.
        dup2(savedStdout_, STDOUT_FILENO);
        ::close(savedStdout_);
        int status = 0;
        // A signal may interrupt the wait, which is then simply repeated.
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }

    // Covers the paths that leave without reaching the close in run.
    ~Pager() { close(); }

private:
    pid_t pid_ = -1;
    int savedStdout_ = -1;
};

Pager gPager;

// ---- Commands ----

// Follows the stored events: each entry object the service adds is printed
// as it comes. The service numbers the messages it sends: an announcement
// numbered below the backlog's reply was sent before it, so its event is in
// the backlog already. This holds also when the log was cleared and
// sequence numbers begin again.
struct FollowState {
    const Settings *settings;
    // 0 when unknown. It is filled by fetchEvents after the subscription has been made, and before
    // the first signal is dispatched.
    uint64_t backlogCookie = 0;
    uint32_t lastSeq = 0;  // of the backlog, where the serial numbers are unknown
};

int onEntryAdded(sd_bus_message *m, void *userdata, sd_bus_error *)
{
    // Returns 0 in each case, which tells sd-bus to go on normally. An unreadable or foreign
    // object is passed over and does not end the follow.
    auto *state = static_cast<FollowState *>(userdata);
    const char *path = nullptr;
    if (sd_bus_message_read_basic(m, 'o', &path) < 0)
        return 0;
    Properties props;
    bool found = false;
    if (readEntryInterfaces(m, props, found) < 0 || !found)
        return 0;
    uint32_t seq = static_cast<uint32_t>(numberOf(props, "SeqNumber"));
    uint64_t cookie = 0;
    // With a backlog reply numbered 120, a signal numbered 118 was sent before it and is skipped,
    // while 121 is new and printed.
    if (state->backlogCookie != 0 && sd_bus_message_get_cookie(m, &cookie) >= 0) {
        if (cookie < state->backlogCookie)
            return 0;
    } else if (seq <= state->lastSeq) {
        return 0;
    }
    Selection s = state->settings->select;
    s.lines.reset();
    if (!selected(s, props))
        return 0;
    printEvent(*state->settings, props);
    // Shows the event at once even when the output goes to a pipe or file, where stdio would hold
    // it back in its buffer.
    std::fflush(stdout);
    return 0;
}

// SIGINT and SIGTERM end a follow or a watch; they are taken only while
// waiting, so none is missed between a check and the wait.
volatile sig_atomic_t gStop = 0;

// Returns the mask for ppoll: the signal mask from before, with both stop signals let through.
// Outside ppoll they stay pending, so the loops can test gStop without a race.
sigset_t blockStopSignals()
{
    sigset_t stopSignals;
    sigset_t waitMask;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // The old mask is fetched by the same call that blocks, and it becomes the base for the
    // returned one.
    sigprocmask(SIG_BLOCK, &stopSignals, &waitMask);
    sigdelset(&waitMask, SIGINT);
    sigdelset(&waitMask, SIGTERM);
    struct sigaction action {};
    // The handler only sets a flag. 1 means that the operator ended the command; onNameLost uses 2
    // for a service that has gone.
    action.sa_handler = [](int) { gStop = 1; };
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    return waitMask;
}

uint64_t monotonicUsec()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // sd_bus_get_timeout gives absolute times on this same clock, in microseconds, so the two can
    // be compared directly.
    return static_cast<uint64_t>(now.tv_sec) * 1000000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
}

// Waits for bus traffic until deadline (0: none); false on a bus failure.
// Returns with `timedOut` set when the deadline passed.
bool waitBus(const char *what, sd_bus *bus, const sigset_t *mask, uint64_t deadline, bool &timedOut)
{
    timedOut = false;
    pollfd p{};
    p.fd = sd_bus_get_fd(bus);
    // The bus says what it waits for, reading or also writing, and this can differ from one round
    // to the next.
    p.events = static_cast<short>(sd_bus_get_events(bus));
    uint64_t until = 0;
    // The bus has no deadline of its own in this case, and the largest value then means to wait
    // without limit.
    if (sd_bus_get_timeout(bus, &until) <= 0)
        until = UINT64_MAX;
    // The earlier of the two deadlines decides how long to sleep.
    if (deadline != 0 && deadline < until)
        until = deadline;
    timespec wait{};
    timespec *timeout = nullptr;
    if (until != UINT64_MAX) {
        uint64_t now = monotonicUsec();
        // A deadline already behind gives a wait of 0 and not a huge unsigned number.
        uint64_t left = until > now ? until - now : 0;
        wait.tv_sec = static_cast<time_t>(left / 1000000);
        // 1500000 microseconds split into 1 second and 500000000 nanoseconds.
        wait.tv_nsec = static_cast<long>(left % 1000000 * 1000);
        timeout = &wait;
    }
    int n = ppoll(&p, 1, timeout, mask);
    // An interruption is the normal way for a stop signal to arrive. It is reported as success,
    // and the loop of the caller then sees gStop.
    if (n < 0 && errno != EINTR) {
        std::fprintf(stderr, "kqllog: %s: %s%s\n", what, std::strerror(errno), where().c_str());
        return false;
    }
    // Asked of the clock and not taken from ppoll's result, since ppoll may also have ended for
    // the bus's own timeout or for traffic.
    if (deadline != 0 && monotonicUsec() >= deadline)
        timedOut = true;
    return true;
}

// Ends when the service leaves the bus.
int onNameLost(sd_bus_message *m, void *, sd_bus_error *)
{
    const char *name = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
    // The name without a new owner means that the service is gone. A change to another owner, as
    // in a restart that replaces it directly, does not end the loop.
    if (sd_bus_message_read(m, "sss", &name, &oldOwner, &newOwner) >= 0 && name != nullptr &&
        std::strcmp(name, KQL_SERVICE_NAME) == 0 && newOwner != nullptr && *newOwner == '\0') {
        std::fprintf(stderr, "kqllog: kqlmanager left %s\n", busAddress().c_str());
        // Makes runLoop return the failure status, unlike a stop by the operator.
        gStop = 2;
    }
    return 0;
}

int runLoop(const char *what, sd_bus *bus, const sigset_t &mask, const std::function<bool()> &done)
{
    // done is asked again after each processed message, so a watch with a count stops exactly at
    // it even when more signals are queued.
    while (gStop == 0 && !done()) {
        int r = sd_bus_process(bus, nullptr);
        if (r < 0) {
            std::fprintf(stderr, "kqllog: %s: %s%s\n", what, std::strerror(-r), where().c_str());
            return kExitRefused;
        }
        // A positive result means that something was processed and more may be waiting in the
        // queue. Sleeping is allowed only when the queue is empty, since ppoll sees just the
        // socket.
        if (r > 0)
            continue;
        bool timedOut = false;
        if (!waitBus(what, bus, &mask, 0, timedOut))
            return kExitRefused;
    }
    // Ending a follow with Ctrl-C counts as success.
    return gStop == 2 ? kExitRefused : kExitOk;
}

int cmdList(Settings &settings)
{
    if (!settings.operands.empty())
        return usage(findCommand("list"), "no operands expected");
    kqlbus::Bus bus;
    if (!connectBus("list", bus))
        return kExitRefused;
    sigset_t mask{};
    kqlbus::Slot added;
    kqlbus::Slot lost;
    // The callbacks keep a pointer to this object, so it has to live until the loop has ended.
    FollowState state{&settings};
    if (settings.follow) {
        // Blocked before the subscription, so a stop signal that arrives during the setup takes
        // effect at the first wait.
        mask = blockStopSignals();
        if (!settings.select.lines)
            settings.select.lines = kDefaultLines;
        // Subscribed before the backlog is read, so that nothing stored in
        // between is missed; what the backlog showed is skipped.
        int r = sd_bus_match_signal(bus.get(), added.out(), nullptr, KQL_ENTRY_TREE, kObjectManager,
                                    "InterfacesAdded", onEntryAdded, &state);
        if (r >= 0)
            r = sd_bus_add_match(bus.get(), lost.out(),
                                 "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                                 "interface='org.freedesktop.DBus',member='NameOwnerChanged',"
                                 "arg0='" KQL_SERVICE_NAME "'",
                                 onNameLost, nullptr);
        if (r < 0) {
            std::fprintf(stderr, "kqllog: list: cannot follow the entry tree: %s%s\n", std::strerror(-r),
                         where().c_str());
            return kExitRefused;
        }
    }
    std::map<uint32_t, Properties> events;
    // The reply's serial number goes straight into the state the callback reads. Signals that
    // arrived during this call are queued and are dispatched only in runLoop, when the number is
    // known.
    if (int exit = fetchEvents("list", bus.get(), events, &state.backlogCookie); exit != kExitOk)
        return exit;
    // The map is sorted, so its last key is the highest sequence number held.
    if (!events.empty())
        state.lastSeq = events.rbegin()->first;
    // Started only after the events have been fetched, so a failed call does not open a pager.
    gPager.open(settings);
    for (const Properties *props : selectEvents(settings.select, events))
        printEvent(settings, *props);
    if (!settings.follow)
        return kExitOk;
    // The backlog has to be visible before the loop goes to sleep.
    std::fflush(stdout);
    settings.select.reverse = false;
    // A follow has no end of its own; gStop or a bus failure ends it.
    return runLoop("list", bus.get(), mask, [] { return false; });
}

int cmdShow(Settings &settings)
{
    const Command *c = findCommand("show");
    if (settings.operands.size() != 1)
        return usage(c, "one SEQ expected");
    uint32_t seq = 0;
    std::string problem;
    if (!numberValue(settings.operands[0], "SEQ", seq, problem))
        return usage(c, problem);
    // show prefers the detailed form, but an explicit -o is respected.
    if (!settings.modeGiven)
        settings.mode = Mode::Verbose;
    settings.catalog = true;
    kqlbus::Bus bus;
    if (!connectBus("show", bus))
        return kExitRefused;
    kqlbus::ErrorHolder error;
    kqlbus::Message reply;
    int r = sd_bus_call_method(bus.get(), KQL_SERVICE_NAME, entryPath(seq).c_str(), kProperties, "GetAll",
                               error.get(), reply.out(), "s", KQL_ENTRY_INTERFACE);
    if (r < 0) {
        // Which of these errors comes back for an absent object depends on how the service answers
        // for the entry tree, so all three are read as an event that is not held.
        if (sd_bus_error_has_name(error.get(), SD_BUS_ERROR_UNKNOWN_OBJECT) ||
            sd_bus_error_has_name(error.get(), SD_BUS_ERROR_UNKNOWN_INTERFACE) ||
            sd_bus_error_has_name(error.get(), SD_BUS_ERROR_UNKNOWN_METHOD)) {
            std::fprintf(stderr, "kqllog: show: the log holds no event %u\n", seq);
            return kExitRefused;
        }
        return busFailure("show", r, error.get());
    }
    Properties props;
    if ((r = readProperties(reply.get(), props)) < 0)
        return badReply("show", r);
    // An empty set of properties is treated like an absent object.
    if (props.empty()) {
        std::fprintf(stderr, "kqllog: show: the log holds no event %u\n", seq);
        return kExitRefused;
    }
    gPager.open(settings);
    printEvent(settings, props);
    // The note appears only in the text modes, because an extra line would break the JSON output.
    if (!explain(textOf(props, "MessageID")) && settings.mode != Mode::Json &&
        settings.mode != Mode::JsonPretty)
        std::printf("-- %s holds no explanation of %s\n", escaped(registryName()).c_str(),
                    escaped(textOf(props, "MessageID")).c_str());
    return kExitOk;
}

// ---- stats ----

// The start of the hour that holds t, in the zone shown (which may be offset
// from UTC by part of an hour).
int64_t hourStart(int64_t t)
{
    bool ok = false;
    struct tm broken = brokenTime(t, ok);
    const int64_t offset = ok ? static_cast<int64_t>(broken.tm_gmtoff) : 0;
    // With an offset of 5:30, 10:45 UTC is 16:15 local time; the remainder is 900 seconds, and the
    // hour begins at 10:30 UTC. The second modulo keeps the remainder from being negative for
    // times before the epoch.
    return t - (((t + offset) % 3600) + 3600) % 3600;
}

int cmdStats(Settings &settings)
{
    if (!settings.operands.empty())
        return usage(findCommand("stats"), "no operands expected");
    kqlbus::Bus bus;
    if (!connectBus("stats", bus))
        return kExitRefused;
    std::map<uint32_t, Properties> events;
    if (int exit = fetchEvents("stats", bus.get(), events); exit != kExitOk)
        return exit;
    std::vector<const Properties *> chosen = selectEvents(settings.select, events);
    std::map<std::string, uint64_t> bySeverity, byCategory, byMessage;
    std::map<int64_t, uint64_t> byHour;
    // Start at the opposite extremes, so the first event sets both. They are printed only when at
    // least one event was chosen.
    uint64_t first = UINT64_MAX, last = 0;
    for (const Properties *p : chosen) {
        bySeverity[severityName(numberOf(*p, "Severity"))]++;
        byCategory[categoryName(numberOf(*p, "Category"))]++;
        byMessage[textOf(*p, "MessageID")]++;
        const int64_t t = static_cast<int64_t>(numberOf(*p, "Timestamp"));
        byHour[hourStart(t)]++;
        first = std::min<uint64_t>(first, numberOf(*p, "SeqNumber"));
        last = std::max<uint64_t>(last, numberOf(*p, "SeqNumber"));
    }
    // Message IDs by count, most first.
    std::vector<std::pair<std::string, uint64_t>> messages(byMessage.begin(), byMessage.end());
    // A stable sort leaves IDs with equal counts in the alphabetical order they had in the map.
    std::stable_sort(messages.begin(), messages.end(),
                     [](const auto &a, const auto &b) { return a.second > b.second; });
    // Every hour between the first and the last, so that gaps show; over a
    // long span only the hours that hold events.
    std::vector<std::pair<int64_t, uint64_t>> hours;
    if (!byHour.empty()) {
        const int64_t begin = byHour.begin()->first, end = byHour.rbegin()->first;
        // Up to a week of 168 hours is filled with empty rows, which makes 169 rows at most.
        // Beyond that a few scattered events would produce a very long chart.
        if ((end - begin) / 3600 <= 168) {
            for (int64_t h = begin; h <= end; h += 3600) {
                auto it = byHour.find(h);
                hours.emplace_back(h, it == byHour.end() ? 0 : it->second);
            }
        } else {
            hours.assign(byHour.begin(), byHour.end());
        }
    }
    gPager.open(settings);
    if (settings.mode == Mode::Json || settings.mode == Mode::JsonPretty) {
        nlohmann::ordered_json out;
        // The JSON form has the same keys when nothing was selected, with a count of 0 and empty
        // collections.
        out["Events"] = chosen.size();
        out["BySeverity"] = bySeverity;
        out["ByCategory"] = byCategory;
        nlohmann::ordered_json ids = nlohmann::ordered_json::object();
        for (const auto &[id, n] : messages)
            ids[id] = n;
        out["ByMessageID"] = std::move(ids);
        nlohmann::ordered_json perHour = nlohmann::ordered_json::array();
        for (const auto &[h, n] : hours)
            perHour.push_back({{"Hour", isoTime(h)}, {"Events", n}});
        out["PerHour"] = std::move(perHour);
        std::printf("%s\n", out.dump(settings.mode == Mode::Json ? -1 : 4, ' ', false,
                                     nlohmann::json::error_handler_t::replace)
                                .c_str());
        return kExitOk;
    }
    // Leaves before the sequence range is printed, since first and last still hold their starting
    // values.
    if (chosen.empty()) {
        std::printf("Events\t0\n");
        return kExitOk;
    }
    std::printf("Events\t%zu\t(sequence %" PRIu64 " to %" PRIu64 ")\n", chosen.size(), first, last);
    auto section = [&](const char *title, const std::vector<std::pair<std::string, uint64_t>> &rows) {
        std::printf("\n%s\n", title);
        for (const auto &[name, n] : rows)
            std::printf("  %s\t%" PRIu64 "\n", escaped(name).c_str(), n);
    };
    std::vector<std::pair<std::string, uint64_t>> severities;
    // The map is sorted by name, but the report should run from the most severe down, so the known
    // severities are picked in numeric order and the rest added behind them.
    for (uint64_t s = 1; s <= KQL_SEVERITY_MAX; s++)
        if (auto it = bySeverity.find(severityName(s)); it != bySeverity.end())
            severities.emplace_back(*it);
    for (const auto &[name, n] : bySeverity)
        if (std::none_of(severities.begin(), severities.end(),
                         [&](const auto &row) { return row.first == name; }))
            severities.emplace_back(name, n);
    section("By severity", severities);
    section("By category", {byCategory.begin(), byCategory.end()});
    section("By message ID", messages);
    std::printf("\nEvents per hour\n");
    uint64_t most = 0;
    // The tallest hour sets the scale of the chart.
    for (const auto &[h, n] : hours)
        most = std::max(most, n);
    constexpr uint64_t kBarWidth = 50;
    for (const auto &[h, n] : hours) {
        // Rounded up, so an hour with any event shows at least one mark: with a peak of 200, one
        // event gives (50 + 199) / 200 = 1. The peak itself gets 50, and an empty hour gets none.
        uint64_t width = most == 0 ? 0 : (n * kBarWidth + most - 1) / most;
        const std::string hour =
            settings.mode == Mode::ShortIso ? isoTime(h) : formatTime(h, "%Y-%m-%d %H:%M %Z");
        std::printf("  %s\t%6" PRIu64 " %s\n", hour.c_str(), n,
                    std::string(width, '#').c_str());
    }
    return kExitOk;
}

// ---- submit ----

// The AdditionalData pairs that SubmitKQLog carries for a record built here.
bool recordPairs(const uint8_t *record, std::vector<std::pair<std::string, std::string>> &pairs)
{
    KQLItemIter it;
    KQLItemIterInit(&it, record);
    uint32_t offset = 0;
    // Walks the items of the finished record, which is how the texts are sent in the same form
    // that the record builder gave them.
    while (KQLItemIterNext(&it, &offset)) {
        const uint8_t *value = KQLTlvValue(record + offset);
        const uint16_t length = KQLTlvLength(record + offset);
        const char *text = reinterpret_cast<const char *>(value);
        // Ends at the first NUL or at the item's length, whichever comes first, so an item without
        // a terminator is not read past its end.
        std::string first(text, strnlen(text, length));
        switch (KQLTlvTag(record + offset)) {
        case TLV_TAG_KQL_Message: pairs.emplace_back("Message", first); break;
        case TLV_TAG_KQL_FQDD: pairs.emplace_back("FQDD", first); break;
        case TLV_TAG_KQL_MessageArgs: {
            // Texts one after another, each with its NUL, up to an empty one.
            nlohmann::json list = nlohmann::json::array();
            size_t at = 0;
            // For the bytes "ab", NUL, "c", NUL, NUL the texts start at 0 and 3, and the NUL at 5
            // ends the list, giving ["ab","c"].
            while (at < length && value[at] != '\0') {
                size_t n = strnlen(text + at, length - at);
                list.push_back(std::string(text + at, n));
                at += n + 1;
            }
            pairs.emplace_back("MessageArguments",
                               list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
            break;
        }
        // An unknown item makes the whole record unsendable; dropping it silently would store
        // something other than what was built.
        default: return false;
        }
    }
    return true;
}

struct SubmitWait {
    // The first three fields identify the submitted event among all the announcements; seq is
    // filled in when it turns up.
    std::string messageID;
    uint16_t agent = 0;
    uint64_t timestamp = 0;
    std::optional<uint32_t> seq;
};

int onEventAdded(sd_bus_message *m, void *userdata, sd_bus_error *)
{
    // The first fitting announcement wins and later ones are ignored. An event sent with agent 77
    // is also recognised when it is announced with agent 64.
    auto *wait = static_cast<SubmitWait *>(userdata);
    uint16_t actions = 0, eventID = 0, size = 0, category = 0, agent = 0, severity = 0;
    uint64_t timezone = 0, timestamp = 0;
    uint32_t seq = 0;
    const char *messageID = nullptr;
    // Reads only the front part of the signal, up to the message ID; the items behind it are not
    // needed for the match.
    if (sd_bus_message_read(m, "qqtqquqqts", &actions, &eventID, &timezone, &size, &category, &seq, &agent,
                            &severity, &timestamp, &messageID) < 0)
        return 0;
    // The service keeps the message ID, the agent and the time of the event
    // (the registry may change severity and category).
    if (!wait->seq && messageID != nullptr && wait->messageID == messageID && timestamp == wait->timestamp &&
        (agent == wait->agent || (wait->agent == 77 && agent == 64)))
        wait->seq = seq;
    return 0;
}

int cmdSubmit(Settings &settings)
{
    const Command *c = findCommand("submit");
    if (settings.operands.size() != 1)
        return usage(c, "one MSGID expected");
    const std::string &messageID = settings.operands[0];
    // Each value through the record builder's own check first, so that a
    // refusal names the value and says why.
    struct Check {
        const char *what;
        uint32_t status;
        std::string text;
        size_t limit;
    };
    // All the checks are made while the table is built, and the loop below reports the first
    // failure in table order. An --fqdd that was not given counts as valid.
    const Check checks[] = {
        {"--agent", KQLOGSUPTValidateAgentID(settings.agent), "", 0},
        {"--severity", KQLOGSUPTValidateSeverity(settings.severity), "", 0},
        {"--category", KQLOGSUPTValidateCategory(settings.category), "", 0},
        {"MSGID", KQLOGSUPTValidateMessageID(messageID.c_str()), messageID, KQL_MAX_MSGID_LEN},
        {"--fqdd", settings.fqdd ? KQLOGSUPTValidateAsciiString(settings.fqdd->c_str()) : KQL_STATUS_SUCCESS,
         settings.fqdd.value_or(""), KQL_MAX_MESSAGE_LEN},
    };
    for (const Check &check : checks) {
        if (check.status == KQL_STATUS_SUCCESS)
            continue;
        std::string why;
        // The numeric options have no text to look into, so the range is spelled out here. The
        // text values go to textRefusal, except for a malformed ID, which gets a description of
        // the right form.
        if (std::string_view(check.what) == "--agent")
            why = "agent " + std::to_string(settings.agent) + " is outside 1 to 77";
        else if (std::string_view(check.what) == "--severity")
            why = "severity " + std::to_string(settings.severity) + " is outside 0 to 3";
        else if (std::string_view(check.what) == "--category")
            why = "category " + std::to_string(settings.category) + " is outside 0 to 6";
        else if (check.status == KQL_STATUS_MSGID_MALFORMED)
            why = "a message ID is 1 to 4 letters and up to 4 digits, such as USR0030";
        else
            why = textRefusal(check.text, check.status, check.limit);
        return refused(std::string("submit: ") + check.what + " refused", check.status, why);
    }
    // Arguments are numbered from 1 in the message, in the order they were given.
    for (size_t i = 0; i < settings.args.size(); i++) {
        uint32_t status = KQLOGSUPTValidateAsciiString(settings.args[i].c_str());
        if (status != KQL_STATUS_SUCCESS)
            return refused("submit: --arg " + std::to_string(i + 1) + " refused", status,
                           textRefusal(settings.args[i], status, KQL_MAX_MESSAGE_LEN));
    }

    // Stays null without --arg, and the record is then built without an item list.
    TLVList *list = nullptr;
    kql::ItemList listHolder;
    if (!settings.args.empty()) {
        std::vector<const char *> pointers;
        for (const auto &a : settings.args)
            pointers.push_back(a.c_str());
        std::vector<uint8_t> buffer(kMsgArgsCapacity);
        // Goes in as the capacity and comes back as the number of bytes used.
        uint32_t size = kMsgArgsCapacity;
        uint32_t status = KQLOGSUPTBuildMsgArgsBuffer(pointers.data(), static_cast<uint32_t>(pointers.size()),
                                                      buffer.data(), &size);
        if (status != KQL_STATUS_SUCCESS)
            return refused("submit: --arg refused", status);
        if ((status = KQLOGSUPTCreateTLVList(&list)) != KQL_STATUS_SUCCESS)
            return refused("submit: item list", status);
        // Handed over at once, so that the error returns below release the list.
        listHolder.reset(list);
        status =
            KQLOGSUPTAddTLVToList(TLV_TAG_KQL_MessageArgs, static_cast<uint16_t>(size), buffer.data(), list);
        if (status != KQL_STATUS_SUCCESS)
            return refused("submit: --arg refused", status);
    }
    std::vector<uint8_t> record(KQL_CLIENT_BUF_SIZE);
    // A view of the start of the same buffer, not a copy: what is built through header is read
    // back through record.
    auto *header = reinterpret_cast<KQLogEventHeader *>(record.data());
    uint32_t status = KQLOGSUPTCreateEvent(
        settings.agent, settings.category, settings.severity, messageID.c_str(),
        settings.message ? settings.message->c_str() : nullptr,
        settings.fqdd ? settings.fqdd->c_str() : nullptr, list, header, KQL_CLIENT_BUF_SIZE);
    if (status != KQL_STATUS_SUCCESS)
        return refused("submit", status);
    std::vector<std::pair<std::string, std::string>> pairs;
    // The bus call carries pairs of texts and not the binary record, so the record is taken apart
    // again.
    if (!recordPairs(record.data(), pairs))
        return refused("submit: an item of the record cannot be sent", KQL_STATUS_FAILURE);

    // A message ID the registry does not hold is stored only as it came: with
    // a severity, a category and a text of its own.
    const bool known = explain(messageID).has_value();
    // Only a warning: the event is sent all the same, because the decision lies with the service
    // and its registry. For an ID given alone, with the default severity and category, the list
    // names just --message.
    if (!known) {
        std::string missing;
        for (auto [lacking, what] : {std::pair{!settings.message.has_value(), "--message"},
                                     std::pair{settings.severity == 0, "a severity above 0"},
                                     std::pair{settings.category == 0, "a category above 0"}})
            if (lacking)
                missing += (missing.empty() ? "" : ", ") + std::string(what);
        if (!missing.empty())
            std::fprintf(stderr,
                         "kqllog: submit: warning: %s is not in %s, and an event the registry does not "
                         "complete is stored only with a text, a severity and a category of its own: "
                         "this one lacks %s\n",
                         escaped(messageID).c_str(), escaped(registryName()).c_str(), missing.c_str());
    }

    ManagerCall call("submit");
    // Connected separately from the call, because the subscription below needs the connection
    // before anything is sent.
    if (call.connect() != kExitOk)
        return kExitRefused;
    // The timestamp is read from the record and not taken anew, since it has to equal the one in
    // the announcement.
    SubmitWait wait{messageID, settings.agent, static_cast<uint64_t>(KQLRecTimestamp(record.data())), {}};
    kqlbus::Slot match;
    if (settings.waitSeconds) {
        // Subscribed before the call, so that the signal cannot come first.
        int r = sd_bus_match_signal(call.bus(), match.out(), nullptr, KQL_MANAGER_PATH, KQL_MANAGER_INTERFACE,
                                    "KQLEntryEventAdded", onEventAdded, &wait);
        if (r < 0) {
            std::fprintf(stderr, "kqllog: submit: cannot subscribe to KQLEntryEventAdded: %s%s\n",
                         std::strerror(-r), where().c_str());
            return kExitRefused;
        }
    }
    kqlbus::Message message;
    char id[KQL_MSGID_FIELD_LEN + 1];
    // The ID goes out as the record stores it; the extra byte in the buffer is for the terminator.
    KQLRecCopyMessageID(record.data(), id);
    int r = sd_bus_message_new_method_call(call.bus(), message.out(), KQL_SERVICE_NAME, KQL_MANAGER_PATH,
                                           KQL_MANAGER_INTERFACE, "SubmitKQLog");
    // Each step runs only if the one before it succeeded, so a single test at the end catches a
    // failure anywhere in the building of the message.
    if (r >= 0)
        r = sd_bus_message_append(message.get(), "qqquqqtsq", static_cast<uint16_t>(kCommandEvent),
                                  KQLRecSize(record.data()), KQLRecCategory(record.data()),
                                  KQLRecSeqNumber(record.data()), KQLRecAgentID(record.data()),
                                  KQLRecSeverity(record.data()), wait.timestamp, id,
                                  static_cast<uint16_t>(KQLRecTlvCount(record.data())));
    if (r >= 0)
        r = sd_bus_message_open_container(message.get(), 'a', "{ss}");
    for (size_t i = 0; r >= 0 && i < pairs.size(); i++)
        r = sd_bus_message_append(message.get(), "{ss}", pairs[i].first.c_str(), pairs[i].second.c_str());
    if (r >= 0)
        r = sd_bus_message_close_container(message.get());
    if (r < 0)
        return badReply("submit", r);
    int32_t replyStatus = -1;
    // The read runs only after a successful send, and either failure has already been printed when
    // this returns.
    if (int exit = call.send(message); exit != kExitOk || (exit = call.read("i", &replyStatus)) != kExitOk)
        return exit;
    // The service answered but did not accept the event, which is different from a failed call.
    if (replyStatus != 0)
        return refused("submit", static_cast<uint32_t>(replyStatus));
    if (!settings.waitSeconds) {
        std::printf("event %s queued\n", escaped(messageID).c_str());
        return kExitOk;
    }

    // Announcements that arrived during the call are already queued in the connection, so nothing
    // is lost by starting to wait only here.
    sigset_t mask = blockStopSignals();
    // The option is limited to 86400 seconds, so the product is far from overflowing.
    const uint64_t deadline = monotonicUsec() + *settings.waitSeconds * 1000000;
    bool timedOut = false;
    while (!wait.seq && !timedOut && gStop == 0) {
        r = sd_bus_process(call.bus(), nullptr);
        if (r < 0) {
            std::fprintf(stderr, "kqllog: submit: %s%s\n", std::strerror(-r), where().c_str());
            return kExitRefused;
        }
        // Sleeps only when nothing was left to process.
        if (r == 0 && !waitBus("submit", call.bus(), &mask, deadline, timedOut))
            return kExitRefused;
    }
    // Also reached when a stop signal ended the wait.
    if (!wait.seq) {
        std::fprintf(stderr,
                     "kqllog: submit: event %s was queued but not stored within %" PRIu64
                     " s: the service dropped it (a message ID neither in its registry nor with a text, "
                     "severity and category of its own, a repeat of the event before it, or a suppressed "
                     "ID; kqlmanager --debug-level 8 logs which)%s\n",
                     escaped(messageID).c_str(), *settings.waitSeconds, where().c_str());
        return kExitRefused;
    }
    // The announcement goes out also for an event that its filter keeps out
    // of the log: the entry object tells.
    kqlbus::ErrorHolder error;
    kqlbus::Message reply;
    // Used only to find out whether the entry object exists; the returned value is not read.
    r = sd_bus_call_method(call.bus(), KQL_SERVICE_NAME, entryPath(*wait.seq).c_str(), kProperties, "Get",
                           error.get(), reply.out(), "ss", KQL_ENTRY_INTERFACE, "SeqNumber");
    if (r < 0) {
        std::fprintf(stderr,
                     "kqllog: submit: event %s was announced as %u but not stored (its event filter "
                     "does not log it)\n",
                     escaped(messageID).c_str(), *wait.seq);
        return kExitRefused;
    }
    // The bare number is the only text on standard output, so a script can use it directly.
    std::printf("%u\n", *wait.seq);
    return kExitOk;
}

std::string currentUser()
{
    // Uses the effective user and not the login name; an account without an entry falls back to
    // the fixed name.
    if (const passwd *pw = getpwuid(geteuid()); pw != nullptr && pw->pw_name != nullptr)
        return pw->pw_name;
    return "root";
}

int cmdComment(Settings &settings)
{
    const Command *c = findCommand("comment");
    if (settings.operands.size() != 2)
        return usage(c, "SEQ and TEXT expected");
    uint32_t seq = 0;
    std::string problem;
    if (!numberValue(settings.operands[0], "SEQ", seq, problem))
        return usage(c, problem);
    const std::string &text = settings.operands[1];
    const std::string user = settings.user ? *settings.user : currentUser();
    // The limits the record builder applies to comments.
    uint32_t status = KQLOGSUPTValidateComment(text.c_str(), KQL_MAX_COMMENT_LEN);
    if (status != KQL_STATUS_SUCCESS)
        return refused("comment: TEXT refused", status, textRefusal(text, status, KQL_MAX_COMMENT_LEN));
    // The user name goes through the same check as the text, with its own limit.
    if ((status = KQLOGSUPTValidateComment(user.c_str(), KQL_MAX_USERINFO_LEN)) != KQL_STATUS_SUCCESS)
        return refused("comment: --user refused", status, textRefusal(user, status, KQL_MAX_USERINFO_LEN));

    time_t now = std::time(nullptr);
    struct tm broken {};
    // Stays empty if the local time cannot be determined, and the array keeps its three places.
    char stamp[64] = "";
    if (localtime_r(&now, &broken) != nullptr)
        std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S%z", &broken);
    // Time, user and text travel as one JSON array, which takes care of quotes and backslashes in
    // the text.
    nlohmann::json value = nlohmann::json::array({stamp, user, text});
    const std::string json = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

    ManagerCall call("comment");
    int32_t replyStatus = -1;
    // The same method as for an event: the command type marks a comment, seq names the event it
    // belongs to, and the other header fields are zero or empty. Of the two ones near the end, the
    // first is the item count field and the second the length of the array that follows, which
    // sd-bus needs before its pairs.
    if (int exit = call.run("SubmitKQLog", false, "qqquqqtsqa{ss}", static_cast<uint16_t>(kCommandComment),
                            uint16_t{0}, uint16_t{0}, seq, uint16_t{0}, uint16_t{0}, uint64_t{0}, "",
                            uint16_t{1}, 1, "Comment", json.c_str());
        exit != kExitOk || (exit = call.read("i", &replyStatus)) != kExitOk)
        return exit;
    if (replyStatus != 0)
        return refused("comment", static_cast<uint32_t>(replyStatus));
    std::printf("comment on event %u queued\n", seq);
    return kExitOk;
}

int cmdExport(Settings &settings)
{
    if (!settings.operands.empty())
        return usage(findCommand("export"), "no operands expected");
    ManagerCall call("export");
    // Points into the reply held by call and is valid until this function returns.
    const char *name = nullptr;
    // The first argument is 1 for the held events only and 0 for a full export. A boolean is
    // passed as an int, as sd-bus expects.
    if (int exit = call.run("ExportKQLog", true, "qb", static_cast<uint16_t>(settings.cacheOnly ? 1 : 0),
                            settings.legacy ? 1 : 0);
        exit != kExitOk || (exit = call.read("s", &name)) != kExitOk)
        return exit;
    // The call itself succeeded, but without a name there is no export to report.
    if (name == nullptr || *name == '\0') {
        std::fprintf(stderr, "kqllog: export: the service named no export file (the export failed)%s\n",
                     where().c_str());
        return kExitRefused;
    }
    std::printf("%s\n", escaped(name).c_str());
    return kExitOk;
}

int cmdSize(Settings &settings)
{
    if (!settings.operands.empty())
        return usage(findCommand("size"), "no operands expected");
    ManagerCall call("size");
    uint32_t size = 0;
    if (int exit = call.run("GetKQLogFileSize", false, nullptr);
        exit != kExitOk || (exit = call.read("u", &size)) != kExitOk)
        return exit;
    std::printf("%u\n", size);
    return kExitOk;
}

int cmdClear(Settings &settings)
{
    if (!settings.operands.empty())
        return usage(findCommand("clear"), "no operands expected");
    ManagerCall call("clear");
    // Starts as a failure, so only a value read from the reply can make it 0.
    int32_t status = -1;
    if (int exit = call.run("ClearKQLog", true, nullptr);
        exit != kExitOk || (exit = call.read("i", &status)) != kExitOk)
        return exit;
    if (status != 0)
        return refused("clear", static_cast<uint32_t>(status));
    std::printf("log cleared\n");
    return kExitOk;
}

int cmdRange(Settings &settings)
{
    if (!settings.operands.empty())
        return usage(findCommand("range"), "no operands expected");
    kqlbus::Bus bus;
    if (!connectBus("range", bus))
        return kExitRefused;
    uint32_t values[2] = {0, 0};
    const char *names[2] = {"StartSeqNum", "EndSeqNum"};
    for (int i = 0; i < 2; i++) {
        // A fresh holder for each round, so that no error from the first property is left over for
        // the second.
        kqlbus::ErrorHolder error;
        int r = sd_bus_get_property_trivial(bus.get(), KQL_SERVICE_NAME, KQL_MANAGER_PATH,
                                            KQL_MANAGER_INTERFACE, names[i], error.get(), 'u', &values[i]);
        if (r < 0)
            return busFailure("range", r, error.get());
    }
    std::printf("StartSeqNum=%u EndSeqNum=%u\n", values[0], values[1]);
    return kExitOk;
}

int cmdAlertMask(Settings &settings)
{
    const Command *c = findCommand("alert-mask");
    if (settings.operands.size() != 3)
        return usage(c, "MSGID CATEGORY SEVERITY expected");
    uint16_t category = 0;
    uint16_t severity = 0;
    std::string problem;
    // Only the width of 16 bits is checked here; whether the values make sense is left to the
    // service.
    if (!numberValue(settings.operands[1], "CATEGORY", category, problem) ||
        !numberValue(settings.operands[2], "SEVERITY", severity, problem))
        return usage(c, problem);
    ManagerCall call("alert-mask");
    int32_t status = -1;
    uint32_t mask = 0;
    if (int exit =
            call.run("GetAlertBitMask", false, "sqq", settings.operands[0].c_str(), category, severity);
        exit != kExitOk || (exit = call.read("iu", &status, &mask)) != kExitOk)
        return exit;
    // The service answers -1 for every lookup that finds nothing.
    if (status == -1) {
        std::string prefix;
        // The leading letters of the ID form the first part of the filter's name: USR0030 with
        // category 5 and severity 3 gives USR_5_3.
        for (char ch : settings.operands[0]) {
            if (!std::isalpha(static_cast<unsigned char>(ch)))
                break;
            prefix += ch;
        }
        return refused("alert-mask", static_cast<uint32_t>(status),
                       "no event filter " + escaped(prefix) + "_" + std::to_string(category) + "_" +
                           std::to_string(severity) + " is set, the message ID has no filter-cache item, or "
                           "it is malformed");
    }
    if (status != 0)
        return refused("alert-mask", static_cast<uint32_t>(status));
    std::printf("0x%08X\n", mask);
    return kExitOk;
}

int cmdJobs(Settings &settings)
{
    if (settings.operands.size() != 1)
        return usage(findCommand("jobs"), "one JOBID expected");
    const std::string &jobID = settings.operands[0];
    ManagerCall call("jobs");
    int32_t status = -1;
    uint32_t count = 0;
    if (int exit = call.run("GetHelvoraKQLFromJobId", false, "s", jobID.c_str());
        exit != kExitOk || (exit = call.read("iu", &status, &count)) != kExitOk)
        return exit;
    // The event database answers "failed" also when it holds no row of the
    // job (or no row at all): that is an empty answer, not a failure.
    if (status == static_cast<int32_t>(KQL_DB_FAILED)) {
        std::fprintf(stderr,
                     "kqllog: jobs: no rows for job %s (the event database holds none, or none yet)\n",
                     escaped(jobID).c_str());
        return kExitOk;
    }
    if (status != 0) {
        const char *meaning = status == static_cast<int32_t>(KQL_DB_BAD_JOB_ID) ? "empty job ID"
                              : status == static_cast<int32_t>(KQL_DB_NO_MEMORY) ? "no memory"
                                                                                 : "event database failure";
        std::fprintf(stderr, "kqllog: jobs: status %" PRId32 " (%s)%s\n", status, meaning, where().c_str());
        return kExitRefused;
    }
    sd_bus_message *reply = call.reply();
    // One row is a timestamp, a sequence number, the job ID, the message ID and the text. The
    // status and the count were read before, and the rows follow in the same reply.
    int r = sd_bus_message_enter_container(reply, 'a', "(ttsss)");
    if (r < 0)
        return badReply("jobs", r);
    uint64_t timestamp = 0;
    uint64_t seq = 0;
    const char *rowJob = nullptr;
    const char *messageID = nullptr;
    const char *message = nullptr;
    gPager.open(settings);
    uint64_t rows = 0;
    // The rows are printed as they are read. The strings belong to the reply, which call keeps
    // alive through the loop.
    while ((r = sd_bus_message_read(reply, "(ttsss)", &timestamp, &seq, &rowJob, &messageID, &message)) > 0) {
        rows++;
        const int64_t t = static_cast<int64_t>(timestamp);
        if (settings.mode == Mode::Json || settings.mode == Mode::JsonPretty) {
            nlohmann::ordered_json row = {{"SeqNumber", seq}, {"Timestamp", timestamp}, {"Time", isoTime(t)},
                                          {"JobID", rowJob},  {"MessageID", messageID},
                                          {"Message", kqltools::unescapeStored(message)}};
            std::printf("%s\n", row.dump(settings.mode == Mode::Json ? -1 : 4, ' ', false,
                                         nlohmann::json::error_handler_t::replace)
                                    .c_str());
        } else {
            std::printf("%s\t%" PRIu64 "\t%s\t%s\t%s\n", modeTime(settings.mode, t).c_str(), seq,
                        escaped(rowJob).c_str(), escaped(messageID).c_str(),
                        escaped(kqltools::unescapeStored(message)).c_str());
        }
    }
    if (r < 0)
        return badReply("jobs", r);
    // Covers a successful status with an empty array.
    if (rows == 0)
        std::fprintf(stderr, "kqllog: jobs: no rows for job %s\n", escaped(jobID).c_str());
    return kExitOk;
}

// ---- watch ----

struct WatchState {
    const Settings *settings;
    // Decides when --count is reached; signals that could not be read are not included.
    uint64_t seen = 0;  // signals printed
};

// An item map a{sv} of texts and text lists.
int readItemMap(sd_bus_message *m, nlohmann::ordered_json &out)
{
    // Walks the map like readProperties, but straight into JSON and with the two types that
    // signals carry here: a text and a list of texts.
    int r = sd_bus_message_enter_container(m, 'a', "{sv}");
    if (r < 0)
        return r;
    out = nlohmann::ordered_json::object();
    while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
        const char *key = nullptr;
        char type = 0;
        const char *contents = nullptr;
        if ((r = sd_bus_message_read_basic(m, 's', &key)) < 0 ||
            (r = sd_bus_message_peek_type(m, &type, &contents)) < 0 ||
            (r = sd_bus_message_enter_container(m, 'v', contents)) < 0)
            return r;
        if (std::strcmp(contents, "s") == 0) {
            const char *s = nullptr;
            if ((r = sd_bus_message_read_basic(m, 's', &s)) < 0)
                return r;
            out[key] = kqltools::unescapeStored(s);
        } else if (std::strcmp(contents, "as") == 0) {
            if ((r = sd_bus_message_enter_container(m, 'a', "s")) < 0)
                return r;
            nlohmann::ordered_json list = nlohmann::ordered_json::array();
            const char *s = nullptr;
            while ((r = sd_bus_message_read_basic(m, 's', &s)) > 0)
                list.push_back(kqltools::unescapeStored(s));
            if (r < 0 || (r = sd_bus_message_exit_container(m)) < 0)
                return r;
            out[key] = std::move(list);
        } else {
            // A value of another type is shown as null, and skipping it keeps the position for the
            // next entry.
            out[key] = nullptr;
            if ((r = sd_bus_message_skip(m, contents)) < 0)
                return r;
        }
        if ((r = sd_bus_message_exit_container(m)) < 0 || (r = sd_bus_message_exit_container(m)) < 0)
            return r;
    }
    if (r < 0)
        return r;
    return sd_bus_message_exit_container(m);
}

// The header fields the event and comment signals share, from size on.
int readSignalHeader(sd_bus_message *m, nlohmann::ordered_json &out)
{
    uint16_t size = 0, category = 0, agent = 0, severity = 0;
    uint32_t seq = 0;
    uint64_t timestamp = 0;
    const char *messageID = nullptr;
    // The event signal has three more fields in front, which the caller must have read already;
    // the comment signal starts here.
    int r =
        sd_bus_message_read(m, "qquqqts", &size, &category, &seq, &agent, &severity, &timestamp, &messageID);
    if (r < 0)
        return r;
    out["SeqNumber"] = seq;
    out["MessageID"] = messageID;
    out["Timestamp"] = timestamp;
    out["Time"] = isoTime(static_cast<int64_t>(timestamp));
    out["Severity"] = severity;
    out["Category"] = category;
    out["AgentID"] = agent;
    nlohmann::ordered_json items;
    // Has to follow the header directly, because the items come next in the message.
    if ((r = readItemMap(m, items)) < 0)
        return r;
    out["Items"] = std::move(items);
    return r;
}

std::string plainText(const nlohmann::ordered_json &value)
{
    // Texts are quoted so that tabs or blanks inside them cannot be mistaken for the separators of
    // the line. Lists repeat this for each element, giving ["a","b"].
    if (value.is_string())
        return kqltools::quoted(value.get<std::string>());
    if (value.is_array()) {
        std::string out = "[";
        for (size_t i = 0; i < value.size(); i++) {
            if (i != 0)
                out += ',';
            out += plainText(value[i]);
        }
        return out + "]";
    }
    return value.dump();
}

int onSignal(sd_bus_message *m, void *userdata, sd_bus_error *)
{
    auto *state = static_cast<WatchState *>(userdata);
    const char *member = sd_bus_message_get_member(m);
    nlohmann::ordered_json signal;
    signal["Signal"] = member != nullptr ? member : "?";
    int r;
    // The three signals differ in how they begin: an event starts with filter actions, event ID
    // and timezone, a comment with the shared header, and an archive signal carries one number.
    // Reading with the wrong layout would fail or mix up the fields.
    if (sd_bus_message_is_signal(m, KQL_MANAGER_INTERFACE, "KQLEntryEventAdded")) {
        uint16_t actions = 0, eventID = 0;
        uint64_t timezone = 0;
        if ((r = sd_bus_message_read(m, "qqt", &actions, &eventID, &timezone)) >= 0) {
            signal["FilterActions"] = actions;
            signal["EventID"] = eventID;
            r = readSignalHeader(m, signal);
        }
    } else if (sd_bus_message_is_signal(m, KQL_MANAGER_INTERFACE, "KQLEntryEventCommentAdded")) {
        r = readSignalHeader(m, signal);
    } else {
        uint32_t archive = 0;
        r = sd_bus_message_read(m, "u", &archive);
        signal["Archive"] = archive;
    }
    // One bad signal is reported and the watch goes on; it does not count towards --count.
    if (r < 0) {
        std::fprintf(stderr, "kqllog: watch: unreadable %s signal: %s\n",
                     escaped(member ? member : "?").c_str(), std::strerror(-r));
        return 0;
    }
    const Settings &settings = *state->settings;
    if (settings.mode == Mode::Json || settings.mode == Mode::JsonPretty) {
        std::printf("%s\n", signal.dump(settings.mode == Mode::Json ? -1 : 4, ' ', false,
                                        nlohmann::json::error_handler_t::replace)
                                .c_str());
    } else {
        // The signal's name, its time in the mode's form, then key=value pairs.
        std::string line = escaped(signal["Signal"].get<std::string>());
        // A comment's announcement carries no time of its own.
        if (signal.contains("Timestamp"))
            line += "\t" + (signal["Timestamp"].get<int64_t>() == 0
                                ? std::string("-")
                                : modeTime(settings.mode, signal["Timestamp"].get<int64_t>()));
        for (const auto &[key, value] : signal.items()) {
            // The name and the time already stand at the front of the line, so their keys are left
            // out.
            if (key == "Signal" || key == "Time" || key == "Timestamp")
                continue;
            // Items are spread into key=value pairs of their own instead of being printed as one
            // nested object.
            if (key == "Items") {
                for (const auto &[k, v] : value.items())
                    line += "\t" + escaped(k) + "=" + plainText(v);
                continue;
            }
            line += "\t" + key + "=" + (value.is_string() ? escaped(value.get<std::string>()) : value.dump());
        }
        std::printf("%s\n", line.c_str());
    }
    // Makes each signal visible immediately, also when another program reads the output.
    std::fflush(stdout);
    state->seen++;
    return 0;
}

int cmdWatch(Settings &settings)
{
    if (!settings.operands.empty())
        return usage(findCommand("watch"), "no operands expected");
    // Done before the connection is opened, so a stop signal during the setup ends the watch at
    // its first wait.
    sigset_t mask = blockStopSignals();
    kqlbus::Bus bus;
    if (!connectBus("watch", bus))
        return kExitRefused;
    WatchState state{&settings};
    // The slots hold the subscriptions and have to live until the loop has ended.
    std::vector<kqlbus::Slot> slots(4);
    const char *members[] = {"KQLEntryEventAdded", "KQLEntryEventCommentAdded", "KQLEventArchiveAdded"};
    for (size_t i = 0; i < 3; i++) {
        int r = sd_bus_match_signal(bus.get(), slots[i].out(), nullptr, KQL_MANAGER_PATH,
                                    KQL_MANAGER_INTERFACE, members[i], onSignal, &state);
        if (r < 0) {
            std::fprintf(stderr, "kqllog: watch: cannot subscribe to %s: %s%s\n", members[i],
                         std::strerror(-r), where().c_str());
            return kExitRefused;
        }
    }
    // Goes to standard error, so standard output holds nothing but signals.
    std::fprintf(stderr, "kqllog: watching the signals of %s on %s\n", KQL_MANAGER_PATH,
                 busAddress().c_str());
    const uint64_t count = settings.count;
    // A count of 0, the default, means no limit.
    return runLoop("watch", bus.get(), mask, [&] { return count != 0 && state.seen >= count; });
}

// ---- Arguments ----

struct RawOption {
    // An option as it was read, before it is known whether the command accepts it. hasValue tells
    // an empty value from a missing one.
    int id;
    std::string value;
    bool hasValue;
};

int parse(int argc, char **argv, Settings &settings, bool &done)
{
    done = false;
    // The options are collected first and interpreted later, because the command that decides
    // which are allowed may stand behind them on the line.
    std::vector<RawOption> raw;
    std::vector<std::string> operands;
    bool help = false;
    bool version = false;
    // "-" first: operands come back in order wherever they stand; ":" next:
    // missing values are reported here.
    static const char kShort[] = "-:o:p:S:U:g:n::rfxh";
    // Keeps getopt_long from printing messages of its own, since the errors are worded here
    // together with the command's synopsis.
    opterr = 0;
    optind = 1;
    int c;
    while ((c = getopt_long(argc, argv, kShort, kLongOptions, nullptr)) != -1) {
        // With "-" at the head of the short options, getopt_long hands over each operand in its
        // place with the code 1.
        if (c == 1) {
            operands.emplace_back(optarg);
            continue;
        }
        if (c == '?') {
            // For an unknown long option optopt is 0, and the word itself is then taken from the
            // argument just passed.
            std::string name = optopt != 0 ? std::string("-") + static_cast<char>(optopt) : argv[optind - 1];
            const Command *cmd = operands.empty() ? nullptr : findCommand(operands[0]);
            return usage(cmd, "unknown option " + name);
        }
        if (c == ':') {
            // Options with a letter are named by it, even if the long form was typed: --output
            // without a value is reported as -o. --msgid has no letter and appears under its long
            // name.
            std::string name = optopt != 0 && optopt < 256 ? std::string("-") + static_cast<char>(optopt)
                                                            : optionName(optopt);
            const Command *cmd = operands.empty() ? nullptr : findCommand(operands[0]);
            return usage(cmd, name + " needs a value");
        }
        if (c == kOptHelp) {
            // Only remembered, so that in "--help stats" the command that follows is still found
            // and gets its own help.
            help = true;
            continue;
        }
        if (c == kOptVersion) {
            version = true;
            continue;
        }
        RawOption o{c, optarg != nullptr ? optarg : "", optarg != nullptr};
        // As journalctl: -n and --wait take a number that stands apart, too.
        if ((c == kOptLines || c == kOptWait) && optarg == nullptr && optind < argc &&
            (isNumber(argv[optind]) || (c == kOptLines && std::strcmp(argv[optind], "all") == 0))) {
            // getopt_long accepts an optional value only when it is attached, so "-n 20" would
            // leave 20 as an operand. Advancing optind consumes the word; anything that is neither
            // a number nor, for -n, "all" is left for the normal parsing.
            o.value = argv[optind++];
            o.hasValue = true;
        }
        raw.push_back(std::move(o));
    }
    // Answered before the command is looked up, so it works with an unknown command as well.
    if (version) {
        kqltools::printVersion("kqllog");
        done = true;
        return kExitOk;
    }
    const Command *cmd = nullptr;
    if (!operands.empty()) {
        cmd = findCommand(operands[0]);
        // The word help is accepted only as long as the table has no command of that name.
        if (cmd == nullptr && operands[0] == "help") {
            printHelp();
            done = true;
            return kExitOk;
        }
        if (cmd == nullptr)
            return usage(nullptr, "unknown command " + operands[0]);
        // The first operand was the command itself; the rest belong to it.
        operands.erase(operands.begin());
    } else if (!help) {
        // Left null when help was asked without a command, which selects the general help.
        cmd = findCommand("list");
    }
    if (help) {
        if (cmd != nullptr)
            printCommandHelp(*cmd);
        else
            printHelp();
        done = true;
        return kExitOk;
    }
    settings.command = cmd->name;
    settings.operands = std::move(operands);

    std::string problem;
    for (const RawOption &o : raw) {
        // Checked for each option before its value is parsed, so the message says that the option
        // does not fit, even when its value is wrong too.
        if (std::find(cmd->options.begin(), cmd->options.end(), o.id) == cmd->options.end())
            return usage(cmd, optionName(o.id) + " does not apply to " + cmd->name);
        const std::string &v = o.value;
        Selection &s = settings.select;
        switch (o.id) {
        case kOptOutput: {
            auto it = std::find_if(std::begin(kModes), std::end(kModes),
                                   [&](const ModeName &m) { return v == m.name; });
            if (it == std::end(kModes))
                return usage(cmd, "unknown output mode " + v +
                                      " (short, short-iso, verbose, json, json-pretty, cat)");
            settings.mode = it->mode;
            settings.modeGiven = true;
            break;
        }
        case kOptPriority:
            if (!parsePriority(v, s))
                return usage(cmd, "--priority " + v +
                                      ": a severity name (critical, warning, informational), a number "
                                      "from 1 to 3, or FROM..TO");
            break;
        case kOptSince:
        case kOptUntil: {
            // Both time options share this case; the id decides at the end which of the two bounds
            // receives the value.
            int64_t t = 0;
            if (!parseTime(v, t))
                return usage(cmd, optionName(o.id) + " " + v +
                                      ": an ISO 8601 time (2026-03-05T14:07:09+01:00), a relative "
                                      "one (-1h, -30m), now, today, yesterday, tomorrow or @SECONDS");
            (o.id == kOptSince ? s.since : s.until) = t;
            break;
        }
        case kOptMsgid: s.msgids.push_back(v); break;
        // Handled after this loop, because --case-sensitive may come later on the line and changes
        // how the pattern is compiled.
        case kOptGrep: break;
        case kOptLines: {
            if (!o.hasValue) {
                s.lines = kDefaultLines;
            } else if (v == "all") {
                // Also cancels a limit given earlier on the line.
                s.lines.reset();
            } else {
                uint64_t n = 0;
                if (!parseNumber(v, std::numeric_limits<uint32_t>::max(), n))
                    return usage(cmd, "--lines " + v + ": a number or all");
                s.lines = n;
            }
            break;
        }
        case kOptReverse: s.reverse = true; break;
        case kOptFollow: settings.follow = true; break;
        case kOptCatalog: settings.catalog = true; break;
        case kOptNoPager: settings.noPager = true; break;
        case kOptUtc: settings.utc = true; break;
        case kOptCaseSensitive: break;
        case kOptFrom:
            if (!numberValue(v, "--from", s.from, problem))
                return usage(cmd, problem);
            break;
        case kOptTo:
            if (!numberValue(v, "--to", s.to, problem))
                return usage(cmd, problem);
            break;
        case kOptAgent:
            if (!numberValue(v, "--agent", settings.agent, problem))
                return usage(cmd, problem);
            break;
        case kOptCategory:
            if (!numberValue(v, "--category", settings.category, problem))
                return usage(cmd, problem);
            break;
        case kOptSeverity: {
            uint64_t n = 0;
            // Names and 1 to 3 are tried first, then any 16-bit number. Values such as 0 or 9 get
            // through here and are judged by the record builder's check in submit.
            if (!parseSeverity(v, n) && !parseNumber(v, std::numeric_limits<uint16_t>::max(), n))
                return usage(cmd, "--severity must be a severity name or a number from 0 to 65535");
            settings.severity = static_cast<uint16_t>(n);
            break;
        }
        case kOptMessage: settings.message = v; break;
        case kOptFqdd: settings.fqdd = v; break;
        case kOptArg: settings.args.push_back(v); break;
        case kOptWait: {
            uint64_t n = kDefaultWaitSeconds;
            // Without a value the default of 10 seconds stays. A wait of 0 is refused.
            if (o.hasValue && (!parseNumber(v, 86400, n) || n == 0))
                return usage(cmd, "--wait " + v + ": a number of seconds from 1 to 86400");
            settings.waitSeconds = n;
            break;
        }
        case kOptUser: settings.user = v; break;
        case kOptCacheOnly: settings.cacheOnly = true; break;
        case kOptLegacy: settings.legacy = true; break;
        case kOptCount:
            if (!numberValue(v, "--count", settings.count, problem))
                return usage(cmd, problem);
            break;
        default: return usage(cmd, "unknown option");
        }
    }
    // The regular expression, with journalctl's choice of case: without an
    // upper-case letter in the pattern, case does not matter.
    for (const RawOption &o : raw) {
        // Each pattern is compiled in turn, so a faulty one is reported even if a later one
        // replaces it; the last one is used.
        if (o.id != kOptGrep)
            continue;
        // "fan" finds "Fan" as well, while "Fan" finds only that spelling.
        bool caseSensitive = std::any_of(o.value.begin(), o.value.end(), [](char ch) {
            return std::isupper(static_cast<unsigned char>(ch));
        });
        // Overrides the choice made from the pattern; when the option is repeated the last one
        // counts.
        for (const RawOption &k : raw) {
            if (k.id != kOptCaseSensitive)
                continue;
            std::string value = lower(k.value);
            if (!k.hasValue || value == "yes" || value == "true" || value == "1")
                caseSensitive = true;
            else if (value == "no" || value == "false" || value == "0")
                caseSensitive = false;
            else
                return usage(cmd, "--case-sensitive takes yes or no");
        }
        // REG_NOSUB because only the fact of a match is needed, not its position.
        int flags = REG_EXTENDED | REG_NOSUB | (caseSensitive ? 0 : REG_ICASE);
        auto compiled = std::make_unique<regex_t>();
        int r = regcomp(compiled.get(), o.value.c_str(), flags);
        if (r != 0) {
            char text[256];
            regerror(r, compiled.get(), text, sizeof text);
            // When the compilation fails only the memory of the struct is released, by the
            // unique_ptr; regfree is meant for a compiled expression.
            return usage(cmd, "--grep " + o.value + ": " + text);
        }
        // regfree releases what regcomp allocated inside the struct and has to come before the
        // delete of the struct itself.
        settings.select.regex = std::shared_ptr<regex_t>(compiled.release(), [](regex_t *re) {
            regfree(re);
            delete re;
        });
    }
    // A follow appends new events at the end, which cannot be combined with newest first.
    if (settings.follow && settings.select.reverse)
        return usage(cmd, "--follow and --reverse do not go together");
    return kExitOk;
}

int run(int argc, char **argv)
{
    Settings settings;
    bool done = false;
    // Colour only when the output is a terminal, decided before any pager.
    const char *term = std::getenv("TERM");
    // A pager would turn standard output into a pipe, and the terminal test would then fail.
    // NO_COLOR counts as soon as it is set, whatever its value; an unset TERM does not prevent
    // colour.
    settings.colour = isatty(STDOUT_FILENO) == 1 && std::getenv("NO_COLOR") == nullptr &&
                      (term == nullptr || std::strcmp(term, "dumb") != 0);
    int status = parse(argc, argv, settings, done);
    // done marks a help or version text that has been printed, so the command is skipped although
    // the status is a success.
    if (status != kExitOk || done)
        return status;
    // Set before the command runs, because the time functions read the global and not the
    // settings.
    gUtc = settings.utc;
    if (settings.mode == Mode::Json || settings.mode == Mode::JsonPretty)
        settings.colour = false;
    // The name was taken from the table by parse, so the lookup cannot fail.
    const Command *cmd = findCommand(settings.command);
    status = cmd->run(settings);
    // Waits here until the operator leaves the pager; the status of the command is kept and not
    // replaced by that of the pager.
    gPager.close();
    return status;
}

}  // namespace

int main(int argc, char **argv)
{
    return kqltools::runTool("kqllog", run, argc, argv, kExitRefused);
}
