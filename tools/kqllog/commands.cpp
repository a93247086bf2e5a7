/*
 * Holds the table that ties each command name to its function, its accepted options and its help
 * texts, and answers the questions asked of it. Lookup by name yields a row; option checks, help
 * and usage errors all work from such a row, so a command is described in one place. The general
 * help walks the whole table, while a command's own help is put together from shared option blocks
 * and the row's details. Usage errors go to stderr and return the usage status, so a command can
 * report and leave in one statement.
 */
#include "tools/kqllog/commands.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string_view>

#include "tools/kqllog/options.hpp"

namespace kqllog {
namespace {

// Must stay above kCommands: both are initialized at run time in the order they are written, and
// the rows of list and stats copy this vector. The options here are described in kSelectHelp, so a
// change to one calls for a change to the other.
const std::vector<int> kSelectOptions = {kOptPriority, kOptSince,   kOptUntil, kOptMsgid,
                                         kOptGrep,     kOptCaseSensitive, kOptLines, kOptReverse,
                                         kOptFrom,     kOptTo,      kOptRoot,  kOptArchives,
                                         kOptAfterCursor};

// Takes the first list by value and extends that copy, so kSelectOptions itself stays as it is for
// the next row.
std::vector<int> joined(std::vector<int> a, const std::vector<int> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Shared by the general help and by the help of the commands that take the selection options, list
// and stats. The literals join into one string, so each line needs its own newline, and the last
// one lets the next block start on a fresh line.
const char kSelectHelp[] =
    "  -p, --priority=PRIO    the events whose syslog priority is PRIO or more severe, or\n"
    "                         in a range FROM..TO: emerg, alert, crit, err, warning,\n"
    "                         notice, info, debug or 0 to 7; or a severity (critical is\n"
    "                         written to syslog as err, warning as warning,\n"
    "                         informational as info)\n"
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
    "      --from=SEQ, --to=SEQ  a sequence range\n"
    "      --after-cursor=CURSOR  only the events after CURSOR (of --show-cursor, or the\n"
    "                         Cursor of JSON output); it holds across a clear\n"
    "  FIELD=VALUE            only events whose FIELD (MessageID, FQDD, Category,\n"
    "                         AgentID, Severity) is VALUE; one field given more than once\n"
    "                         takes any of its values, different fields must all match\n"
    "      --root=DIR         read the store of the data root DIR offline, without the\n"
    "                         service\n"
    "      --archives         with the events of the archives as well\n";

// Printed in the general help and in the help of list. It names short as the default mode, which
// does not hold for show, redfish and catalog; their rows state their own default.
const char kOutputHelp[] =
    "  -o, --output=MODE      short (default), short-iso, verbose, json (one object per\n"
    "                         line), json-pretty, cat (the text only) or redfish (one\n"
    "                         Redfish LogEntry per line)\n"
    "      --service-path=PATH  with -o redfish: the LogService the links name\n"
    "  -x, --catalog          add the message registry's resolution and description\n"
    "      --utc              times in UTC\n"
    "      --no-pager         never pipe into a pager\n";

// The rows are filled by position, in the order of the members of Command. Their order is also the
// order of the general help, and names must be unique, because findCommand stops at the first
// match. A text that does not apply is written as "" and not as null, since the help code reads
// its first character. Non-empty details end in a newline, as they are printed without one being
// added.
const Command kCommands[] = {
    {"list", cmdList,
     joined(kSelectOptions, {kOptOutput, kOptCatalog, kOptUtc, kOptNoPager, kOptFollow, kOptField,
                             kOptShowCursor, kOptCursorFile, kOptServicePath}),
     "[-o MODE] [-p PRIO] [-S TIME] [-U TIME] [--msgid GLOB] [-g REGEX] [-n N] [-r] [-f] [-x] "
     "[FIELD=VALUE...]",
     "show the held events (the command when none is given)",
     "  -f, --follow           show the last 10 (or -n) events, then each new one as it is\n"
     "                         stored, in the same output mode; a line tells when the log\n"
     "                         is cleared\n"
     "  -F, --field=FIELD      the values FIELD takes in the selected events, one a line\n"
     "      --show-cursor      after the events, the cursor of the last one shown\n"
     "      --cursor-file=FILE  only the events after the cursor FILE holds, when it\n"
     "                         holds one; then the cursor of the last one shown into FILE\n"},
    {"show", cmdShow, {kOptOutput, kOptCatalog, kOptUtc, kOptNoPager, kOptServicePath, kOptRoot, kOptArchives},
     "SEQ [-o MODE]",
     "every property of one event, its AdditionalData and the registry's explanation",
     "  -o, --output=MODE      verbose (default) or another mode of list\n"
     "  -x, --catalog          accepted: show always adds the explanation\n"
     "      --root=DIR, --archives  as for list\n"},
    {"stats", cmdStats, joined(kSelectOptions, {kOptOutput, kOptUtc, kOptNoPager}),
     "[selection options of list] [-o json] [FIELD=VALUE...]",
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
    {"redfish", cmdRedfish, {kOptTop, kOptSkip, kOptServicePath, kOptLogService, kOptOutput, kOptNoPager},
     "[--top N] [--skip M] [--service-path PATH] [--log-service] [-o json-pretty]",
     "one page of the entry collection as Redfish serves it, oldest event first",
     "      --top=N            at most N members (default 50)\n"
     "      --skip=M           the page begins after the first M events\n"
     "      --service-path=PATH  the LogService the links name\n"
     "                         (default /redfish/v1/Managers/1/LogServices/KQL)\n"
     "      --log-service      the LogService itself instead of a page\n"
     "  -o, --output=MODE      json (default, one line) or json-pretty\n"},
    {"catalog", cmdCatalog, {kOptRedfish, kOptOutput, kOptNoPager}, "[--redfish [-o json-pretty]]",
     "the message registry: ID, severity, category and text of each message",
     "      --redfish          the registry as a Redfish MessageRegistry document\n"
     "  -o, --output=MODE      with --redfish: json (default, one line) or json-pretty\n"},
};

// "kqllog NAME SYNOPSIS", or without the synopsis when there is none.
std::string commandLine(const Command &c)
{
    // An empty synopsis adds no trailing space: size gives "kqllog size", while comment gives
    // "kqllog comment SEQ TEXT [--user U]".
    return std::string("kqllog ") + c.name + (*c.synopsis != '\0' ? std::string(" ") + c.synopsis : "");
}

}  // namespace

// Compares the full name, with case, so neither an abbreviation nor "List" is found. The result
// points into the static table, so it stays valid and must not be freed; an unknown name gives
// null, which usage accepts.
const Command *findCommand(const std::string &name)
{
    for (const Command &c : kCommands)
        if (name == c.name)
            return &c;
    return nullptr;
}

bool takesOption(const Command &c, int option)
{
    // A linear search is enough for these short lists. An option that is missing from a row counts
    // as not taken by that command, so a new option has to be added to the row as well as parsed.
    return std::find(c.options.begin(), c.options.end(), option) != c.options.end();
}

void printHelp()
{
    std::printf("usage: kqllog [COMMAND] [OPTIONS...]\n\n"
                "A client of the running log service.\n\nCommands:\n");
    // The name is padded to 11 columns. The longest one, alert-mask, has 10 letters, so the
    // summaries line up; a name longer than 11 would push its summary to the right.
    for (const Command &c : kCommands)
        std::printf("  %-11s %s\n", c.name, c.summary);
    std::printf("\nOptions of list (and of stats):\n%s%s", kSelectHelp, kOutputHelp);
    // These lines repeat in short what the row of list says in its details, because the details of
    // the rows are not part of the general help.
    std::printf("  -f, --follow           show the last events, then each new one\n"
                "  -F, --field=FIELD      the values of a field instead of the events\n"
                "      --show-cursor, --cursor-file=FILE  the cursor of the last event shown\n"
                "  -h, --help             this help; kqllog COMMAND --help for a command's\n"
                "      --version          the version\n\n"
                "The service is reached on the system bus, or on DBUS_SYSTEM_BUS_ADDRESS when set.\n"
                "On a terminal the output is coloured by severity and shown through a pager\n"
                "($KQL_PAGER, $PAGER or less).\n"
                "Exit status: 0 done, 1 refused or failed, 2 usage error.\n");
}

void printCommandHelp(const Command &c)
{
    // A copy, because the table's text is a constant and its first letter is about to change. The
    // table keeps summaries in lower case for the command list; here the same text becomes a
    // sentence, so "clear the log" starts as "Clear the log".
    std::string summary = c.summary;
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // a plain char can have.
    summary[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(summary[0])));
    std::printf("usage: %s\n\n%s.\n", commandLine(c).c_str(), summary.c_str());
    // --priority serves as the mark of the whole selection set: it comes into a row through
    // kSelectOptions, so a row that has it has the others too. Giving it to a command on its own
    // would print the full block for that command.
    bool select = takesOption(c, kOptPriority);
    bool output = takesOption(c, kOptOutput);
    if (select || output || *c.details != '\0')
        std::printf("\nOptions:\n");
    if (select)
        std::fputs(kSelectHelp, stdout);
    // The string_view compares the text of the name; comparing the two pointers would not be
    // reliable.
    if (output && std::string_view(c.name) == "list")
        std::fputs(kOutputHelp, stdout);
    // Written with fputs, so a percent sign in a help text is printed as it stands.
    std::fputs(c.details, stdout);
}

// Accepts a null command for errors that belong to none, such as an unknown name, and then points
// to the general help instead of a synopsis. The status is returned and not acted on: the caller
// has to return it to end the command.
int usage(const Command *c, const std::string &problem)
{
    // The temporary string behind c_str() lives until the end of the whole call, so fprintf can
    // still read it.
    std::fprintf(stderr, "kqllog: %s%s\n", c != nullptr ? (std::string(c->name) + ": ").c_str() : "",
                 problem.c_str());
    if (c != nullptr)
        std::fprintf(stderr, "usage: %s\nTry 'kqllog %s --help'.\n", commandLine(*c).c_str(),
                     c->name);
    else
        std::fprintf(stderr, "usage: kqllog [COMMAND] [OPTIONS...]\nTry 'kqllog --help'.\n");
    return kExitUsage;
}

// Looks the command up by its name again, since the settings carry only that. A name that is not
// in the table gives null and so the general usage text.
int usage(const Settings &settings, const std::string &problem)
{
    return usage(findCommand(settings.command), problem);
}

// For commands such as watch that take options alone. The caller must return anything other than
// kExitOk, because the error has already been printed by then.
int expectNoOperands(const Settings &settings)
{
    return settings.operands.empty() ? kExitOk : usage(settings, "no operands expected");
}

}  // namespace kqllog
