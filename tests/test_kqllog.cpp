// kqllog against the real daemon on a private system-type bus: its output
// modes, selections, follow, terminal behaviour, submit --wait, stats, and
// its errors and usage.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <systemd/sd-bus.h>
#include <zlib.h>

#include <nlohmann/json.hpp>

#include "records/kqlogrecord.h"
#include "store/kqlfiles.h"
#include "tests/support/private_bus.hpp"
#include "tests/support/test_root.hpp"

namespace {

using namespace std::chrono_literals;

// Runs the built kqllog binary as a child process and checks its exit status, its output and its
// error text. kqllog() collects both streams in temporary files and onTerminal() reads a
// pseudo-terminal instead; both fork, start the tool with execTool and end in waitExit. The
// KqlLogTool fixture gives each test its own bus, data root and daemon, so sequence numbers start
// at 1 and the order of the submit calls fixes the numbers that later checks expect. What the
// daemon or a long-running child does in the background is polled for with eventually. The error,
// usage and shell tests at the end use no fixture and run without a daemon.
const std::string kKqlLog = std::string(KQL_BINARY_DIR) + "/tools/kqllog";

// A time zone that needs no zone files: "XYZ", three hours east of UTC.
const char kZone[] = "TZ=XYZ-3";

// status keeps -1 when no terminal could be opened, and also becomes -1 when the tool had to be
// killed at the time limit. onTerminal leaves err empty, because it does not capture standard
// error.
struct Result {
    int status = -1;
    std::string out;
    std::string err;
};

// A file that does not exist reads as an empty string. The polling checks rely on that, as they
// may look at an output file before the child has written to it.
std::string readText(const std::string &path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Only for a freshly forked child: it changes the environment of the calling process and does not
// return, ending either in execv or in _exit.
void execTool(const std::vector<std::string> &args, const std::vector<std::string> &env)
{
    // putenv keeps the pointer and makes no copy, so the strings must stay alive until execv. They
    // do, since env belongs to the caller's frame in the child. Entries are set in order, so a
    // later one replaces an earlier one of the same name.
    for (const std::string &e : env)
        putenv(const_cast<char *>(e.c_str()));
    // A cross build starts the tool through the emulator.
    std::vector<std::string> words{kKqlLog};
    // The tool's arguments go in before targetCommand sees the words, so that it works on the
    // complete command line.
    words.insert(words.end(), args.begin(), args.end());
    words = kqltest::targetCommand(words);
    std::vector<char *> argv;
    for (const std::string &w : words)
        argv.push_back(const_cast<char *>(w.c_str()));
    // execv finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    // execv does no PATH search, so the first word has to be a path.
    execv(argv[0], argv.data());
    // Reached only when execv failed. _exit skips the exit handlers and the stdio buffers copied
    // from the test process, which exit would run and flush a second time. 127 is the shell's
    // status for a command that cannot be started.
    _exit(127);
}

// Returns the exit code, or 128 plus the signal number as a shell does (SIGTERM, 15, gives 143),
// or -1 when the time ran out. Polling with WNOHANG instead of blocking keeps a hanging tool from
// hanging the whole test run.
int waitExit(pid_t pid, std::chrono::milliseconds timeout = 60s)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            // SIGKILL cannot be caught, so the blocking waitpid that follows returns soon; it also
            // reaps the child, which would otherwise stay behind as a zombie.
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(5ms);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs kqllog with standard output and standard error kept apart.
Result kqllog(const std::vector<std::string> &args, std::vector<std::string> env = {})
{
    env.insert(env.begin(), kZone);  // a zone of the caller's own comes later and wins
    char outPath[] = "/tmp/kqllog.out.XXXXXX";
    char errPath[] = "/tmp/kqllog.err.XXXXXX";
    int out = mkstemp(outPath);
    int err = mkstemp(errPath);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        int null = open("/dev/null", O_RDONLY);
        dup2(null, STDIN_FILENO);
        execTool(args, env);
    }
    close(out);
    close(err);
    Result r;
    r.status = waitExit(pid);
    r.out = readText(outPath);
    r.err = readText(errPath);
    unlink(outPath);
    unlink(errPath);
    return r;
}

// Runs kqllog with a terminal as its standard output; returns what the
// terminal showed.
Result onTerminal(const std::vector<std::string> &args, std::vector<std::string> env = {})
{
    env.push_back(kZone);
    env.push_back("TERM=xterm");
    int master = -1, slave = -1;
    Result r;
    // Without a pseudo-terminal the result keeps status -1, which a caller's check for 0 reports.
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
        return r;
    pid_t pid = fork();
    if (pid == 0) {
        close(master);
        // A session of its own detaches the child from the terminal the tests were started on.
        setsid();
        // Only standard output is the terminal. Standard error stays that of the test process, and
        // standard input is /dev/null.
        dup2(slave, STDOUT_FILENO);
        int null = open("/dev/null", O_RDWR);
        dup2(null, STDIN_FILENO);
        execTool(args, env);
    }
    // While the parent held this end open, the master would not report the end of output after the
    // child had gone.
    close(slave);
    char buffer[4096];
    for (;;) {
        pollfd p{master, POLLIN, 0};
        // Gives up after 20 seconds without new output; the time starts afresh with each piece
        // read.
        if (poll(&p, 1, 20000) <= 0)
            break;
        ssize_t n = read(master, buffer, sizeof buffer);
        // On Linux, reading the master fails with EIO once the last slave descriptor is closed, so
        // an error here is the usual end of output and not a failure.
        if (n <= 0)
            break;
        r.out.append(buffer, static_cast<size_t>(n));
    }
    close(master);
    // The output has been drained by now, so a tool with much to show was not left blocked on a
    // full terminal buffer.
    r.status = waitExit(pid);
    return r;
}

bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// A separator at the end adds no empty part: "a\nb\n" gives two parts. Empty text gives none, so a
// caller must not index the result without knowing that there was output.
std::vector<std::string> split(const std::string &text, char separator)
{
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator))
        parts.push_back(part);
    return parts;
}

// cond is tried at once and then every 20 ms, so it runs at least once and often several times; it
// must be fit for repeating. Some callers let it store its last answer for the failure message.
bool eventually(const std::function<bool()> &cond, std::chrono::milliseconds timeout = 10s)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The sequence numbers of short output, in the order shown.
std::vector<std::string> seqsOf(const std::string &shortOutput)
{
    std::vector<std::string> seqs;
    // Lines with fewer than two tab-separated fields are passed over; in the others the number is
    // the second field, after the time.
    for (const std::string &line : split(shortOutput, '\n'))
        if (auto fields = split(line, '\t'); fields.size() >= 2)
            seqs.push_back(fields[1]);
    return seqs;
}

std::string completions(const std::string &line, std::vector<std::string> env = {});

// A TZ setting of a zone whose local time is now between 11:30 and 12:30.
std::string middayZone()
{
    const time_t now = std::time(nullptr);
    struct tm utc {};
    gmtime_r(&now, &utc);
    // The hours east of UTC that bring the time nearest to noon, -12 to 12.
    const int minutes = 12 * 60 + 30 - (utc.tm_hour * 60 + utc.tm_min);
    const int east = minutes >= 0 ? minutes / 60 : -((59 - minutes) / 60);
    // POSIX counts hours west of UTC.
    return "TZ=NOON" + std::to_string(-east);
}

// The instant of an RFC 3339 or ISO 8601 time with its offset (+HH:MM or
// +HHMM), in seconds since the epoch.
int64_t secondsOf(const std::string &text)
{
    struct tm broken {};
    const char *rest = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &broken);
    if (rest == nullptr || (*rest != '+' && *rest != '-'))
        return -1;
    std::string digits;
    for (const char *p = rest + 1; *p != '\0'; p++)
        if (*p != ':')
            digits += *p;
    if (digits.size() != 4)
        return -1;
    const int64_t offset = (std::stoll(digits.substr(0, 2)) * 3600 + std::stoll(digits.substr(2)) * 60) *
                           (*rest == '-' ? -1 : 1);
    return static_cast<int64_t>(timegm(&broken)) - offset;
}

// The daemon on a private bus, for one test.
class KqlLogTool : public kqltest::KqlTest {
protected:
    // The order matters: the daemon needs the address of a running bus, and the tests need the
    // daemon's name on that bus before they call it. If the name does not appear, the fatal
    // assertion makes googletest skip the test body but still run TearDown.
    void SetUp() override
    {
        kqltest::KqlTest::SetUp();
        bus_ = std::make_unique<kqltest::PrivateBus>();
        log_ = root().path() + "/kqlmanager.log";
        // The data root is the test's temporary directory, so nothing is carried over from one
        // test to the next. The debug log goes there too, and submit prints it when a submission
        // fails.
        daemon_ = std::make_unique<kqltest::ChildProcess>(
            std::vector<std::string> {kqltest::kqlmanagerPath()},
            std::vector<std::string> {"KQL_ROOT=" + root().path(), "KQL_DEBUG_LEVEL=8",
                                      "KQL_DEBUG_LOG=" + log_, "DBUS_SYSTEM_BUS_ADDRESS=" + bus_->address()});
        ASSERT_TRUE(bus_->waitForName("com.zarvane.tamrel.kqlmanager"));
    }
    void TearDown() override
    {
        // daemon_ is still null when SetUp stopped early. Otherwise every test also checks that
        // the daemon ends with status 0 on SIGTERM, within 30 seconds.
        if (daemon_) {
            daemon_->signal(SIGTERM);
            EXPECT_EQ(daemon_->wait(30s), 0);
        }
        // The daemon goes before the bus it is connected to, and both go before the base class
        // tears down.
        daemon_.reset();
        bus_.reset();
        kqltest::KqlTest::TearDown();
    }

    // Submits and waits until stored; returns the sequence number.
    std::string submit(const std::vector<std::string> &args)
    {
        std::vector<std::string> all = {"submit"};
        all.insert(all.end(), args.begin(), args.end());
        all.push_back("--wait=10");
        Result r = kqllog(all);
        // EXPECT and not ASSERT, since the ASSERT macros can only be used in functions returning
        // void. After a failure the test goes on with whatever was printed.
        EXPECT_EQ(r.status, 0) << r.out << r.err << readText(log_);
        // Without a newline find gives npos and substr takes the whole text, so empty output
        // returns an empty string, which then fails the comparison with the expected number.
        return r.out.substr(0, r.out.find('\n'));
    }

    // Declared before daemon_, so that destruction in reverse order would also end the daemon
    // first.
    std::unique_ptr<kqltest::PrivateBus> bus_;
    std::unique_ptr<kqltest::ChildProcess> daemon_;
    std::string log_;
};

}  // namespace

TEST_F(KqlLogTool, SubmitListShowCommentWatchAndExportThroughTheDaemon)
{
    const std::string watchOut = root().path() + "/watch.out";
    kqltest::ChildProcess watch({kKqlLog, "watch", "--count", "2"}, {kZone}, watchOut);
    ASSERT_TRUE(eventually([&] { return contains(readText(watchOut), "watching"); }));

    EXPECT_EQ(submit({"TST001", "--arg", "fan 2", "--fqdd", "Fan.Embedded.2"}), "1");
    // Severity and category come from the registry, as does the text; the
    // fields are tab-separated, the time in the zone of the caller.
    Result r = kqllog({"list"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> fields = split(r.out.substr(0, r.out.find('\n')), '\t');
    ASSERT_EQ(fields.size(), 6u) << r.out;
    EXPECT_TRUE(std::regex_match(fields[0], std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d XYZ)")))
        << fields[0];
    EXPECT_EQ(std::vector<std::string>(fields.begin() + 1, fields.end()),
              (std::vector<std::string>{"1", "Informational", "Audit", "TST001", "Test event: fan 2"}));

    r = kqllog({"show", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char *line :
         {"    SeqNumber=1\n", "    MessageID=TST001\n", "    Severity=3 (Informational)\n",
          "    AgentID=4\n", "    AdditionalData.EvtSeqNum=1\n", "    AdditionalData.FQDD=Fan.Embedded.2\n",
          "    AdditionalData.Message=Test event: fan 2\n",
          "    AdditionalData.MessageArguments=[\"fan 2\"]\n", "    -- Resolution: "})
        EXPECT_TRUE(contains(r.out, line)) << line << " in\n" << r.out;
    // -x, which explains in list, is taken by show too (which always explains).
    Result explained = kqllog({"show", "-x", "1"});
    EXPECT_EQ(explained.status, 0) << explained.err;
    EXPECT_EQ(explained.out, r.out);

    r = kqllog({"comment", "1", "replaced the fan", "--user", "admin"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(eventually([&] {
        r = kqllog({"show", "1"});
        return contains(r.out, "\"admin\",\"replaced the fan\"]");
    })) << r.out;

    // The watcher saw the event and the comment, then stopped by itself.
    EXPECT_EQ(watch.wait(20s), 0);
    const std::string seen = readText(watchOut);
    EXPECT_TRUE(contains(seen, "KQLEntryEventAdded\t") && contains(seen, "\tSeqNumber=1\tMessageID=TST001\t"))
        << seen;
    EXPECT_TRUE(contains(seen, "KQLEntryEventCommentAdded\t-\tSeqNumber=1")) << seen;

    r = kqllog({"range"});
    EXPECT_EQ(r.out, "StartSeqNum=1 EndSeqNum=1\n");
    // An empty selection says so in the text modes, and is nothing in JSON.
    r = kqllog({"list", "--from", "2"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "-- No entries --\n");
    r = kqllog({"list", "--from", "2", "-o", "json"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");

    r = kqllog({"export", "--cache-only"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string exported = r.out.substr(0, r.out.find('\n'));
    EXPECT_EQ(r.out, exported + "\n");
    EXPECT_TRUE(kqltest::fileExists(exported)) << exported;
    EXPECT_TRUE(contains(readText(exported), "replaced the fan"));
    // The export logs a notice of its own.
    EXPECT_TRUE(eventually([&] { return kqllog({"range"}).out == "StartSeqNum=1 EndSeqNum=2\n"; }));

    // Refusals by the service carry its status and exit 1.
    r = kqllog({"comment", "99", "no such event"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "status 11264")) << r.err;
    r = kqllog({"show", "99"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "no event 99")) << r.err;
    // Without an event filter the lookup finds nothing: the answer says what is missing.
    r = kqllog({"alert-mask", "TST001", "4", "3"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "status -1 (no event filter TST_4_3 is set")) << r.err;

    // A job without rows is an empty answer, not a failure.
    r = kqllog({"jobs", "JID_123456789012"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(contains(r.err, "no rows for job JID_123456789012")) << r.err;

    r = kqllog({"clear"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(kqllog({"range"}).out, "StartSeqNum=0 EndSeqNum=0\n");
}

// Every mode shows the same event with its own time format, the zone
// included, and the stored escaping undone.
TEST_F(KqlLogTool, OutputModesShowOneEventInTheirOwnFormat)
{
    // The argument holds the five characters that XML escapes, so any mode that left the stored
    // escaping in place would show it.
    ASSERT_EQ(submit({"TST001", "--arg", "a&b<c>\"'", "--fqdd", "Fan.Embedded.2"}), "1");
    struct Case {
        std::vector<std::string> args;
        std::string pattern;  // the whole output, as a regular expression
    };
    const std::string date = R"(\d{4}-\d\d-\d\d)";
    const std::string clock = R"(\d\d:\d\d:\d\d)";
    const std::string text = "Test event: a&b<c>\"'";
    // POSIX gives the offset in TZ with the sign reversed, so XYZ-3 must appear as +03:00 in the
    // ISO form. The event text holds no character special to a regular expression and can be used
    // in the patterns as it is. As "." does not match a newline, the {12} in the verbose case
    // demands exactly twelve property lines, and the -x case exactly three lines.
    const std::vector<Case> cases = {
        {{"-o", "short"}, date + " " + clock + " XYZ\t1\tInformational\tAudit\tTST001\t" + text + "\n"},
        {{"-o", "short-iso"},
         date + "T" + clock + "\\+03:00\t1\tInformational\tAudit\tTST001\t" + text + "\n"},
        {{"-o", "short", "--utc"},
         date + " " + clock + " UTC\t1\tInformational\tAudit\tTST001\t" + text + "\n"},
        {{"-o", "cat"}, text + "\n"},
        {{"-o", "verbose"},
         "(Mon|Tue|Wed|Thu|Fri|Sat|Sun) " + date + " " + clock + " XYZ \\[1\\]\n(    [A-Za-z.]+=.*\n){12}"},
        {{"-o", "short", "-x"},
         ".*\tTST001\t.*\n-- Resolution: No response action is required\\.\n-- Description: .+\n"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {"list"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.args[1]);
        Result r = kqllog(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(std::regex_match(r.out, std::regex(c.pattern))) << r.out;
    }

    // json: one object a line with every property and every AdditionalData
    // key; json-pretty the same object.
    Result show = kqllog({"show", "1", "-o", "verbose"});
    Result json = kqllog({"list", "-o", "json"});
    ASSERT_EQ(json.status, 0) << json.err;
    // One event must give one line, so a newline inside the object would be noticed here.
    ASSERT_EQ(std::count(json.out.begin(), json.out.end(), '\n'), 1) << json.out;
    nlohmann::json event = nlohmann::json::parse(json.out);
    for (const char *key : {"SeqNumber", "MessageID", "Timestamp", "Severity", "Category", "AgentID", "Size",
                            "TlvCount", "AdditionalData"})
        EXPECT_TRUE(event.contains(key)) << key;
    EXPECT_EQ(event["SeverityName"], "Informational");
    EXPECT_TRUE(
        std::regex_match(event["Time"].get<std::string>(), std::regex(date + "T" + clock + "\\+03:00")));
    EXPECT_EQ(event["AdditionalData"]["Message"], text);
    EXPECT_EQ(event["AdditionalData"]["FQDD"], "Fan.Embedded.2");
    // MessageArguments is a string that contains a JSON array, not an array itself. The double
    // quote of the argument therefore still has its backslash after the outer JSON is parsed.
    EXPECT_EQ(event["AdditionalData"]["MessageArguments"], "[\"a&b<c>\\\"'\"]");
    // Ties the two modes together: a key that appears in the JSON but not in the verbose output
    // fails here.
    for (const auto &[key, value] : event["AdditionalData"].items())
        EXPECT_TRUE(contains(show.out, "AdditionalData." + key + "=")) << key << " missing from\n"
                                                                       << show.out;
    Result pretty = kqllog({"list", "-o", "json-pretty"});
    ASSERT_EQ(pretty.status, 0);
    EXPECT_GT(std::count(pretty.out.begin(), pretty.out.end(), '\n'), 10);
    // The parsed objects are compared, so layout and key order do not matter.
    EXPECT_EQ(nlohmann::json::parse(pretty.out), event);
    Result explained = kqllog({"list", "-o", "json", "-x"});
    EXPECT_EQ(nlohmann::json::parse(explained.out)["Resolution"], "No response action is required.");

    // show's default mode is verbose, with the explanation.
    EXPECT_TRUE(contains(show.out, "    -- Description: ")) << show.out;
    Result watchJson = kqllog({"show", "1", "-o", "json"});
    EXPECT_EQ(nlohmann::json::parse(watchJson.out)["SeqNumber"], 1);

    // kqlstore shows the stored event with kqllog's times: the ISO form in
    // its JSON, the short form (the zone by name) in its text dump.
    const std::string kqlstore = std::string(KQL_BINARY_DIR) + "/tools/kqlstore";
    const std::vector<std::string> storeEnv = {"KQL_ROOT=" + root().path(), kZone};
    std::string stored;
    ASSERT_EQ(kqltest::runCommand({kqlstore, "dump", "--events", "-o", "json"}, stored, storeEnv), 0) << stored;
    // Only the first line of the dump is parsed, as it holds the one stored event. Its time must
    // equal the one kqllog gave for the same event.
    EXPECT_EQ(nlohmann::json::parse(stored.substr(0, stored.find('\n')))["time"], event["Time"]) << stored;
    ASSERT_EQ(kqltest::runCommand({kqlstore, "dump", "--events"}, stored, storeEnv), 0) << stored;
    // The time and the zone name are separated by spaces, so the first tab-separated field holds
    // both.
    const std::string shortTime = split(kqllog({"list"}).out, '\t')[0];
    EXPECT_TRUE(contains(stored, "(" + shortTime + ")")) << shortTime << " not in\n" << stored;
}

TEST_F(KqlLogTool, SelectionsByPriorityTimeMessageIdTextAndCount)
{
    ASSERT_EQ(submit({"PSU0001"}), "1");  // critical by the registry
    ASSERT_EQ(submit({"FAN0002", "--message", "Fan 3 is slow", "--severity", "warning", "--category", "1"}),
              "2");
    ASSERT_EQ(submit({"TST001", "--arg", "fan 2"}), "3");
    ASSERT_EQ(submit({"TST001", "--arg", "disk 1", "--fqdd", "Disk.Bay.1"}), "4");
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> seqs;
    };
    using V = std::vector<std::string>;
    const std::vector<Case> cases = {
        {{}, {"1", "2", "3", "4"}},
        // Priorities as journalctl and a syslog filter take them: the events
        // whose syslog lines have that priority or a more severe one
        // (critical events are written as err, warning as warning,
        // informational as info).
        {{"-p", "critical"}, {"1"}},
        {{"-p", "err"}, {"1"}},
        {{"-p", "3"}, {"1"}},
        {{"-p", "crit"}, {}},
        {{"-p", "1"}, {}},
        {{"-p", "0"}, {}},
        {{"--priority=warning"}, {"1", "2"}},
        {{"-p", "4"}, {"1", "2"}},
        {{"-p", "notice"}, {"1", "2"}},
        {{"-p", "informational"}, {"1", "2", "3", "4"}},
        {{"-p", "debug"}, {"1", "2", "3", "4"}},
        {{"-p", "err..warning"}, {"1", "2"}},
        {{"-p", "6..4"}, {"2", "3", "4"}},
        {{"-p", "..err"}, {"1"}},
        {{"-p", "info.."}, {"3", "4"}},
        // Matches: one field's values are alternatives, fields all apply.
        {{"MessageID=TST001"}, {"3", "4"}},
        {{"MessageID=TST001", "MessageID=PSU0001"}, {"1", "3", "4"}},
        {{"MessageID=TST001", "Severity=Critical"}, {}},
        {{"Severity=2"}, {"2"}},
        {{"Severity=warning", "Severity=critical"}, {"1", "2"}},
        {{"Category=System Health"}, {"1", "2"}},
        {{"Category=4", "AgentID=4"}, {"3", "4"}},
        {{"FQDD=Disk.Bay.1"}, {"4"}},
        {{"MessageID=tst001"}, {}},
        {{"--msgid", "TST*"}, {"3", "4"}},
        {{"--msgid", "psu*", "--msgid", "FAN000?"}, {"1", "2"}},
        {{"-g", "fan"}, {"2", "3"}},
        {{"-g", "Fan"}, {"2"}},
        {{"-g", "fan", "--case-sensitive"}, {"3"}},
        {{"--grep", "^Test event: (disk|cpu)"}, {"4"}},
        {{"-n", "2"}, {"3", "4"}},
        {{"-n2"}, {"3", "4"}},
        {{"--lines=1"}, {"4"}},
        {{"-n", "all"}, {"1", "2", "3", "4"}},
        {{"-r"}, {"4", "3", "2", "1"}},
        {{"-r", "-n", "2"}, {"4", "3"}},
        {{"--from", "2", "--to", "3"}, {"2", "3"}},
        {{"--since", "-1h"}, {"1", "2", "3", "4"}},
        {{"-S", "2000-01-01"}, {"1", "2", "3", "4"}},
        {{"--since", "+1h"}, {}},
        {{"--until", "-1h"}, {}},
        {{"-U", "2000-01-01T00:00:00Z"}, {}},
        {{"--until", "now"}, {"1", "2", "3", "4"}},
        {{"--since", "@4102444800"}, {}},  // 2100-01-01
        {{"-p", "warning", "--msgid", "FAN*", "-g", "slow"}, {"2"}},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {"list"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(testing::PrintToString(c.args));
        Result r = kqllog(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(seqsOf(r.out), c.seqs) << r.out;
    }
    // Today is that of a zone where it is about noon now, so that the
    // events stored a moment ago lie in it whenever the test runs (in a
    // fixed zone, a run just before its midnight would ask the next day).
    const std::vector<std::string> noon = {middayZone()};
    EXPECT_EQ(seqsOf(kqllog({"list", "--since", "today", "--until", "tomorrow"}, noon).out),
              (V{"1", "2", "3", "4"}))
        << noon[0];
    // No command means list, as journalctl shows the log; so does a match.
    EXPECT_EQ(seqsOf(kqllog({"-p", "critical"}).out), V{"1"});
    EXPECT_EQ(seqsOf(kqllog({"MessageID=FAN0002"}).out), V{"2"});
    EXPECT_TRUE(contains(kqllog({"stats", "MessageID=TST001"}).out, "Events\t2\t(sequence 3 to 4)\n"));
    // The completion offers a field's values from the log itself.
    const std::vector<std::string> shell = {
        "PATH=" + std::filesystem::path(kqltest::shellRunnable(kKqlLog, root().path() + "/bin")).parent_path().string() +
            ":/usr/bin:/bin",
        "DBUS_SYSTEM_BUS_ADDRESS=" + bus_->address()};
    EXPECT_EQ(completions("kqllog MessageID=", shell), "FAN0002 PSU0001 TST001");
    EXPECT_EQ(completions("kqllog list -p err MessageID=P", shell), "PSU0001");
    EXPECT_EQ(completions("kqllog stats FQDD=", shell), "Disk.Bay.1");
    // -F: the values a field takes in the selection, each once.
    EXPECT_EQ(kqllog({"-F", "MessageID"}).out, "FAN0002\nPSU0001\nTST001\n");
    EXPECT_EQ(kqllog({"--field=Severity", "-p", "warning"}).out, "1\n2\n");
    EXPECT_EQ(kqllog({"-F", "FQDD"}).out, "Disk.Bay.1\n");

    // stats counts what the selection holds.
    Result stats = kqllog({"stats"});
    ASSERT_EQ(stats.status, 0) << stats.err;
    for (const char *part : {"Events\t4\t(sequence 1 to 4)\n", "By severity\n  Critical\t1\n  Warning\t1\n"
                                                                "  Informational\t2\n",
                             "By category\n", "  System Health\t2\n", "By message ID\n  TST001\t2\n",
                             "Events per hour\n", " XYZ\t", " ####"})
        EXPECT_TRUE(contains(stats.out, part)) << part << " in\n" << stats.out;
    // The hours in the time format of the mode asked for, as list shows them.
    Result statsIso = kqllog({"stats", "-o", "short-iso"});
    EXPECT_TRUE(std::regex_search(statsIso.out, std::regex(R"(\n  \d{4}-\d\d-\d\dT\d\d:00:00\+03:00\t +4 #)")))
        << statsIso.out;
    Result statsJson = kqllog({"stats", "-o", "json", "-p", "warning"});
    ASSERT_EQ(statsJson.status, 0) << statsJson.err;
    nlohmann::json counts = nlohmann::json::parse(statsJson.out);
    EXPECT_EQ(counts["Events"], 2);
    EXPECT_EQ(counts["BySeverity"]["Critical"], 1);
    EXPECT_EQ(counts["ByMessageID"]["FAN0002"], 1);
    uint64_t perHour = 0;
    for (const auto &hour : counts["PerHour"])
        perHour += hour["Events"].get<uint64_t>();
    EXPECT_EQ(perHour, 2u);
}

TEST_F(KqlLogTool, FollowShowsTheLastEventsThenTheNewOnesInTheSameMode)
{
    for (const char *arg : {"one", "two", "three"})
        submit({"TST001", "--arg", arg});
    const std::string out = root().path() + "/follow.out";
    // With three events stored, -n 2 must begin at number 2. The child writes to a file that the
    // checks below read again and again while it runs.
    kqltest::ChildProcess follow({kKqlLog, "list", "-f", "-n", "2", "-o", "json"}, {kZone}, out);
    auto lines = [&] {
        std::vector<nlohmann::json> seen;
        // Lines that do not begin with "{" are ignored, so only event objects are counted.
        for (const std::string &line : split(readText(out), '\n'))
            if (!line.empty() && line[0] == '{')
                seen.push_back(nlohmann::json::parse(line));
        return seen;
    };
    // The new events are submitted only after the two old ones are shown; that way the final list
    // 2, 3, 4, 5 proves that the change from old to new loses and repeats nothing.
    ASSERT_TRUE(eventually([&] { return lines().size() == 2; })) << readText(out);
    submit({"TST001", "--arg", "four"});
    submit({"PSU0001"});
    ASSERT_TRUE(eventually([&] { return lines().size() == 4; })) << readText(out);
    std::vector<uint64_t> seqs;
    for (const auto &event : lines())
        seqs.push_back(event["SeqNumber"].get<uint64_t>());
    EXPECT_EQ(seqs, (std::vector<uint64_t>{2, 3, 4, 5}));
    EXPECT_EQ(lines()[2]["AdditionalData"]["Message"], "Test event: four");
    // After a clear the sequence numbers may begin again; new events still show.
    ASSERT_EQ(kqllog({"clear"}).status, 0);
    submit({"TST001", "--arg", "after the clear"});
    EXPECT_TRUE(eventually([&] {
        const auto seen = lines();
        return !seen.empty() && seen.back()["AdditionalData"]["Message"] == "Test event: after the clear";
    })) << readText(out);
    // Following has no end of its own; a signal stops it, and that counts as success with status
    // 0.
    follow.signal(SIGTERM);
    EXPECT_EQ(follow.wait(10s), 0);

    // A selection applies to what is followed, too.
    submit({"PSU0001"});
    const std::string critical = root().path() + "/critical.out";
    kqltest::ChildProcess onlyCritical({kKqlLog, "list", "--follow", "-p", "critical", "-o", "cat"}, {kZone},
                                       critical);
    ASSERT_TRUE(eventually([&] { return readText(critical).size() > 0; }));
    // This event does not match, and it is stored before the critical one. Once the second line
    // has appeared, a missing "five" therefore means that it was filtered out and not merely late.
    submit({"TST001", "--arg", "five"});
    submit({"CPU0001", "--message", "CPU 1 is too hot", "--severity", "critical", "--category", "1"});
    auto lineCount = [&] {
        const std::string text = readText(critical);
        return std::count(text.begin(), text.end(), '\n');
    };
    ASSERT_TRUE(eventually([&] { return lineCount() >= 2; })) << readText(critical);
    const std::string shown = readText(critical);
    EXPECT_FALSE(contains(shown, "five")) << shown;
    EXPECT_TRUE(contains(shown, "CPU 1 is too hot\n")) << shown;
    // SIGINT, as from Ctrl-C, must end the follower the same way as SIGTERM did above.
    onlyCritical.signal(SIGINT);
    EXPECT_EQ(onlyCritical.wait(10s), 0);
}

// Submits `count` events of about 7 KiB each over the bus, so that the log
// passes the archive's size threshold after some 130 of them.
void floodLargeEvents(const std::string &address, int count)
{
    sd_bus *bus = nullptr;
    ASSERT_GE(sd_bus_new(&bus), 0);
    ASSERT_GE(sd_bus_set_address(bus, address.c_str()), 0);
    ASSERT_GE(sd_bus_set_bus_client(bus, 1), 0);
    ASSERT_GE(sd_bus_start(bus), 0);
    const std::string padding(7000, 'x');
    for (int n = 0; n < count; n++) {
        const std::string raw = "flood " + std::to_string(n) + ";" + padding;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message *reply = nullptr;
        int rc = sd_bus_call_method(bus, "com.zarvane.tamrel.kqlmanager", "/com/zarvane/tamrel/kqlmanager/KQL",
                                    "com.zarvane.tamrel.kqlmanager.KQL", "SubmitKQLog", &error, &reply,
                                    "qqquqqtsqa{ss}", uint16_t{0}, uint16_t{0}, uint16_t{5}, uint32_t{0},
                                    uint16_t{4}, uint16_t{3}, static_cast<uint64_t>(std::time(nullptr)),
                                    "TST001", uint16_t{1}, 1, "RawEventData", raw.c_str());
        EXPECT_GE(rc, 0) << error.message;
        sd_bus_message_unref(reply);
        sd_bus_error_free(&error);
    }
    sd_bus_flush_close_unref(bus);
}

// What inflating a gzip file gives until its end or its first fault; false
// when it fails before its end.
bool inflateGzip(const std::vector<uint8_t> &gz, std::string &out)
{
    z_stream stream {};
    if (inflateInit2(&stream, 31) != Z_OK)
        return false;
    stream.next_in = const_cast<Bytef *>(gz.data());
    stream.avail_in = static_cast<uInt>(gz.size());
    int status = Z_OK;
    while (status == Z_OK) {
        char chunk[16384];
        stream.next_out = reinterpret_cast<Bytef *>(chunk);
        stream.avail_out = sizeof chunk;
        status = inflate(&stream, Z_NO_FLUSH);
        out.append(chunk, sizeof chunk - stream.avail_out);
    }
    inflateEnd(&stream);
    return status == Z_STREAM_END;
}

// The first byte from the middle of an archive on whose flip (by mask) the
// stream breaks before its last event: a flip may instead only change a text
// or a padding's length and fail the check value alone, which costs no event.
// Which one the middle byte is depends on the archive's contents (times,
// numbers), so it is chosen by what the damaged stream decodes to.
size_t flipThatCostsTheLastEvent(const std::vector<uint8_t> &gz, uint8_t mask)
{
    std::string sound;
    if (!inflateGzip(gz, sound))
        return gz.size();
    const size_t at = sound.rfind("Sequence=\"");
    if (at == std::string::npos)
        return gz.size();
    const std::string last = sound.substr(at, sound.find('"', at + 10) + 1 - at);
    for (size_t flip = gz.size() / 2; flip < gz.size(); flip++) {
        std::vector<uint8_t> damaged = gz;
        damaged[flip] ^= mask;
        std::string decoded;
        if (!inflateGzip(damaged, decoded) && decoded.find(last) == std::string::npos)
            return flip;
    }
    return gz.size();
}

// The JSON events of kqllog's output, by sequence number, without what an
// archive does not keep (the record's size and item count, the event
// counter, and with it the cursor).
std::map<uint64_t, nlohmann::json> eventsOf(const std::string &jsonLines, bool asArchived)
{
    std::map<uint64_t, nlohmann::json> events;
    for (const std::string &line : split(jsonLines, '\n')) {
        nlohmann::json event = nlohmann::json::parse(line);
        if (asArchived) {
            for (const char *key : {"Size", "TlvCount", "Cursor"})
                event.erase(key);
            event["AdditionalData"].erase("EvtSeqNum");
        }
        events[event["SeqNumber"].get<uint64_t>()] = event;
    }
    return events;
}

// --archives shows the archived events as they were held; --root reads a
// data root offline by the load's own rules, without the service.
TEST_F(KqlLogTool, RootReadsTheStoreOfflineAndArchivesAddTheArchivedEvents)
{
    // A data root without a store holds no events, and reading it makes
    // nothing in it.
    const std::string empty = root().path() + "/empty-root";
    ASSERT_TRUE(std::filesystem::create_directory(empty));
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"--root", empty, "--archives"}, {"stats", "--root", empty, "--archives"}, {"--root", empty, "-o", "json"}}) {
        Result r = kqllog(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(r.out == "-- No entries --\n" || r.out == "Events\t0\n" || r.out.empty()) << r.out;
    }
    EXPECT_TRUE(std::filesystem::is_empty(empty)) << "reading made files or folders";

    ASSERT_EQ(submit({"TST001", "--arg", "a&b<c>\"' &lt;", "--fqdd", "Fan.Embedded.2"}), "1");
    ASSERT_EQ(submit({"FAN0002", "--message", "Fan 3 is slow", "--severity", "2", "--category", "1"}), "2");
    ASSERT_EQ(kqllog({"comment", "1", "checked a&b", "--user", "admin"}).status, 0);
    ASSERT_TRUE(eventually([&] { return contains(kqllog({"show", "1"}).out, "checked a&b"); }));
    const auto held = eventsOf(kqllog({"list", "-o", "json"}).out, true);

    floodLargeEvents(bus_->address(), 160);
    const std::string history = root().path() + "/mmc1/mas024/history.log";
    ASSERT_TRUE(eventually([&] { return kqltest::fileExists(history); }, 20s));
    // Settled: the archive's own notice is stored, nothing more comes.
    std::string range;
    ASSERT_TRUE(eventually([&] {
        const std::string now = kqllog({"range"}).out;
        const bool same = now == range;
        range = now;
        return same && !contains(kqllog({"list", "-n", "1", "-o", "cat"}).out, "flood");
    }, 20s)) << range;
    EXPECT_EQ(seqsOf(kqllog({"list", "--from", "1", "--to", "2"}).out), std::vector<std::string>{})
        << "archived";

    // Every mode, the selections and stats take the archived events.
    Result archived = kqllog({"list", "--archives", "-o", "json"});
    ASSERT_EQ(archived.status, 0) << archived.err;
    const auto all = eventsOf(archived.out, true);
    for (uint64_t seq : {1, 2})
        EXPECT_EQ(all.at(seq), held.at(seq)) << seq;
    const uint64_t last = all.rbegin()->first;
    EXPECT_EQ(all.size(), last) << "every number from 1 once";
    EXPECT_EQ(seqsOf(kqllog({"list", "--archives", "-p", "warning", "--to", "100"}).out),
              std::vector<std::string>{"2"});
    EXPECT_EQ(seqsOf(kqllog({"--archives", "FQDD=Fan.Embedded.2"}).out), std::vector<std::string>{"1"});
    EXPECT_EQ(kqllog({"--archives", "-o", "cat", "--to", "2"}).out, "Test event: a&b<c>\"' &lt;\nFan 3 is slow\n");
    EXPECT_TRUE(contains(kqllog({"show", "1", "--archives"}).out, "AdditionalData.Comment=")) << "show";
    EXPECT_TRUE(contains(kqllog({"stats", "--archives"}).out,
                         "Events\t" + std::to_string(last) + "\t(sequence 1 to " + std::to_string(last) + ")"));
    const std::string online = kqllog({"list", "--archives"}).out;
    const std::string onlineHeld = kqllog({"list", "-o", "json"}).out;

    // Offline, with the service stopped and no bus: the same events.
    daemon_->signal(SIGTERM);
    ASSERT_EQ(daemon_->wait(30s), 0);
    daemon_.reset();
    const std::vector<std::string> noBus = {"DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + root().path() + "/no-bus"};
    Result offline = kqllog({"--root", root().path(), "--archives"}, noBus);
    EXPECT_EQ(offline.status, 0) << offline.err;
    EXPECT_EQ(offline.out, online);
    EXPECT_EQ(kqllog({"--root", root().path(), "-o", "json"}, noBus).out, onlineHeld);
    EXPECT_EQ(kqllog({"show", "1", "--root", root().path()}, noBus).status, 1) << "archived, not held";
    EXPECT_EQ(kqllog({"show", "1", "--root", root().path(), "--archives"}, noBus).status, 0);
    // A copy of the store alone reads the same held events and gains nothing.
    const std::string copy = root().path() + "/store-only";
    std::filesystem::create_directories(copy + "/flash/data1/KQL");
    std::filesystem::copy(root().path() + "/flash/data1/KQL", copy + "/flash/data1/KQL");
    EXPECT_EQ(kqllog({"--root", copy, "-o", "json"}, noBus).out, onlineHeld);
    EXPECT_EQ(kqllog({"--root", copy, "--archives", "-o", "json"}, noBus).out, onlineHeld);
    EXPECT_FALSE(std::filesystem::exists(copy + "/mmc1")) << "reading made the archive folder";

    // A damaged archive: what is whole is shown, the damage is told.
    const std::string archive = root().path() + "/mmc1/mas024/archive1.xml.gz";
    std::vector<uint8_t> bytes = kqltest::readFile(archive);
    const size_t flip = flipThatCostsTheLastEvent(bytes, 0x55);
    ASSERT_LT(flip, bytes.size()) << "no flip past the middle breaks the stream";
    bytes[flip] ^= 0x55;
    kqltest::writeFile(archive, bytes);
    offline = kqllog({"--root", root().path(), "--archives", "-o", "json"}, noBus);
    EXPECT_EQ(offline.status, 0) << offline.err;
    EXPECT_TRUE(contains(offline.err, "archive1.xml.gz is damaged")) << offline.err;
    const auto kept = eventsOf(offline.out, false);
    EXPECT_LT(kept.size(), all.size());
    for (const auto &[seq, event] : eventsOf(onlineHeld, false))
        EXPECT_EQ(kept.count(seq), 1u) << "held event " << seq << " kept";

    // The store read by the load's rules: a record whose severity is out of
    // range is left out alone, as the restarted service leaves it out.
    const std::string eventLog = root().path() + "/flash/data1/KQL/event.log";
    bytes = kqltest::readFile(eventLog);
    uint32_t offset = KQL_VERSION_WORD_LEN;
    for (int i = 0; i < 3 && offset < bytes.size(); i++)
        offset += KQLRecSize(bytes.data() + offset);
    ASSERT_LT(offset, bytes.size());
    KQLRecSetSeverity(bytes.data() + offset, 9);
    kqltest::writeFile(eventLog, bytes);
    const uint32_t damaged = KQLRecSeqNumber(bytes.data() + offset);
    offline = kqllog({"--root", root().path()}, noBus);
    const std::vector<std::string> offlineSeqs = seqsOf(offline.out);
    EXPECT_EQ(offlineSeqs.size() + 1, eventsOf(onlineHeld, false).size()) << offline.out;
    EXPECT_EQ(std::count(offlineSeqs.begin(), offlineSeqs.end(), std::to_string(damaged)), 0) << damaged;
    daemon_ = std::make_unique<kqltest::ChildProcess>(
        std::vector<std::string> {kqltest::kqlmanagerPath()},
        std::vector<std::string> {"KQL_ROOT=" + root().path(), "KQL_DEBUG_LEVEL=8", "KQL_DEBUG_LOG=" + log_,
                                  "DBUS_SYSTEM_BUS_ADDRESS=" + bus_->address()});
    ASSERT_TRUE(bus_->waitForName("com.zarvane.tamrel.kqlmanager"));
    // The restarted service holds the same events, and notes its repair.
    EXPECT_EQ(kqllog({"list", "--to", offlineSeqs.back()}).out, offline.out);
    EXPECT_TRUE(contains(kqllog({"list", "-n", "1"}).out, "LOG201"));
}

// -f with an --until still to come ends by itself once it has passed.
TEST_F(KqlLogTool, FollowEndsWhenItsUntilHasPassed)
{
    submit({"TST001", "--arg", "one"});
    const std::string out = root().path() + "/until.out";
    const auto begin = std::chrono::steady_clock::now();
    kqltest::ChildProcess follow({kKqlLog, "list", "-f", "-U", "+2s", "-o", "cat"}, {kZone}, out);
    EXPECT_EQ(follow.wait(15s), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - begin, 1s);
    EXPECT_EQ(readText(out), "Test event: one\n");
}

// A poller's cursor holds across a clear (the event counter goes on where
// sequence numbers begin again), and -f marks the clear with a line.
TEST_F(KqlLogTool, CursorsSurviveAClearAndFollowMarksIt)
{
    for (const char *arg : {"one", "two", "three"})
        submit({"TST001", "--arg", arg});
    Result r = kqllog({"list", "-n", "1", "--show-cursor"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::smatch found;
    ASSERT_TRUE(std::regex_search(r.out, found, std::regex("\n-- cursor: (e=3;s=3;t=[0-9]+;m=TST001)\n$")))
        << r.out;
    const std::string cursor = found[1];
    submit({"TST001", "--arg", "four"});
    submit({"TST001", "--arg", "five"});
    EXPECT_EQ(seqsOf(kqllog({"list", "--after-cursor", cursor}).out), (std::vector<std::string>{"4", "5"}));
    // The JSON form carries each event's cursor.
    const nlohmann::json last = nlohmann::json::parse(kqllog({"list", "-n", "1", "-o", "json"}).out);
    EXPECT_EQ(kqllog({"list", "--after-cursor", last["Cursor"].get<std::string>()}).out, "-- No entries --\n");

    // A poller: each run shows what came since the last one.
    const std::string file = root().path() + "/poller.cursor";
    EXPECT_EQ(seqsOf(kqllog({"list", "--cursor-file", file}).out).size(), 5u);
    EXPECT_EQ(readText(file), last["Cursor"].get<std::string>() + "\n");
    EXPECT_EQ(kqllog({"list", "--cursor-file", file}).out, "-- No entries --\n");
    EXPECT_EQ(readText(file), last["Cursor"].get<std::string>() + "\n") << "kept when nothing was shown";

    const std::string out = root().path() + "/follow.out";
    const std::string followCursor = root().path() + "/follow.cursor";
    kqltest::ChildProcess follow({kKqlLog, "list", "-f", "-n", "1", "--cursor-file", followCursor}, {kZone},
                                 out);
    ASSERT_TRUE(eventually([&] { return contains(readText(out), "Test event: five"); })) << readText(out);
    ASSERT_EQ(kqllog({"clear"}).status, 0);
    submit({"TST001", "--arg", "after the clear"});
    ASSERT_TRUE(eventually([&] { return contains(readText(out), "after the clear"); })) << readText(out);
    const std::vector<std::string> lines = split(readText(out), '\n');
    ASSERT_EQ(lines.size(), 3u) << readText(out);
    EXPECT_EQ(lines[1], "-- The log was cleared --");
    EXPECT_EQ(split(lines[2], '\t')[1], "1");
    follow.signal(SIGTERM);
    EXPECT_EQ(follow.wait(10s), 0);

    // After the clear the new event has the number 1, below the cursor's 5:
    // the poller still shows it, and only it.
    r = kqllog({"list", "--cursor-file", file});
    EXPECT_EQ(seqsOf(r.out), std::vector<std::string>{"1"}) << r.out;
    const std::string newest = nlohmann::json::parse(kqllog({"list", "-o", "json"}).out)["Cursor"];
    EXPECT_EQ(readText(file), newest + "\n");
    EXPECT_EQ(readText(followCursor), newest + "\n");
    EXPECT_TRUE(contains(kqllog({"list", "--after-cursor", cursor}).out, "after the clear"));
    // Where number, time and message ID repeat (a clear within the second),
    // the counter still tells the events apart.
    const nlohmann::json now = nlohmann::json::parse(kqllog({"list", "-o", "json"}).out);
    const std::string twin = "e=5;s=1;t=" + std::to_string(now["Timestamp"].get<uint64_t>()) + ";m=TST001";
    EXPECT_EQ(seqsOf(kqllog({"list", "--after-cursor", twin}).out), std::vector<std::string>{"1"});
    // A cursor file that holds anything else is refused.
    kqltest::writeText(file, "not a cursor\n");
    r = kqllog({"list", "--cursor-file", file});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(contains(r.err, "holds no cursor of kqllog")) << r.err;
}

TEST_F(KqlLogTool, SubmitWaitReportsTheSequenceNumberOrThatNothingWasStored)
{
    // An ID the registry does not hold is stored as it came, when it has a
    // text, a severity and a category of its own.
    Result r = kqllog(
        {"submit", "ZZZ0001", "--message", "own text", "--severity", "2", "--category", "1", "--wait"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "1\n");
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string warning;  // "" when none
    };
    const std::vector<Case> dropped = {
        {"unknown ID without a text", {"ZZZ0002"}, "this one lacks --message"},
        {"unknown ID of severity 0", {"ZZZ0003", "--message", "m", "--severity", "0"}, "a severity above 0"},
        {"repeat of the event before",
         {"ZZZ0001", "--message", "own text", "--severity", "2", "--category", "1"},
         ""},
    };
    for (const Case &c : dropped) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"submit"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back("--wait=2");
        r = kqllog(args);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(contains(r.err, "was handled but not stored")) << r.err;
        EXPECT_TRUE(contains(r.err, "(bus " + bus_->address() + "; data root " + root().path() + ")"))
            << r.err;
        if (!c.warning.empty()) {
            EXPECT_TRUE(contains(r.err, c.warning)) << r.err;
        }
    }
    // Without --wait the queueing is all that is told.
    r = kqllog({"submit", "TST001"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "event TST001 queued\n");
    r = kqllog({"submit", "TST001", "--arg", "x", "--wait", "5"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::regex_match(r.out, std::regex("[0-9]+\n"))) << r.out;
}

// On a terminal: a pager and colour by severity; --no-pager keeps the
// colour; into a pipe neither.
TEST_F(KqlLogTool, PagerAndColourOnlyOnATerminal)
{
    submit({"PSU0001"});
    submit({"FAN0002", "--message", "slow", "--severity", "2", "--category", "1"});
    submit({"TST001", "--arg", "x"});
    const std::vector<std::string> pager = {"PAGER=sed s/^/PAGED:/", "LESS="};
    Result paged = onTerminal({"list"}, pager);
    EXPECT_EQ(paged.status, 0);
    EXPECT_TRUE(contains(paged.out, "PAGED:\x1B[1;31m")) << paged.out;
    EXPECT_TRUE(contains(paged.out, "PAGED:\x1B[1;33m")) << paged.out;
    EXPECT_TRUE(std::regex_search(paged.out, std::regex("PAGED:[0-9]{4}-[^\n]*TST001")))
        << "informational uncoloured";

    Result direct = onTerminal({"list", "--no-pager"}, pager);
    EXPECT_FALSE(contains(direct.out, "PAGED:")) << direct.out;
    EXPECT_TRUE(contains(direct.out, "\x1B[1;31m")) << direct.out;
    Result noColour = onTerminal({"list", "--no-pager"}, {"NO_COLOR=1"});
    EXPECT_FALSE(contains(noColour.out, "\x1B[")) << noColour.out;
    Result json = onTerminal({"list", "-o", "json", "--no-pager"});
    EXPECT_FALSE(contains(json.out, "\x1B[")) << json.out;

    Result piped = kqllog({"list"}, pager);
    EXPECT_FALSE(contains(piped.out, "PAGED:"));
    EXPECT_FALSE(contains(piped.out, "\x1B"));

    // Short modes: columns on a terminal, tabs into a pipe.
    for (const char *mode : {"short", "short-iso"}) {
        SCOPED_TRACE(mode);
        Result columns = onTerminal({"list", "--no-pager", "-o", mode}, {"NO_COLOR=1"});
        std::vector<std::string> lines = split(std::regex_replace(columns.out, std::regex("\r"), ""), '\n');
        ASSERT_EQ(lines.size(), 3u) << columns.out;
        // Every line's message ID and category begin in the same column.
        std::set<size_t> idColumns, categoryColumns;
        for (const std::string &line : lines) {
            EXPECT_FALSE(contains(line, "\t")) << line;
            idColumns.insert(std::min({line.find("PSU0001"), line.find("FAN0002"), line.find("TST001")}));
            categoryColumns.insert(std::min(line.find("System Health"), line.find("Audit")));
        }
        EXPECT_EQ(idColumns.size(), 1u) << columns.out;
        EXPECT_EQ(categoryColumns.size(), 1u) << columns.out;
        EXPECT_EQ(split(kqllog({"list", "-o", mode}).out, '\n').size(), 3u);
        EXPECT_EQ(split(split(kqllog({"list", "-o", mode}).out, '\n')[0], '\t').size(), 6u);
    }
}

TEST_F(KqlLogTool, RefusedValuesAreNamedWithTheReason)
{
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // Positions in the messages count from 1: the tab in "Fan\tEmbedded" is byte 4. A repeated
    // option is named with its number, so the second --arg is reported as "--arg 2". The lengths
    // are chosen past the limits, 11 characters against 8 for an ID and 129 against 128 for a
    // comment.
    const std::vector<Case> cases = {
        {{"submit", "TST001", "--fqdd", "Fan\tEmbedded"},
         "submit: --fqdd refused: status 271 (the byte 0x09 at position 4 is not printable ASCII"},
        {{"submit", "TST\x01"}, "submit: MSGID refused: status 271 (the byte 0x01 at position 4"},
        {{"submit", "TST001", "--arg", "ok", "--arg", "bell\a"}, "submit: --arg 2 refused: status 271"},
        {{"submit", "TST001", "--agent", "99"},
         "submit: --agent refused: status 4297 (agent 99 is outside 1 to 77)"},
        {{"submit", "TST001", "--severity", "4"}, "submit: --severity refused: status 11282"},
        {{"submit", "TST001", "--category", "7"}, "submit: --category refused: status 11281"},
        {{"submit", "TOOLONG0001"}, "submit: MSGID refused: status 11283 (11 characters, at most 8"},
        {{"submit", "1TST"}, "submit: MSGID refused: status 11284"},
        {{"comment", "1", "x\x02"}, "comment: TEXT refused: status 271 (the byte 0x02 at position 2"},
        {{"comment", "1", std::string(129, 'c')},
         "comment: TEXT refused: status 11273 (129 characters, at most 128"},
        {{"comment", "1", "ok", "--user", "a\nb"}, "comment: --user refused: status 271"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        Result r = kqllog(c.args);
        // A well-formed command with an unacceptable value exits with 1; status 2 is kept for
        // usage errors.
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_TRUE(contains(r.err, "kqllog: " + c.message)) << r.err;
    }
}

// Without the daemon: every command names the bus it tried.
TEST(KqlLogErrors, AServiceThatIsNotRunningIsNamedWithItsBus)
{
    kqltest::TempRoot root;
    // A bus with no daemon on it, so the connection works but the service's name has no owner.
    kqltest::PrivateBus bus;
    for (const std::vector<std::string> &args :
         std::vector<std::vector<std::string>>{{"list"}, {"show", "1"}, {"range"}, {"submit", "TST001"},
                                               {"stats"}, {"size"}, {"jobs", "J"}, {"comment", "1", "x"}}) {
        SCOPED_TRACE(args[0]);
        Result r = kqllog(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(contains(r.err, "kqlmanager is not running on " + bus.address() + "\n")) << r.err;
    }
    // The second way to fail: there is no socket at this path, so not even the bus can be reached,
    // and the message says so after the address. The variable passed here replaces the inherited
    // one in the child only.
    Result r = kqllog({"list"}, {"DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + root.path() + "/no-bus"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "kqlmanager is not running on unix:path=" + root.path() + "/no-bus: no bus"))
        << r.err;
}

TEST(KqlLogErrors, UsageErrorsExitTwoWithAShortUsage)
{
    const std::vector<std::vector<std::string>> usageErrors = {
        {"bogus"},
        {"submit"},
        {"submit", "TST001", "--agent", "x"},
        {"submit", "TST001", "--severity", "65536"},
        {"submit", "TST001", "--arg"},
        {"submit", "TST001", "--wait=0"},
        {"list", "--bogus"},
        {"list", "extra"},
        {"list", "-o", "xml"},
        {"list", "-p", "loud"},
        {"list", "-p", "8"},
        {"list", "-p", ".."},
        {"list", "--since", "last week"},
        {"list", "-U", "2026-13-01"},
        {"list", "-g", "("},
        {"list", "-n", "x"},
        {"list", "-f", "-r"},
        {"list", "--agent", "4"},
        {"show"},
        {"show", "-1"},
        {"comment", "1"},
        {"export", "--legacy=yes"},
        {"alert-mask", "TST001", "4"},
        {"watch", "--count", "many"},
        {"-z"},
    };
    for (const auto &args : usageErrors) {
        SCOPED_TRACE(testing::PrintToString(args));
        Result r = kqllog(args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_TRUE(contains(r.err, "usage: kqllog")) << r.err;
        EXPECT_LE(std::count(r.err.begin(), r.err.end(), '\n'), 3) << r.err;
        EXPECT_EQ(r.out, "");
    }
    // A refused value's message names what is taken, as the help does, or
    // what is wrong with it.
    struct Refusal {
        std::vector<std::string> args;
        std::string reason;
    };
    const std::vector<Refusal> refusals = {
        {{"list", "-p", "8"}, "emerg, alert, crit, err, warning, notice, info, debug, or 0 to 7"},
        {{"list", "--since", "soon"}, "yesterday, tomorrow or @SECONDS"},
        {{"list", "-S", "2027-02-30"}, "--since 2027-02-30: there is no day 30 in February 2027"},
        {{"list", "-U", "2026-02-29T10:00"}, "there is no day 29 in February 2026 (it has 28 days)"},
        {{"list", "-S", "1900-02-29"}, "no day 29 in February 1900"},
        {{"list", "-S", "2026-04-31 00:00Z"}, "no day 31 in April 2026"},
        {{"list", "-U", "2026-13-01"}, "there is no month 13"},
        {{"list", "-S", "2026-03-05 24:00"}, "there is no time of day 24:0:0"},
        {{"list", "-S", "today", "-U", "yesterday"}, "--since today is after --until yesterday"},
        {{"list", "-f", "-U", "-1h"}, "--follow with --until -1h, which has passed"},
        {{"list", "-n", "99999999999999999999"}, "--lines 99999999999999999999: out of range"},
        {{"list", "-n", "4294967296"}, "a number from 0 to 4294967295, or all"},
        {{"--user", "-n", "1"}, "--user needs a value, and -n is an option: write --user=-n"},
        {{"list", "-g", "--utc"}, "--grep needs a value, and --utc is an option"},
        {{"comment", "1", "x", "--us", "-n"}, "--user needs a value, and -n is an option"},
        {{"list", "--s", "now"}, "option --s is ambiguous (--since, --severity, --show-cursor"},
        {{"list", "--root", ""}, "--root needs a folder; an empty one would mean the real paths"},
        {{"list", "--root=", "-n", "1"}, "--root needs a folder"},
        {{"list", "--root", "/tmp", "-f"}, "--follow needs the running service"},
        {{"list", "Colour=red"}, "not a match FIELD=VALUE of a field MessageID, FQDD, Category"},
        {{"list", "Severity=loud"}, "Severity=loud: a severity number or name (Critical, Warning"},
        {{"Category=99999"}, "Category=99999: a category number or name"},
        {{"stats", "extra"}, "not a match FIELD=VALUE"},
        {{"list", "-F", "Colour"}, "--field Colour: one of MessageID, FQDD, Category, AgentID, Severity"},
        {{"list", "--after-cursor", "s=1"}, "not a cursor of kqllog (e=COUNTER;s=SEQ;t=TIME;m=MSGID)"},
        {{"list", "--after-cursor", "e=1;s=2;t=3;m=A;x=4"}, "not a cursor of kqllog"},
    };
    for (const Refusal &refusal : refusals) {
        SCOPED_TRACE(testing::PrintToString(refusal.args));
        Result r = kqllog(refusal.args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_TRUE(contains(r.err, refusal.reason)) << r.err;
        EXPECT_TRUE(contains(r.err, "usage: kqllog")) << r.err;
        EXPECT_EQ(r.out, "");
    }
    // Leap days and relative times that begin with '-' are taken.
    for (const char *time : {"2024-02-29", "2000-02-29T12:00:00Z", "-1h"}) {
        Result r = kqllog({"list", "--since", time}, {"DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent"});
        EXPECT_EQ(r.status, 1) << time << ": " << r.err;
    }
    Result r = kqllog({"--root", "/nonexistent/root", "list"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "kqllog: data root /nonexistent/root: No such file")) << r.err;
    r = kqllog({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(contains(r.out, "  stats ") && contains(r.out, "--no-pager")) << r.out;
    EXPECT_TRUE(contains(r.out, "yesterday, tomorrow,")) << r.out;
    for (const char *command : {"list", "show", "stats", "submit", "comment", "export", "size", "clear",
                                "range", "alert-mask", "jobs", "watch"}) {
        SCOPED_TRACE(command);
        r = kqllog({command, "--help"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.rfind(std::string("usage: kqllog ") + command, 0), 0u) << r.out;
    }
    r = kqllog({"submit", "-h"});
    EXPECT_TRUE(contains(r.out, "--wait[=SECONDS]")) << r.out;
    r = kqllog({"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(std::regex_match(r.out, std::regex("kqllog [0-9]+\\.[0-9]+\\.[0-9]+\n"))) << r.out;
}

namespace {

// What the completion offers for a command line whose last word is being
// typed.
std::string completions(const std::string &line, std::vector<std::string> env)
{
    const std::string script =
        "source '" + std::string(KQL_SOURCE_DIR) +
        "/data/completion/kqllog'; read -ra COMP_WORDS <<< \"$LINE\"; "
        "[[ $LINE == *' ' ]] && COMP_WORDS+=(''); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); "
        "_kqllog; echo \"${COMPREPLY[*]}\"";
    std::string out;
    env.push_back("LINE=" + line);
    kqltest::runCommand({"/bin/bash", "--norc", "-c", script}, out, env);
    return out.substr(0, out.find('\n'));
}

// A match ends at the last letter, so "--wait[=SECONDS]" gives "--wait". The set keeps one copy of
// an option that appears in several help texts.
std::set<std::string> longOptions(const std::string &text)
{
    std::set<std::string> names;
    std::regex option("--[a-z][a-z-]*[a-z]");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), option); it != std::sregex_iterator(); ++it)
        names.insert(it->str());
    return names;
}

}  // namespace

TEST(KqlLogShell, CompletionOffersCommandsOptionsAndValues)
{
    struct Case {
        std::string line;
        std::string offered;
    };
    const std::vector<Case> cases = {
        {"kqllog li", "list"},
        {"kqllog s", "show stats submit size"},
        {"kqllog -n 5 st", "stats"},
        {"kqllog list -o j", "json json-pretty"},
        {"kqllog --output ", "short short-iso verbose json json-pretty cat redfish"},
        {"kqllog c", "comment clear catalog"},
        {"kqllog redfish --s", "--skip --service-path"},
        {"kqllog list -p w", "warning"},
        {"kqllog submit TST001 --w", "--wait"},
        {"kqllog export --c", "--cache-only"},
        {"kqllog list --no", "--no-pager"},
        {"kqllog list -o json --f", "--from --follow --field"},
        {"kqllog show 1 x", ""},
        {"kqllog -p e", "emerg err"},
        {"kqllog list -p i", "info informational"},
        {"kqllog submit TST001 --severity w", "warning"},
        {"kqllog Mess", "MessageID="},
        {"kqllog list -p err Sev", "Severity="},
        {"kqllog stats F", "FQDD="},
        {"kqllog show 1 M", ""},
        {"kqllog -F ", "MessageID FQDD Category AgentID Severity"},
        {"kqllog --after", "--after-cursor"},
        {"kqllog list --show", "--show-cursor"},
        {"kqllog show --ro", "--root"},
        {"kqllog stats --arch", "--archives"},
        {"kqllog Colour=", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(completions(c.line), c.offered);
    }
}

// Every long option that kqllog's help names is in its manual page and in
// its completion.
TEST(KqlLogShell, ManualPageAndCompletionKnowEveryOption)
{
    std::string help = kqllog({"--help"}).out;
    for (const char *command : {"list", "show", "stats", "submit", "comment", "export", "jobs", "watch", "redfish",
                                "catalog"})
        help += kqllog({command, "--help"}).out;
    // The page's source writes "-" as "\\-".
    const std::string manual = std::regex_replace(
        readText(std::string(KQL_SOURCE_DIR) + "/data/man/kqllog.1"), std::regex(R"(\\-)"), "-");
    const std::string completion = readText(std::string(KQL_SOURCE_DIR) + "/data/completion/kqllog");
    const std::set<std::string> options = longOptions(help);
    EXPECT_GT(options.size(), 25u);
    for (const std::string &option : options) {
        EXPECT_TRUE(contains(manual, option)) << option << " is not in the manual page";
        EXPECT_TRUE(contains(completion, option)) << option << " is not in the completion";
    }
    // The manual page is well-formed (where groff is installed).
    if (access("/usr/bin/groff", X_OK) != 0) {
        std::fprintf(stderr, "groff is not installed: the manual page's form is not checked\n");
        return;
    }
    std::string out;
    EXPECT_EQ(kqltest::runCommand({"/bin/sh", "-c", "groff -man -ww -z '" + std::string(KQL_SOURCE_DIR) +
                                                        "/data/man/kqllog.1' 2>&1"},
                                  out),
              0);
    EXPECT_EQ(out, "");
}

// The Redfish forms: -o redfish writes one LogEntry per event, rebuilt from
// the entries on the bus (a comment's time the same instant, whatever zone
// kqllog runs in); redfish writes one page of the collection with its count
// and next link, or the LogService; catalog writes the registry, with
// --redfish as a MessageRegistry. The documents themselves are checked
// against DMTF's schemas in test_redfish.
TEST_F(KqlLogTool, RedfishFormsOfTheEventsAPageTheServiceAndTheRegistry)
{
    using Json = nlohmann::json;
    submit({"TST001", "--arg", "a&b <c>", "--fqdd", "Fan.Embedded.2"});
    submit({"PSU0001", "--arg", "2"});
    submit({"TST001", "--arg", "third"});
    ASSERT_EQ(kqllog({"comment", "1", "disk <1> replaced", "--user", "admin"}).status, 0);
    ASSERT_TRUE(eventually([&] { return contains(kqllog({"show", "1", "-o", "json"}).out, "replaced"); }));

    // The daemon runs in UTC; kqllog three hours east of it (kZone).
    Result r = kqllog({"-o", "redfish"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = split(r.out, '\n');
    ASSERT_EQ(lines.size(), 3u) << r.out;
    const Json first = Json::parse(lines[0]);
    EXPECT_EQ(first["@odata.id"], "/redfish/v1/Managers/1/LogServices/KQL/Entries/" + first["Id"].get<std::string>());
    EXPECT_EQ(first["MessageId"], "KQLog.1.0.TST001");
    EXPECT_EQ(first["Message"], "Test event: a&b <c>");
    EXPECT_EQ(first["MessageArgs"], Json({"a&b <c>"}));
    EXPECT_EQ(first["Oem"]["KQLog"]["FQDD"], "Fan.Embedded.2");
    EXPECT_EQ(first["Oem"]["KQLog"]["Comment"]["Text"], "disk <1> replaced");
    EXPECT_EQ(first["Oem"]["KQLog"]["Comment"]["Username"], "admin");
    // The comment's instant as the daemon gives it (its zone, UTC) and as the
    // LogEntry gives it (kqllog's zone) is the same.
    const Json shown = Json::parse(kqllog({"show", "1", "-o", "json"}).out);
    const std::string stored = Json::parse(shown["AdditionalData"]["Comment"].get<std::string>())[0];
    const std::string created = first["Created"];
    const std::string commented = first["Oem"]["KQLog"]["Comment"]["Created"];
    EXPECT_EQ(created.substr(created.size() - 6), "+03:00") << "local time of kqllog, with its offset";
    EXPECT_EQ(secondsOf(commented), secondsOf(stored)) << commented << " is not " << stored;
    EXPECT_EQ(Json::parse(lines[1])["Severity"], "Critical");
    EXPECT_EQ(Json::parse(kqllog({"show", "2", "-o", "redfish", "--service-path", "/redfish/v1/Systems/1/LogServices/Events"}).out)["@odata.id"],
              "/redfish/v1/Systems/1/LogServices/Events/Entries/" + Json::parse(lines[1])["Id"].get<std::string>());

    struct Page {
        std::vector<std::string> args;
        size_t members;
        size_t first;      // the line of -o redfish that is the first member
        const char *next;  // nullptr: none
    };
    const Page pages[] = {
        {{"redfish", "--top", "2"}, 2, 0, "/redfish/v1/Managers/1/LogServices/KQL/Entries?$skip=2&$top=2"},
        {{"redfish", "--top", "2", "--skip", "2"}, 1, 2, nullptr},
        {{"redfish"}, 3, 0, nullptr},
        {{"redfish", "--skip", "5", "-o", "json-pretty"}, 0, 0, nullptr},
    };
    for (const Page &p : pages) {
        Result page = kqllog(p.args);
        ASSERT_EQ(page.status, 0) << page.err;
        const Json doc = Json::parse(page.out);
        EXPECT_EQ(doc["Members@odata.count"], 3);
        ASSERT_EQ(doc["Members"].size(), p.members) << page.out;
        if (p.members > 0) {
            EXPECT_EQ(doc["Members"][0], Json::parse(lines[p.first]));
        }
        EXPECT_EQ(doc.value("Members@odata.nextLink", ""), p.next != nullptr ? p.next : "") << page.out;
    }
    const Json service = Json::parse(kqllog({"redfish", "--log-service"}).out);
    EXPECT_EQ(service["@odata.type"], "#LogService.v1_9_0.LogService");
    EXPECT_EQ(service["DateTimeLocalOffset"], "+03:00");

    Result catalog = kqllog({"catalog"});
    ASSERT_EQ(catalog.status, 0) << catalog.err;
    EXPECT_TRUE(contains(catalog.out, "LOG203\tInformational\tAudit\tThe KQ Log events up to sequence number %1"))
        << catalog.out;
    const Json registry = Json::parse(kqllog({"catalog", "--redfish"}).out);
    const Json shipped = Json::parse(readText(std::string(KQL_SOURCE_DIR) + "/data/msgregistry.json"));
    EXPECT_EQ(registry["Messages"].size(), shipped["Messages"].size());
    EXPECT_EQ(split(catalog.out, '\n').size(), shipped["Messages"].size());
    Result missing = kqllog({"catalog"}, {"KQL_MESSAGE_REGISTRY=" + root().path() + "/none.json"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_TRUE(contains(missing.err, "none.json cannot be read")) << missing.err;

    // Refusals: modes where they do not apply, and a service path that would
    // not stay a path.
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"stats", "-o", "redfish"}, {"jobs", "JID_1", "-o", "redfish"}, {"redfish", "-o", "short"},
             {"catalog", "-o", "redfish"}, {"redfish", "--top", "x"}, {"list", "--top", "2"}}) {
        Result bad = kqllog(args);
        EXPECT_EQ(bad.status, 2) << args[0] << " " << args[1] << ": " << bad.err;
    }
    Result badPath = kqllog({"redfish", "--service-path", "/a b"});
    EXPECT_EQ(badPath.status, 1);
    EXPECT_TRUE(contains(badPath.err, "4297")) << badPath.err;
}
