/*
 * Turns the command line into Settings in two passes, because the command that decides which
 * options are allowed may stand after them. collect runs getopt and records options and operands,
 * resolveCommand picks the command, and applyOption then stores each option. What depends on
 * several options comes afterwards: the pattern of --grep, the matches, the cursor file and the
 * checks for contradictions. The first step that reports a usage error ends the parse with its
 * status.
 */
#include "tools/kqllog/options.hpp"

#include <getopt.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <iterator>
#include <memory>
#include <vector>

#include "tools/kqllog/commands.hpp"
#include "tools/kqllog/cursor.hpp"
#include "tools/kqllog/matches.hpp"
#include "tools/kqllog/times.hpp"
#include "tools/kqllog/values.hpp"
#include "tools/toolmain.hpp"
#include "tools/toolopts.hpp"

namespace kqllog {
namespace {

// The last column is the id that the apply steps switch on. With optional_argument getopt takes a
// value only when it is attached, as in --lines=5; collect adds the form with a space. The null
// row ends the table for getopt, and the loops over it here must skip that row.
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
    {"root", required_argument, nullptr, kOptRoot},
    {"archives", no_argument, nullptr, kOptArchives},
    {"field", required_argument, nullptr, kOptField},
    {"show-cursor", no_argument, nullptr, kOptShowCursor},
    {"after-cursor", required_argument, nullptr, kOptAfterCursor},
    {"cursor-file", required_argument, nullptr, kOptCursorFile},
    {"top", required_argument, nullptr, kOptTop},
    {"skip", required_argument, nullptr, kOptSkip},
    {"service-path", required_argument, nullptr, kOptServicePath},
    {"log-service", no_argument, nullptr, kOptLogService},
    {"redfish", no_argument, nullptr, kOptRedfish},
    {nullptr, 0, nullptr, 0},
};

struct ModeName {
    const char *name;
    Mode mode;
};
// The message in applyOutput lists these names too and has to follow a change here.
const ModeName kModes[] = {{"short", Mode::Short}, {"short-iso", Mode::ShortIso},
                           {"verbose", Mode::Verbose}, {"json", Mode::Json},
                           {"json-pretty", Mode::JsonPretty}, {"cat", Mode::Cat},
                           {"redfish", Mode::Redfish}};

// What an apply step returns for an option that another step takes.
constexpr int kOtherOption = -1;

// One option as given, before the command is known.
struct RawOption {
    // hasValue tells a bare --lines from "--lines=", as both leave the value empty.
    int id;
    std::string value;
    bool hasValue;
};

// What getopt gave: the options, the operands in order, --help, --version.
struct Arguments {
    // Kept in the order given, so that of two options setting the same field the later one wins.
    std::vector<RawOption> options;
    std::vector<std::string> operands;
    bool help = false;
    bool version = false;
};

// The command named first among the operands, for messages before the
// command is resolved.
const Command *namedCommand(const Arguments &args)
{
    // While collect still runs, a command that stands after the faulty option is not known yet,
    // and the result is null; so it is for a first operand that names no command.
    return args.operands.empty() ? nullptr : findCommand(args.operands[0]);
}

// The long options that begin with `word` (without its "--" and any
// "=VALUE").
std::vector<std::string> longOptionsFor(const std::string &word)
{
    // The word must begin with "--". For "--s=1" the '=' is at 3, which leaves a length of 1 and
    // the name "s".
    const std::string name = word.substr(2, word.find('=') == std::string::npos ? std::string::npos
                                                                               : word.find('=') - 2);
    std::vector<std::string> names;
    // Compares beginnings: "--cat" finds --catalog and --category.
    for (const option &o : kLongOptions)
        if (o.name != nullptr && std::strncmp(o.name, name.c_str(), name.size()) == 0)
            names.push_back(std::string("--") + o.name);
    return names;
}

// An unknown option or one without its value.
int badOption(int c, char **argv, const Arguments &args)
{
    if (c == '?') {
        // getopt leaves optopt at 0 for a long option it cannot resolve, and has then just stepped
        // past the word, so the word itself is shown.
        std::string name = optopt != 0 ? std::string("-") + static_cast<char>(optopt) : argv[optind - 1];
        // getopt accepts a shortened name that fits one option, so an unresolved word with several
        // candidates was ambiguous and one with none is unknown.
        if (optopt == 0 && name.rfind("--", 0) == 0 && longOptionsFor(name).size() > 1) {
            std::string candidates;
            for (const std::string &candidate : longOptionsFor(name))
                candidates += (candidates.empty() ? "" : ", ") + candidate;
            return usage(namedCommand(args), "option " + name + " is ambiguous (" + candidates + ")");
        }
        return usage(namedCommand(args), "unknown option " + name);
    }
    // For a missing value optopt holds the option's id: below 256 it is printed as a letter,
    // otherwise its long name is looked up.
    std::string name =
        optopt != 0 && optopt < 256 ? std::string("-") + static_cast<char>(optopt) : optionName(optopt);
    return usage(namedCommand(args), name + " needs a value");
}

// A word that stands for a number: digits, or 0x and hexadecimal digits,
// however many.
bool numeric(const char *word)
{
    if (word == nullptr || *word == '\0')
        return false;
    // The 0x is stepped over before the test for an empty rest, so "0x" alone is no number. The
    // size is not judged here; parseNumber does that with the limit of the option.
    const char *digits = word;
    bool hex = word[0] == '0' && (word[1] == 'x' || word[1] == 'X');
    if (hex)
        digits += 2;
    if (*digits == '\0')
        return false;
    for (const char *c = digits; *c != '\0'; c++)
        if (!(hex ? std::isxdigit(static_cast<unsigned char>(*c)) : std::isdigit(static_cast<unsigned char>(*c))))
            return false;
    return true;
}

// The value of an option that getopt took from the next word, when that
// word is itself an option ("--user -n 1" would take "-n" as the user):
// only a lone "-" and words that begin "-" and a digit (-1h) pass.
bool swallowsOption(char **argv)
{
    const char *value = optarg;
    const char *word = argv[optind - 1];
    // Comparing the pointers shows whether the value is a word of its own. In "--user=-n" optarg
    // points into the middle of the word, so a value attached on purpose passes.
    return value != nullptr && value == word && value[0] == '-' && value[1] != '\0' &&
           !std::isdigit(static_cast<unsigned char>(value[1]));
}

// Runs getopt over argv; returns the usage status or -1 to go on.
int collect(int argc, char **argv, Arguments &args)
{
    // "-" first: operands come back in order wherever they stand; ":" next:
    // missing values are reported here.
    static const char kShort[] = "-:o:p:S:U:g:n::rfxhF:";
    // getopt's own messages are turned off, since badOption words them.
    opterr = 0;
    optind = 1;
    int c;
    while ((c = getopt_long(argc, argv, kShort, kLongOptions, nullptr)) != -1) {
        // The leading '-' of kShort makes getopt return each operand as the value of an option
        // with code 1.
        if (c == 1) {
            args.operands.emplace_back(optarg);
        } else if (c == '?' || c == ':') {
            return badOption(c, argv, args);
        } else if (c == kOptHelp) {
            args.help = true;
        } else if (c == kOptVersion) {
            args.version = true;
        } else if (swallowsOption(argv)) {
            return usage(namedCommand(args), optionName(c) + " needs a value, and " + optarg +
                                                 " is an option: write " + optionName(c) + "=" + optarg +
                                                 " to give a value that begins with '-'");
        } else {
            // The value is copied as text, empty when there is none, and is not judged until the
            // command is known.
            RawOption o{c, optarg != nullptr ? optarg : "", optarg != nullptr};
            // As journalctl: -n and --wait take a number that stands apart, too.
            if ((c == kOptLines || c == kOptWait) && optarg == nullptr && optind < argc &&
                (numeric(argv[optind]) || (c == kOptLines && std::strcmp(argv[optind], "all") == 0))) {
                // Moving optind past the word keeps getopt from returning it again as an operand:
                // "-n 20" takes the 20, whereas "-n Severity=2" leaves the match among the
                // operands.
                o.value = argv[optind++];
                o.hasValue = true;
            }
            args.options.push_back(std::move(o));
        }
    }
    // 0 would be a finished run to the caller, so going on needs a value below every status.
    return -1;
}

// The command to run: the first operand, or list. Help and version end the
// run here (`done`).
int resolveCommand(Arguments &args, const Command *&cmd, bool &done)
{
    // Tested first, so --version works even beside --help or an unknown command.
    if (args.version) {
        kqltools::printVersion("kqllog");
        done = true;
        return kExitOk;
    }
    cmd = nullptr;
    // A match in first place stands for list and stays among the operands, where applyMatches
    // picks it up later.
    if (!args.operands.empty() && isMatch(args.operands[0]) && findCommand(args.operands[0]) == nullptr) {
        cmd = findCommand("list");
    } else if (!args.operands.empty()) {
        cmd = findCommand(args.operands[0]);
        // The word "help" prints the general help when no command of that name is found.
        if (cmd == nullptr && args.operands[0] == "help") {
            printHelp();
            done = true;
            return kExitOk;
        }
        if (cmd == nullptr)
            return usage(nullptr, "unknown command " + args.operands[0]);
        // The command's name is taken out, so that the remaining operands are its own.
        args.operands.erase(args.operands.begin());
    } else if (!args.help) {
        // Not reached with --help, whose cmd then stays null and leads to the general help instead
        // of that of list.
        cmd = findCommand("list");
    }
    if (args.help) {
        if (cmd != nullptr)
            printCommandHelp(*cmd);
        else
            printHelp();
        done = true;
    }
    return kExitOk;
}

int applyOutput(const Command *cmd, const std::string &v, Settings &settings)
{
    // The name must be written in full; "json-p" is refused, although getopt accepts shortened
    // option names.
    auto it = std::find_if(std::begin(kModes), std::end(kModes), [&](const ModeName &m) { return v == m.name; });
    if (it == std::end(kModes))
        return usage(cmd, "unknown output mode " + v + " (short, short-iso, verbose, json, json-pretty, cat, redfish)");
    const std::string name = cmd->name;
    // These two commands are held to the JSON modes, so -o redfish is refused for them here,
    // before the test of the Redfish mode below.
    const bool documents = name == "redfish" || name == "catalog";
    if (documents && it->mode != Mode::Json && it->mode != Mode::JsonPretty)
        return usage(cmd, "-o " + v + ": " + name + " writes json or json-pretty");
    if (it->mode == Mode::Redfish && name != "list" && name != "show")
        return usage(cmd, "-o redfish: only list and show write LogEntry documents");
    settings.mode = it->mode;
    // Notes that a mode was asked for, which the mode alone cannot show when it equals the
    // default.
    settings.modeGiven = true;
    return kExitOk;
}

int applyTime(const Command *cmd, const RawOption &o, Selection &s)
{
    int64_t t = 0;
    std::string problem;
    // parseTime may explain the failure itself; when it leaves the problem empty, the accepted
    // forms are listed instead.
    if (!parseTime(o.value, t, problem))
        return usage(cmd, optionName(o.id) + " " + o.value + ": " +
                              (!problem.empty() ? problem
                                                : "an ISO 8601 time (2026-03-05T14:07:09+01:00), a relative "
                                                  "one (-1h, -30m), now, today, yesterday, tomorrow or "
                                                  "@SECONDS"));
    (o.id == kOptSince ? s.since : s.until) = t;
    (o.id == kOptSince ? s.sinceText : s.untilText) = o.value;
    return kExitOk;
}

int applyLines(const Command *cmd, const RawOption &o, Selection &s)
{
    // A bare -n gives the default count, while "all" removes the limit, including one set by an
    // earlier --lines.
    if (!o.hasValue) {
        s.lines = kDefaultLines;
    } else if (o.value == "all") {
        s.lines.reset();
    } else {
        uint64_t n = 0;
        // parseNumber fails both for words and for numbers that are too large; numeric tells them
        // apart, so 4294967296 is reported as out of range and "abc" is not.
        if (!parseNumber(o.value, std::numeric_limits<uint32_t>::max(), n))
            return usage(cmd, "--lines " + o.value + ": " + (numeric(o.value.c_str()) ? "out of range: " : "") +
                                  "a number from 0 to " + std::to_string(std::numeric_limits<uint32_t>::max()) +
                                  ", or all");
        s.lines = n;
    }
    return kExitOk;
}

// The options of the selection; kOtherOption for an option of another kind.
int applySelection(const Command *cmd, const RawOption &o, Selection &s)
{
    std::string problem;
    switch (o.id) {
    case kOptPriority:
        if (!parsePriority(o.value, s))
            return usage(cmd, "--priority " + o.value +
                                  ": a syslog priority (emerg, alert, crit, err, warning, notice, info, "
                                  "debug, or 0 to 7), a severity name (critical, warning, informational), "
                                  "or FROM..TO");
        return kExitOk;
    case kOptSince:
    case kOptUntil: return applyTime(cmd, o, s);
    case kOptMsgid: s.msgids.push_back(o.value); return kExitOk;
    // Reported as handled, since kOtherOption would pass them on to applyOther, which refuses what
    // it does not know. compileGrep reads them from the recorded options.
    case kOptGrep:
    case kOptCaseSensitive: return kExitOk;  // compiled once all are known
    case kOptLines: return applyLines(cmd, o, s);
    case kOptReverse: s.reverse = true; return kExitOk;
    // numberValue gets the option's name along with the value, and the problem it leaves is what
    // the usage error prints.
    case kOptFrom: return numberValue(o.value, "--from", s.from, problem) ? kExitOk : usage(cmd, problem);
    case kOptTo: return numberValue(o.value, "--to", s.to, problem) ? kExitOk : usage(cmd, problem);
    default: return kOtherOption;
    }
}

// The options of submit and comment; kOtherOption for another kind.
int applySubmit(const Command *cmd, const RawOption &o, Settings &settings)
{
    std::string problem;
    const std::string &v = o.value;
    switch (o.id) {
    case kOptAgent:
        return numberValue(v, "--agent", settings.agent, problem) ? kExitOk : usage(cmd, problem);
    case kOptCategory:
        return numberValue(v, "--category", settings.category, problem) ? kExitOk : usage(cmd, problem);
    case kOptSeverity: {
        uint64_t n = 0;
        // A name is tried before a number, and the limit of 65535 makes the cast below lossless.
        if (!parseSeverity(v, n) && !parseNumber(v, std::numeric_limits<uint16_t>::max(), n))
            return usage(cmd, "--severity must be a severity name or a number from 0 to 65535");
        settings.severity = static_cast<uint16_t>(n);
        return kExitOk;
    }
    case kOptMessage: settings.message = v; return kExitOk;
    case kOptFqdd: settings.fqdd = v; return kExitOk;
    // --arg may be repeated, and the values keep the order in which they were given.
    case kOptArg: settings.args.push_back(v); return kExitOk;
    case kOptWait: {
        // A bare --wait keeps this default. A given value must lie between one second and one day;
        // 0 is refused because it would leave no time to wait.
        uint64_t n = kDefaultWaitSeconds;
        if (o.hasValue && (!parseNumber(v, 86400, n) || n == 0))
            return usage(cmd, "--wait " + v + ": a number of seconds from 1 to 86400");
        settings.waitSeconds = n;
        return kExitOk;
    }
    case kOptUser: settings.user = v; return kExitOk;
    default: return kOtherOption;
    }
}

// Where the events are read from, the cursor and -F; kOtherOption for
// another kind.
int applyReading(const Command *cmd, const RawOption &o, Settings &settings)
{
    switch (o.id) {
    case kOptRoot:
        // An empty root is reported here as a usage error, before main puts the value into the
        // environment.
        if (o.value.empty())
            return usage(cmd, kqltools::kEmptyRootProblem);
        settings.root = o.value;
        return kExitOk;
    case kOptArchives: settings.archives = true; return kExitOk;
    case kOptField:
        // The same test that matches use, so --field accepts exactly the names that can stand
        // before the '=' of a match.
        if (!knownField(o.value))
            return usage(cmd, "--field " + o.value + ": one of " + kMatchFields);
        settings.field = o.value;
        return kExitOk;
    case kOptShowCursor: settings.showCursor = true; return kExitOk;
    case kOptCursorFile:
        // Refused at once, as applyCursorFile would otherwise try to open a file without a name.
        if (o.value.empty())
            return usage(cmd, "--cursor-file needs a file name");
        settings.cursorFile = o.value;
        return kExitOk;
    case kOptAfterCursor:
        // Parsed while the option is applied, so a malformed cursor ends the run before anything
        // is read from the log.
        settings.select.afterCursor = parseCursor(o.value);
        if (!settings.select.afterCursor)
            return usage(cmd, "--after-cursor " + o.value + ": not a cursor of kqllog (e=COUNTER;s=SEQ;t=TIME;m=MSGID)");
        return kExitOk;
    default: return kOtherOption;
    }
}

// Switches and the options of output, export and watch.
int applyOther(const Command *cmd, const RawOption &o, Settings &settings)
{
    std::string problem;
    switch (o.id) {
    case kOptOutput: return applyOutput(cmd, o.value, settings);
    case kOptFollow: settings.follow = true; return kExitOk;
    case kOptCatalog: settings.catalog = true; return kExitOk;
    case kOptNoPager: settings.noPager = true; return kExitOk;
    case kOptUtc: settings.utc = true; return kExitOk;
    case kOptCacheOnly: settings.cacheOnly = true; return kExitOk;
    case kOptLegacy: settings.legacy = true; return kExitOk;
    case kOptCount:
        return numberValue(o.value, "--count", settings.count, problem) ? kExitOk : usage(cmd, problem);
    case kOptTop:
        return numberValue(o.value, "--top", settings.top, problem) ? kExitOk : usage(cmd, problem);
    case kOptSkip:
        return numberValue(o.value, "--skip", settings.skip, problem) ? kExitOk : usage(cmd, problem);
    case kOptServicePath: settings.servicePath = o.value; return kExitOk;
    case kOptLogService: settings.logService = true; return kExitOk;
    case kOptRedfish: settings.redfish = true; return kExitOk;
    // The last step of the chain answers with a usage error instead of kOtherOption, so
    // applyOption ends with a real status for an id that no step knows.
    default: return usage(cmd, "unknown option");
    }
}

int applyOption(const Command *cmd, const RawOption &o, Settings &settings)
{
    // The command must be resolved by now. Options it does not take are refused before their
    // values are looked at, so the steps below need not ask which command is running.
    if (!takesOption(*cmd, o.id))
        return usage(cmd, optionName(o.id) + " does not apply to " + cmd->name);
    // Each step either handles the option or returns kOtherOption to pass it on. As this value
    // differs from the statuses, a usage error from one step stops the chain.
    int status = applySelection(cmd, o, settings.select);
    if (status == kOtherOption)
        status = applySubmit(cmd, o, settings);
    if (status == kOtherOption)
        status = applyReading(cmd, o, settings);
    if (status == kOtherOption)
        status = applyOther(cmd, o, settings);
    return status;
}

// The operands of list and stats: matches FIELD=VALUE.
int applyMatches(const Command *cmd, Settings &settings)
{
    // Taking --priority marks a command that selects events. For the others the operands mean
    // something else and stay as they are.
    if (!takesOption(*cmd, kOptPriority))
        return kExitOk;
    for (const std::string &operand : settings.operands) {
        std::string problem;
        if (!addMatch(operand, settings.select, problem))
            return usage(cmd, problem);
    }
    // They now live in select.matches, and leaving them here would hand them to the command a
    // second time.
    settings.operands.clear();
    return kExitOk;
}

// The cursor that --cursor-file names, when the file holds one.
int applyCursorFile(const Command *cmd, Settings &settings)
{
    if (!settings.cursorFile)
        return kExitOk;
    // Tested after all options were applied, so the order of the two on the command line does not
    // matter.
    if (settings.select.afterCursor)
        return usage(cmd, "--after-cursor and --cursor-file do not go together");
    std::optional<std::string> text;
    std::string problem;
    // Text that is no cursor is a usage error, whereas a missing or empty file is not: text then
    // stays unset, and the events are selected as if no cursor had been given.
    if (!readCursorFile(*settings.cursorFile, text, problem))
        return usage(cmd, "--cursor-file " + *settings.cursorFile + ": " + problem);
    // readCursorFile has already parsed this text once, so the result holds a cursor.
    if (text)
        settings.select.afterCursor = parseCursor(*text);
    return kExitOk;
}

// Whether the pattern is matched with case: journalctl's choice (only with
// an upper-case letter in it) unless --case-sensitive says.
int caseSensitivity(const Command *cmd, const std::vector<RawOption> &options, const std::string &pattern,
                    bool &caseSensitive)
{
    // By default "disk" also finds "Disk", while "Disk" finds just itself. The cast matters
    // because isupper is not defined for the negative values a plain char can have.
    caseSensitive = std::any_of(pattern.begin(), pattern.end(),
                                [](char ch) { return std::isupper(static_cast<unsigned char>(ch)); });
    // The whole list is searched, so --case-sensitive may stand before or after --grep, and the
    // last one given decides.
    for (const RawOption &k : options) {
        if (k.id != kOptCaseSensitive)
            continue;
        std::string value = lower(k.value);
        // Without a value the option means yes.
        if (!k.hasValue || value == "yes" || value == "true" || value == "1")
            caseSensitive = true;
        else if (value == "no" || value == "false" || value == "0")
            caseSensitive = false;
        else
            return usage(cmd, "--case-sensitive takes yes or no");
    }
    return kExitOk;
}

// The regular expression of --grep.
int compileGrep(const Command *cmd, const std::vector<RawOption> &options, Selection &s)
{
    // Of several --grep options the last pattern replaces the earlier ones, but each must compile,
    // and an error in one ends the parse.
    for (const RawOption &o : options) {
        if (o.id != kOptGrep)
            continue;
        bool caseSensitive = false;
        if (int status = caseSensitivity(cmd, options, o.value, caseSensitive); status != kExitOk)
            return status;
        // The extended syntax is used, and REG_NOSUB leaves out the positions of a match, as only
        // a yes or no is asked for.
        int flags = REG_EXTENDED | REG_NOSUB | (caseSensitive ? 0 : REG_ICASE);
        // Until the pattern is compiled, the unique_ptr owns the bare structure, so a failed
        // regcomp frees that memory without calling regfree.
        auto compiled = std::make_unique<regex_t>();
        int r = regcomp(compiled.get(), o.value.c_str(), flags);
        if (r != 0) {
            char text[256];
            regerror(r, compiled.get(), text, sizeof text);
            return usage(cmd, "--grep " + o.value + ": " + text);
        }
        // Selections are copied, as in onEntryAdded for each new event; the copies share one
        // compiled pattern, and the last of them frees it, first what regcomp allocated and then
        // the structure.
        s.regex = std::shared_ptr<regex_t>(compiled.release(), [](regex_t *re) {
            regfree(re);
            delete re;
        });
    }
    return kExitOk;
}

// Options that contradict each other.
int checkTogether(const Command *cmd, const Settings &settings)
{
    const Selection &s = settings.select;
    if (settings.follow && s.reverse)
        return usage(cmd, "--follow and --reverse do not go together");
    // Equal times are allowed, as they still leave one second in which events can lie.
    if (s.since && s.until && *s.since > *s.until)
        return usage(cmd, "--since " + s.sinceText + " is after --until " + s.untilText + ": no event lies between");
    // The end is compared with the clock at the time of parsing; an --until equal to the present
    // second is accepted.
    if (settings.follow && s.until && *s.until < static_cast<int64_t>(std::time(nullptr)))
        return usage(cmd, "--follow with --until " + s.untilText +
                              ", which has passed: no new event could be shown");
    if (settings.follow && settings.root)
        return usage(cmd, "--follow needs the running service; --root reads the store as it is now");
    if (settings.follow && settings.field)
        return usage(cmd, "--field and --follow do not go together");
    return kExitOk;
}

}  // namespace

std::string optionName(int id)
{
    // Goes by the id, so a message shows the long name even when the option was given by its
    // letter. An id without a row gives "?".
    for (const option &o : kLongOptions)
        if (o.name != nullptr && o.val == id)
            return std::string("--") + o.name;
    return "?";
}

int parse(int argc, char **argv, Settings &settings, bool &done)
{
    done = false;
    Arguments args;
    // Only -1 lets the parse go on; a status of 0 or more is returned as it is.
    if (int status = collect(argc, argv, args); status >= 0)
        return status;
    const Command *cmd = nullptr;
    // After help or version `done` is set and the status is kExitOk, so both must be tested; cmd
    // may still be null in that case.
    if (int status = resolveCommand(args, cmd, done); status != kExitOk || done)
        return status;
    settings.command = cmd->name;
    // Moved before the options are applied. args.options stays whole, because compileGrep goes
    // through it again below.
    settings.operands = std::move(args.operands);
    for (const RawOption &o : args.options)
        if (int status = applyOption(cmd, o, settings); status != kExitOk)
            return status;
    if (int status = compileGrep(cmd, args.options, settings.select); status != kExitOk)
        return status;
    if (int status = applyMatches(cmd, settings); status != kExitOk)
        return status;
    // Must follow applyOption, which fills in both cursor options, so that the two can be checked
    // against each other.
    if (int status = applyCursorFile(cmd, settings); status != kExitOk)
        return status;
    // Comes last, when the times and switches it compares have their final values.
    return checkTogether(cmd, settings);
}

}  // namespace kqllog
