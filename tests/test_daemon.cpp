// The kqlmanager daemon on a private bus: readiness to systemd, an answer on
// the bus, and an orderly stop on SIGTERM.
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <functional>
#include <thread>

#include "records/kqlogrecord.h"
#include "tests/support/private_bus.hpp"
#include "tests/support/service_loop.hpp"
#include "tests/support/store_fixture.hpp"
#include "tests/support/test_root.hpp"

namespace {

using namespace std::chrono_literals;

// A datagram socket that plays systemd's notification socket.
class NotifySocket {
public:
    // Binds the socket at once, so it has to be made before the daemon is started: datagrams sent
    // from then on wait in the kernel's queue until waitFor reads them. The bind needs a path that
    // does not exist yet, which is why the destructor unlinks it; a test that makes two of these
    // in turn under one root depends on that.
    explicit NotifySocket(const std::string &path) : path_(path)
    {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        ::bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    }
    ~NotifySocket()
    {
        ::close(fd_);
        ::unlink(path_.c_str());
    }

    // Collects messages until one contains `text` or the time is up.
    bool waitFor(const std::string &text, std::chrono::milliseconds timeout = 20s)
    {
        // The end time is fixed once, so messages that arrive without the wanted text do not
        // prolong the wait.
        auto deadline = std::chrono::steady_clock::now() + timeout;
        // The search covers everything collected so far, including by earlier calls. A text that
        // came in while another was awaited is found at once, so the waits need not follow the
        // order of sending.
        while (received_.find(text) == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                kqltest::reportWait("\"" + text + "\" not notified; received:\n" + received_);
                return false;
            }
            pollfd p{fd_, POLLIN, 0};
            // A timeout and an interrupted poll both come here; the loop then works out the time
            // left again and ends through the check above once none remains.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                continue;
            char buffer[4096];
            // One recv takes one datagram. The line break added after it keeps the end of one
            // message and the start of the next from matching as one text.
            ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n > 0)
                received_.append(buffer, static_cast<size_t>(n)).append("\n");
        }
        return true;
    }
    const std::string &received() const { return received_; }

private:
    std::string path_;
    int fd_ = -1;
    std::string received_;
};

std::string readAll(const std::string &path)
{
    auto bytes = kqltest::readFile(path);
    return std::string(bytes.begin(), bytes.end());
}

// An empty file at `path` that plays the journal's stream: the
// JOURNAL_STREAM value naming it (its device and inode), "" on failure.
std::string journalStream(const std::string &path)
{
    // The file has to exist before the daemon starts, because its device and inode go into the
    // daemon's environment.
    kqltest::writeFile(path, {});
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return "";
    // Both numbers are decimal with a colon between them: device 2049 and inode 131 give
    // "2049:131".
    return std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
           std::to_string(static_cast<unsigned long long>(st.st_ino));
}

}  // namespace

using Daemon = kqltest::KqlTest;

TEST_F(Daemon, ServesUntilSigtermAndStopsInOrder)
{
    kqltest::PrivateBus bus;
    const std::string notifyPath = root().path() + "/notify";
    // Bound before the daemon is started, so that its first STATUS= message has a socket to go to.
    NotifySocket notify(notifyPath);
    const std::string log = root().path() + "/kqlmanager.log";

    kqltest::ChildProcess daemon({kqltest::kqlmanagerPath()},
                                 {"KQL_ROOT=" + root().path(), "NOTIFY_SOCKET=" + notifyPath,
                                  "KQL_DEBUG_LEVEL=9", "KQL_DEBUG_LOG=" + log,
                                  "DBUS_SYSTEM_BUS_ADDRESS=" + bus.address()},
                                 root().path() + "/kqlmanager.out");
    ASSERT_TRUE(notify.waitFor("READY=1")) << readAll(log);
    EXPECT_TRUE(notify.waitFor("STATUS=kqlmanager is processing messages."));
    // These stages are not waited for. They come before the processing status, so the waits above
    // must already have collected them.
    for (const char *stage : {"STATUS=kqlmanager is starting.", "STATUS=kqlmanager is loading the log.",
                              "STATUS=kqlmanager is connecting to the bus."})
        EXPECT_NE(notify.received().find(stage), std::string::npos) << stage;
    ASSERT_TRUE(bus.waitForName("com.zarvane.tamrel.kqlmanager"));

    std::string output;
    ASSERT_EQ(kqltest::runCommand({"/usr/bin/busctl", "--address=" + bus.address(), "get-property",
                                   "com.zarvane.tamrel.kqlmanager",
                                   "/com/zarvane/tamrel/kqlmanager/KQL",
                                   "com.zarvane.tamrel.kqlmanager.KQL", "StartSeqNum"},
                                  output),
              0)
        << output;
    // busctl prints the type letter and then the value, so an unsigned 32-bit zero reads "u 0".
    // The root is fresh here, and an empty log has 0 as its start.
    EXPECT_EQ(output, "u 0\n");

    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait(30s), 0);
    // The datagrams stay queued after the sender has exited, so the stop messages can still be
    // read once the process is gone.
    EXPECT_TRUE(notify.waitFor("STOPPING=1"));
    EXPECT_TRUE(notify.waitFor("STATUS=kqlmanager is exiting."));
    // Read only after the exit, when the last lines of the shutdown have been written.
    const std::string text = readAll(log);
    EXPECT_NE(text.find("Received signal 15, initiating graceful shutdown"), std::string::npos);
    EXPECT_NE(text.find("KQL_dbus_main_loop: exit"), std::string::npos);
    EXPECT_NE(text.find("kqlmanager: stopped"), std::string::npos);
}

namespace {

// A client connection of the test's own on the private bus.
class BusClient {
public:
    // Marks the connection as a bus client, so that sd-bus does the Hello exchange and gets a
    // unique name, without which no name can be requested. A failure shows only through started(),
    // which the tests assert before they go on. This is a different class from kqltest::BusClient,
    // which the spool test uses.
    explicit BusClient(const kqltest::PrivateBus &bus)
    {
        sd_bus_new(&bus_);
        sd_bus_set_address(bus_, bus.address().c_str());
        sd_bus_set_bus_client(bus_, 1);
        started_ = sd_bus_start(bus_) >= 0;
    }
    // Closing the connection also gives up any name it owns on the bus.
    ~BusClient() { sd_bus_flush_close_unref(bus_); }
    // The destructor drops the one reference held on the connection; a copy would drop it a second
    // time.
    BusClient(const BusClient &) = delete;
    BusClient &operator=(const BusClient &) = delete;

    bool started() const { return started_; }
    // sd_bus_request_name's result: 1 when this connection became the owner.
    int requestName(const char *name, uint64_t flags) { return sd_bus_request_name(bus_, name, flags); }

private:
    sd_bus *bus_ = nullptr;
    bool started_ = false;
};

// The daemon with a debug log at level 9 and a notification socket in the
// test's root, on the given bus address.
struct DaemonRun {
    // Starts the daemon as part of construction, so everything it needs, such as the bus or a
    // rival owner of the name, must be in place before this object is made.
    DaemonRun(const std::string &root, const std::string &address)
        : log(root + "/kqlmanager.log"),
          notify(root + "/notify"),
          process({kqltest::kqlmanagerPath()},
                  {"KQL_ROOT=" + root, "NOTIFY_SOCKET=" + root + "/notify", "KQL_DEBUG_LEVEL=9",
                   "KQL_DEBUG_LOG=" + log, "DBUS_SYSTEM_BUS_ADDRESS=" + address},
                  root + "/kqlmanager.out")
    {
    }
    // The order of these members matters, since they are initialised as declared and not as listed
    // in the constructor. The log path must exist before the environment is built from it, and the
    // notification socket must be bound before the process starts. Destruction runs the other way,
    // so the process member goes before the socket is removed.
    std::string log;
    NotifySocket notify;
    kqltest::ChildProcess process;
};

}  // namespace

TEST_F(Daemon, ExitsWithZeroOnSigtermAndSigint)
{
    // Each signal gets a bus and a daemon of its own, but both rounds share the root, so the
    // second daemon starts on what the first one left behind.
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        kqltest::PrivateBus bus;
        DaemonRun daemon(root().path(), bus.address());
        ASSERT_TRUE(daemon.notify.waitFor("READY=1")) << readAll(daemon.log);
        daemon.process.signal(sig);
        EXPECT_EQ(daemon.process.wait(30s), 0) << readAll(daemon.log);
        // The number in the line is that of this round's signal, 15 for SIGTERM and 2 for SIGINT.
        EXPECT_NE(readAll(daemon.log).find("Received signal " + std::to_string(sig)),
                  std::string::npos);
        EXPECT_EQ(daemon.notify.received().find("STATUS=kqlmanager failed"), std::string::npos);
    }
}

// Every way of failing to start or to serve ends with status 1, a line at
// level 2 that says why, and the reason as the service manager's STATUS=.
TEST_F(Daemon, FailsWithoutABus)
{
    // No bus is started in this test. The address names a socket that does not exist, so
    // connecting fails and the daemon has to end by itself.
    DaemonRun daemon(root().path(), "unix:path=" + root().path() + "/no-bus-here");
    EXPECT_EQ(daemon.process.wait(30s), 1) << readAll(daemon.log);
    EXPECT_NE(readAll(daemon.log).find(" l2 KQL_dbus_main_loop: outer exception"), std::string::npos)
        << readAll(daemon.log);
    EXPECT_TRUE(daemon.notify.waitFor("STATUS=kqlmanager failed: no bus connection"));
    // Datagrams arrive in the order they were sent, so a READY=1 sent before the failure would
    // have been collected by the wait above.
    EXPECT_EQ(daemon.notify.received().find("READY=1"), std::string::npos);
}

TEST_F(Daemon, FailsWhenAnotherOwnerHoldsTheName)
{
    kqltest::PrivateBus bus;
    BusClient other(bus);
    ASSERT_TRUE(other.started());
    // Held without allowing replacement: the daemon cannot take it.
    ASSERT_EQ(other.requestName("com.zarvane.tamrel.kqlmanager", 0), 1);
    // Started only now, when the name is already held, so the request for it fails during
    // start-up.
    DaemonRun daemon(root().path(), bus.address());
    EXPECT_EQ(daemon.process.wait(30s), 1) << readAll(daemon.log);
    EXPECT_NE(readAll(daemon.log).find(" l2 KQL_dbus_main_loop: inner exception: sd_bus_request_name"),
              std::string::npos)
        << readAll(daemon.log);
    EXPECT_TRUE(daemon.notify.waitFor("STATUS=kqlmanager failed: sd_bus_request_name"));
}

TEST_F(Daemon, LosingTheNameToAnotherOwnerEndsItAsFailed)
{
    kqltest::PrivateBus bus;
    DaemonRun daemon(root().path(), bus.address());
    ASSERT_TRUE(daemon.notify.waitFor("READY=1")) << readAll(daemon.log);
    BusClient other(bus);
    ASSERT_TRUE(other.started());
    // A result of 1 means that the ownership moved to this connection. The bus grants that over a
    // present owner only if that owner allowed replacement, so the line also checks how the daemon
    // requested the name. Waiting for READY=1 first makes this a loss while serving, unlike the
    // test before it, where the name is never obtained.
    ASSERT_EQ(other.requestName("com.zarvane.tamrel.kqlmanager", SD_BUS_NAME_REPLACE_EXISTING), 1);
    EXPECT_EQ(daemon.process.wait(30s), 1) << readAll(daemon.log);
    const std::string text = readAll(daemon.log);
    EXPECT_NE(text.find(" l2 KQL_dbus_main_loop: lost the bus name com.zarvane.tamrel.kqlmanager"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("kqlmanager: stopped after a failure"), std::string::npos) << text;
    EXPECT_TRUE(daemon.notify.waitFor("STATUS=kqlmanager failed: lost the bus name"));
}

TEST_F(Daemon, LosingTheBusEndsItAsFailed)
{
    kqltest::PrivateBus bus;
    DaemonRun daemon(root().path(), bus.address());
    ASSERT_TRUE(daemon.notify.waitFor("READY=1")) << readAll(daemon.log);
    // Ends the bus under a daemon that is already serving. No signal reaches the daemon itself, so
    // its exit with 1 comes from noticing the lost connection.
    bus.kill();
    EXPECT_EQ(daemon.process.wait(30s), 1) << readAll(daemon.log);
    EXPECT_NE(readAll(daemon.log).find(" l2 KQL_dbus_main_loop: bus connection lost"),
              std::string::npos)
        << readAll(daemon.log);
    EXPECT_TRUE(daemon.notify.waitFor("STATUS=kqlmanager failed: the bus connection was lost"));
}

// Started by the service manager with standard error on the journal's
// stream, the daemon's lines carry their priority: a failure arrives as an
// error, the progress as informational, and no line has a time stamp.
TEST_F(Daemon, OnTheJournalStreamItsLinesKeepTheirLevel)
{
    const std::string out = root().path() + "/journal-stream.txt";
    const std::string stream = journalStream(out);
    ASSERT_FALSE(stream.empty());
    // The output file is opened with truncation, so its inode stays the one named.
    kqltest::ChildProcess daemon({kqltest::kqlmanagerPath()},
                                 {"KQL_ROOT=" + root().path(), "JOURNAL_STREAM=" + stream,
                                  "KQL_DEBUG_LEVEL=4", "KQL_DEBUG_LOG=",
                                  "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + root().path() + "/no-bus"},
                                 out);
    // The bus address leads nowhere, so the daemon ends without a signal, and one short run gives
    // both an informational line and an error line.
    EXPECT_EQ(daemon.wait(30s), 1);
    const std::string text = readAll(out);
    // The number in angle brackets is a syslog priority, 6 for informational and 3 for error. The
    // daemon's own level follows in the line: l4 is expected with 6, l2 with 3.
    EXPECT_NE(text.find("<6>["), std::string::npos) << text;
    EXPECT_NE(text.find("] m72 l4 kqlmanager: starting"), std::string::npos) << text;
    EXPECT_NE(text.find("<3>["), std::string::npos) << text;
    EXPECT_NE(text.find("] m72 l2 KQL_dbus_main_loop: outer exception"), std::string::npos) << text;
    size_t lines = 0;
    for (size_t at = 0; at < text.size(); at = text.find('\n', at) + 1, lines++)
        EXPECT_EQ(text[at], '<') << "line without a priority at " << at << ":\n" << text;
    // An empty output would pass the loop above without a single check, so a minimum number of
    // lines is required.
    EXPECT_GT(lines, 3u);
}

TEST_F(Daemon, RefusesUnknownOptions)
{
    std::string output;
    EXPECT_EQ(kqltest::runCommand({kqltest::kqlmanagerPath(), "--bogus"}, output), 2);
    EXPECT_NE(output.find("usage: kqlmanager"), std::string::npos);
}

// Usage errors as the tools give them: the problem, the usage line and where
// the help is, status 2, and nothing made. A --root that does not exist is
// refused as the tools refuse it (status 1) rather than made into a new,
// empty log.
TEST_F(Daemon, UsageErrorsAreShortAndAMissingRootIsRefused)
{
    // None of the last three levels exists. The check further down looks for the topmost one,
    // "no", which would be there if any part of the path had been made.
    const std::string missing = root().path() + "/no/such/root";
    // The problem is the whole first line of the expected output, with its line break, so that the
    // usage text can be appended to it directly.
    struct Case {
        std::vector<std::string> args;
        std::string problem;
    };
    // A --root without a value and a --root with an empty value are separate cases with separate
    // messages, because the empty one would otherwise stand for the real paths.
    const std::vector<Case> cases = {
        {{"--bogus"}, "kqlmanager: unknown option --bogus\n"},
        {{"-z"}, "kqlmanager: unknown option -z\n"},
        {{"--root"}, "kqlmanager: --root needs a value\n"},
        {{"--root", ""}, "kqlmanager: --root needs a folder; an empty one would mean the real paths (leave "
                         "--root out for those)\n"},
        {{"--debug-level", "high"}, "kqlmanager: --debug-level high: a level from 0 to 9\n"},
        {{"extra"}, "kqlmanager: no operands expected: extra\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        std::vector<std::string> argv = {kqltest::kqlmanagerPath()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::string output;
        EXPECT_EQ(kqltest::runCommand(argv, output), 2);
        // The whole output is compared, so any further line, such as a log line written before the
        // options were checked, fails the case.
        EXPECT_EQ(output, c.problem + "usage: kqlmanager [--root DIR] [--debug-level N] [--debug-log FILE] "
                                      "[--syslog-socket PATH]\nTry 'kqlmanager --help'.\n");
    }
    std::string output;
    // The options are well formed here, so the status is 1 instead of 2, and the output is the
    // system's error text without the usage lines.
    EXPECT_EQ(kqltest::runCommand({kqltest::kqlmanagerPath(), "--root", missing}, output), 1);
    EXPECT_EQ(output, "kqlmanager: data root " + missing + ": No such file or directory\n");
    EXPECT_FALSE(std::filesystem::exists(root().path() + "/no")) << "a refused --root was made";

    EXPECT_EQ(kqltest::runCommand({kqltest::kqlmanagerPath(), "--version"}, output), 0);
    // regex_match has to cover the whole output, so it must be a single line such as "kqlmanager
    // 1.2.3"; a two-part number or any extra text fails.
    EXPECT_TRUE(std::regex_match(output, std::regex("kqlmanager [0-9]+\\.[0-9]+\\.[0-9]+\n"))) << output;
    EXPECT_EQ(kqltest::runCommand({kqltest::kqlmanagerPath(), "--help"}, output), 0);
    EXPECT_NE(output.find("--version"), std::string::npos) << output;
}

namespace {

// The exit status of busctl is dropped and only its output is returned. A failed call therefore
// shows up as a text that differs from the expected one, which lets the polling callers simply try
// again.
std::string busctl(const kqltest::PrivateBus &bus, const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {"/usr/bin/busctl", "--address=" + bus.address()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string output;
    kqltest::runCommand(argv, output);
    return output;
}

std::string entryProperty(const kqltest::PrivateBus &bus, uint32_t seq, const std::string &name)
{
    char path[64];
    // Object paths carry the sequence number padded to ten digits, enough for the largest 32-bit
    // value: 2 becomes "0000000002". The whole path takes 50 characters, so it fits the buffer.
    std::snprintf(path, sizeof path, "/com/zarvane/tamrel/kqlmanager/kqlentry/%010u", seq);
    return busctl(bus, {"get-property", "com.zarvane.tamrel.kqlmanager", path,
                        "com.zarvane.tamrel.kqlmanager.KQLEntry", name});
}

bool eventuallyTrue(const std::function<bool()> &cond)
{
    // The condition is tried before the first sleep, so one that already holds costs no delay. The
    // sleeps add up to 10 seconds; the time that the condition itself takes, often a busctl
    // process, comes on top.
    for (int i = 0; i < 500; i++) {
        if (cond())
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

}  // namespace

using DaemonRestart = kqltest::StoreTest;

TEST_F(DaemonRestart, APreparedStoreComesBackOnTheBusAndTakesComments)
{
    using kqltest::Bytes;
    // The store is written before the daemon starts, because the daemon reads it while loading.
    // The three events have different IDs so that a property can be tied to its event.
    writeStore("event.log", kqltest::eventLogOf({kqltest::eventRecord(1, "TST001", "first"),
                                                 kqltest::eventRecord(2, "RAC1287", "fan"),
                                                 kqltest::eventRecord(3, "PSU0001", "power")}));
    writeStore("comments.log", kqltest::commentFileRecord(kqltest::commentRecord(2, "replaced the fan", "admin")));

    kqltest::PrivateBus bus;
    const std::string log = root().path() + "/kqlmanager.log";
    kqltest::ChildProcess daemon({kqltest::kqlmanagerPath()},
                                 {"KQL_ROOT=" + root().path(), "KQL_DEBUG_LEVEL=9",
                                  "KQL_DEBUG_LOG=" + log, "DBUS_SYSTEM_BUS_ADDRESS=" + bus.address()});
    ASSERT_TRUE(bus.waitForName("com.zarvane.tamrel.kqlmanager"));
    auto range = [&](const char *name) {
        return busctl(bus, {"get-property", "com.zarvane.tamrel.kqlmanager",
                            "/com/zarvane/tamrel/kqlmanager/KQL", "com.zarvane.tamrel.kqlmanager.KQL",
                            name});
    };
    // Polled, since owning the bus name is not taken as proof that the events are visible. Once
    // the end is 3 the load has come through, and the start needs only one read.
    ASSERT_TRUE(eventuallyTrue([&] { return range("EndSeqNum") == "u 3\n"; })) << readAll(log);
    EXPECT_EQ(range("StartSeqNum"), "u 1\n");

    const std::string managed =
        busctl(bus, {"call", "com.zarvane.tamrel.kqlmanager", "/com/zarvane/tamrel/kqlmanager/kqlentry",
                     "org.freedesktop.DBus.ObjectManager", "GetManagedObjects"});
    for (const char *path : {"kqlentry/0000000001", "kqlentry/0000000002", "kqlentry/0000000003"})
        EXPECT_NE(managed.find(path), std::string::npos) << path;
    EXPECT_EQ(entryProperty(bus, 3, "MessageID"), "s \"PSU0001\"\n");
    // busctl prints a string in quotes and escapes the quotes inside it, hence the doubled escapes
    // in the searched text. Only the author and the comment are matched, and what stands before
    // them in the entry is left open.
    EXPECT_NE(entryProperty(bus, 2, "AdditionalData").find("\\\"admin\\\",\\\"replaced the fan\\\"]"),
              std::string::npos)
        << entryProperty(bus, 2, "AdditionalData");

    // A comment over the bus for a held event is merged into it.
    const std::string submitted = busctl(
        bus, {"call", "com.zarvane.tamrel.kqlmanager", "/com/zarvane/tamrel/kqlmanager/KQL",
              "com.zarvane.tamrel.kqlmanager.KQL", "SubmitKQLog", "qqquqqtsqa{ss}", "8", "0", "0",
              "1", "0", "0", "0", "", "1", "1", "Comment",
              "[\"2024-03-05T14:07:09+0000\",\"root\",\"checked the log\"]"});
    // In the call above the leading 8 marks a comment, and the 32-bit 1 is the number of the event
    // it belongs to. The reply "i 0" only says that the command was accepted, so the merged text
    // is polled for below.
    EXPECT_EQ(submitted, "i 0\n");
    EXPECT_TRUE(eventuallyTrue([&] {
        return entryProperty(bus, 1, "AdditionalData").find("checked the log") != std::string::npos;
    })) << entryProperty(bus, 1, "AdditionalData");
    // Read from the file while the daemon is still running: the comment must be on disk already
    // and not only after an orderly stop.
    EXPECT_NE(readAll(storePath("comments.log")).find("checked the log"), std::string::npos);

    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait(30s), 0);
}

TEST_F(DaemonRestart, ConfigResultsWithAnEntityNeitherCrashesAnExportNorBreaksIt)
{
    writeStore("event.log", kqltest::eventLogOf({kqltest::eventRecord(1, "TST001", "first")}));
    kqltest::PrivateBus bus;
    const std::string log = root().path() + "/kqlmanager.log";
    kqltest::ChildProcess daemon({kqltest::kqlmanagerPath()},
                                 {"KQL_ROOT=" + root().path(), "KQL_DEBUG_LEVEL=9",
                                  "KQL_DEBUG_LOG=" + log, "DBUS_SYSTEM_BUS_ADDRESS=" + bus.address(),
                                  "KQL_MESSAGE_REGISTRY=" + root().path() + "/no-registry.json"});
    ASSERT_TRUE(bus.waitForName("com.zarvane.tamrel.kqlmanager"));
    // Puts the object path and interface in front, so that callers give just the method, its
    // signature and the arguments.
    auto call = [&](std::vector<std::string> args) {
        std::vector<std::string> argv = {"call", "com.zarvane.tamrel.kqlmanager",
                                         "/com/zarvane/tamrel/kqlmanager/KQL",
                                         "com.zarvane.tamrel.kqlmanager.KQL"};
        argv.insert(argv.end(), args.begin(), args.end());
        return busctl(bus, argv);
    };
    auto end = [&] {
        return busctl(bus, {"get-property", "com.zarvane.tamrel.kqlmanager", "/com/zarvane/tamrel/kqlmanager/KQL",
                            "com.zarvane.tamrel.kqlmanager.KQL", "EndSeqNum"});
    };
    // The prepared event has to be loaded before the next one is submitted, so that the new event
    // takes number 2 and the end can be used to tell when it is held.
    ASSERT_TRUE(eventuallyTrue([&] { return end() == "u 1\n"; })) << readAll(log);

    // The message holds a CDATA end mark, an undefined entity and a reference to a character that
    // XML 1.0 forbids. ConfigResults holds a document type of its own, which cannot stand inside
    // another document. Copied unchanged into an export, these would break it.
    EXPECT_EQ(call({"SubmitKQLog", "qqquqqtsqa{ss}", "0", "0", "4", "0", "66", "3", "0", "TST001", "2", "2",
                    "Message", "]]> &bogus; &#1;",
                    "ConfigResults", "<!DOCTYPE c [<!ENTITY x \"y\">]><c>&x;</c>"}),
              "i 0\n");
    ASSERT_TRUE(eventuallyTrue([&] { return end() == "u 2\n"; })) << readAll(log);

    // Both values of the first argument are tried, because each must cope with the submitted
    // event.
    for (const char *cacheOnly : {"1", "0"}) {
        const std::string reply = call({"ExportKQLog", "qb", cacheOnly, "false"});
        ASSERT_EQ(reply.rfind("s \"", 0), 0u) << cacheOnly << " " << reply << readAll(log);
        // Strips the type letter, the quotes and the line break: the reply s "/tmp/x" with its
        // line break has 11 characters, and the 6 from position 3 are the path. The assertion
        // above must come first, since substr throws on an empty reply.
        const std::string path = reply.substr(3, reply.size() - 5);
        ASSERT_TRUE(kqltest::fileExists(path)) << path;
    }
    EXPECT_EQ(end().rfind("u ", 0), 0u) << "the daemon still answers\n" << readAll(log);
    const std::string cacheExport = readAll(resolve("/var/run/kqlpop/kqlog_0.xml"));
    // The parser is not asked to recover, so a document that is not well formed gives null.
    // xmlFreeDoc accepts null, so it needs no check of its own.
    xmlDocPtr doc = xmlReadMemory(cacheExport.data(), static_cast<int>(cacheExport.size()), "x.xml", nullptr,
                                  XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    EXPECT_NE(doc, nullptr) << cacheExport;
    xmlFreeDoc(doc);
    // A well-formed export could also come from leaving the element out, so its presence is
    // checked separately.
    EXPECT_NE(cacheExport.find("<ConfigResults>"), std::string::npos) << cacheExport;

    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait(30s), 0);
}

namespace {

// The debug level that the installed unit sets (Environment=KQL_DEBUG_LEVEL=N);
// "" when it sets none.
std::string unitDebugLevel()
{
    // Reads the unit from the build folder. Only a line that begins with the key counts, so one
    // that is commented out is passed over, and the first match wins.
    std::ifstream in(KQL_BINARY_DIR "/data/kqlmanager.service");
    const std::string key = "Environment=KQL_DEBUG_LEVEL=";
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key, 0) == 0)
            return line.substr(key.size());
    return "";
}

// One kind of call in the storm. A repeating kind takes the text of the call before it, so it must
// not be first in the list, and it repeats an event only when the kind before it has the same ID
// and severity.
struct StormEvent {
    const char *messageID;
    uint16_t severity;
    bool repeat;  // the same text as the event before it
};

// Runs inside sd_bus_process on the sending thread, so the counter needs no lock. The reply is not
// looked at, and a refusal counts as an answer just like an acceptance.
int countReply(sd_bus_message *, void *userdata, sd_bus_error *)
{
    ++*static_cast<size_t *>(userdata);
    return 0;
}

// Sends `count` SubmitKQLog calls of the kinds in turn, up to 64 unanswered
// at a time; returns the number answered.
size_t submitStorm(const std::string &address, const std::vector<StormEvent> &kinds, size_t count)
{
    size_t answered = 0;
    sd_bus *bus = nullptr;
    sd_bus_new(&bus);
    sd_bus_set_address(bus, address.c_str());
    sd_bus_set_bus_client(bus, 1);
    if (sd_bus_start(bus) < 0) {
        sd_bus_flush_close_unref(bus);
        return answered;
    }
    size_t sent = 0;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (answered < count && std::chrono::steady_clock::now() < deadline) {
        // Fills the window before any replies are read: with 70 sent and 10 answered, 60 are open
        // and four more go out.
        for (; sent < count && sent - answered < 64; sent++) {
            const StormEvent &kind = kinds[sent % kinds.size()];
            // With the test's four kinds, calls 0 to 5 carry the texts 0, 0, 2, 3, 4 and 4, so
            // every second call of a group repeats the first.
            const std::string text = "storm " + std::to_string(kind.repeat ? sent - 1 : sent);
            sd_bus_message *call = nullptr;
            sd_bus_message_new_method_call(bus, &call, "com.zarvane.tamrel.kqlmanager",
                                           "/com/zarvane/tamrel/kqlmanager/KQL",
                                           "com.zarvane.tamrel.kqlmanager.KQL", "SubmitKQLog");
            // sd-bus takes the arguments by the widths in the signature, so each value is given
            // its exact type; a plain int in the place of the 64-bit time would be read wrongly.
            sd_bus_message_append(call, "qqquqqtsq", uint16_t{0}, uint16_t{0}, uint16_t{4}, uint32_t{0},
                                  uint16_t{66}, kind.severity, uint64_t{1700000000}, kind.messageID,
                                  uint16_t{1});
            sd_bus_message_append(call, "a{ss}", 1, "Message", text.c_str());
            sd_bus_call_async(bus, nullptr, call, countReply, &answered, 0);
            // The pending call holds its own reference to the message, so this one can be dropped
            // right after queuing.
            sd_bus_message_unref(call);
        }
        // Handles everything that has already arrived before waiting, as each reply may open room
        // in the window.
        while (sd_bus_process(bus, nullptr) > 0) {
        }
        // Waits 100 ms at the longest, so the deadline is looked at again even when no reply
        // comes.
        sd_bus_wait(bus, 100000);
    }
    sd_bus_flush_close_unref(bus);
    return answered;
}

}  // namespace

// Under the installed unit the daemon's standard error is the journal's
// stream. At the debug level the unit sets, a storm of events (stored ones,
// repeats, IDs outside the registry, refused ones) writes at most one line per
// event, and an error still gets through, with its priority.
TEST_F(Daemon, AtTheUnitsDebugLevelAStormWritesAtMostOneJournalLinePerEvent)
{
    // Taken from the unit itself, so a change of its level is tested here without touching this
    // code.
    const std::string level = unitDebugLevel();
    ASSERT_FALSE(level.empty()) << "the unit sets no KQL_DEBUG_LEVEL";
    const std::string out = root().path() + "/journal-stream.txt";
    const std::string stream = journalStream(out);
    ASSERT_FALSE(stream.empty());
    kqltest::PrivateBus bus;
    kqltest::ChildProcess daemon({kqltest::kqlmanagerPath()},
                                 {"KQL_ROOT=" + root().path(), "JOURNAL_STREAM=" + stream,
                                  "KQL_DEBUG_LEVEL=" + level, "KQL_DEBUG_LOG=",
                                  "DBUS_SYSTEM_BUS_ADDRESS=" + bus.address()},
                                 out);
    ASSERT_TRUE(bus.waitForName("com.zarvane.tamrel.kqlmanager")) << readAll(out);

    const std::vector<StormEvent> kinds = {
        {"TST001", 3, false},  // a new event
        {"TST001", 3, true},   // a repeat of the event before it
        {"ZZZ999", 3, false},  // outside the registry
        {"TST001", 9, false},  // no such severity
    };
    // A multiple of four, so each kind is sent 100 times.
    constexpr size_t kEvents = 400;
    ASSERT_EQ(submitStorm(bus.address(), kinds, kEvents), kEvents);
    // The storm is over once the end of the log stays where it is.
    std::string last;
    // Settled means that two reads in a row agree, a good 300 ms apart. "u 0" is refused, because
    // the end also stands still before the first event has been stored.
    EXPECT_TRUE(eventuallyTrue([&] {
        const std::string now = busctl(bus, {"get-property", "com.zarvane.tamrel.kqlmanager",
                                             "/com/zarvane/tamrel/kqlmanager/KQL",
                                             "com.zarvane.tamrel.kqlmanager.KQL", "EndSeqNum"});
        const bool settled = now == last && now != "u 0\n";
        last = now;
        if (!settled)
            std::this_thread::sleep_for(300ms);
        return settled;
    })) << last;
    const std::string storm = readAll(out);
    // The file holds the output since the start of the daemon, so the start-up lines count against
    // the 400 as well.
    EXPECT_LE(static_cast<size_t>(std::count(storm.begin(), storm.end(), '\n')), kEvents)
        << storm.substr(0, 2000);

    bus.kill();
    EXPECT_EQ(daemon.wait(30s), 1);
    const std::string text = readAll(out);
    // The search begins where the storm's output ended, so an error line from the storm itself
    // cannot satisfy it.
    EXPECT_NE(text.find("<3>[", storm.size()), std::string::npos) << text.substr(storm.size());
    EXPECT_NE(text.find("] m72 l2 KQL_dbus_main_loop: bus connection lost", storm.size()), std::string::npos)
        << text.substr(storm.size());
}

// Commands spooled while the service was down are handled before the bus is
// served; their announcements go out once it is, in order: the spooled
// event's KQLEntryEventAdded and the spooled comment's
// KQLEntryEventCommentAdded reach a client that was waiting for them.
TEST_F(DaemonRestart, SpooledCommandsAreAnnouncedOnceTheBusIsServed)
{
    using kqltest::Bytes;
    // The highest stored number is 2, so the spooled event has to become number 3, which one of
    // the spooled comments relies on.
    writeStore("event.log", kqltest::eventLogOf({kqltest::eventRecord(1, "TST001", "first"),
                                                 kqltest::eventRecord(2, "RAC1287", "fan")}));
    writeStore("comments.log", {});
    // Frames a spool entry: a 32-bit length, a 32-bit type and the record. The length counts the
    // type but not itself, so a record of 100 bytes gets the length 104 and takes 108 bytes in the
    // file.
    auto block = [](uint32_t type, const Bytes &record) {
        Bytes out(8);
        kql_put_u32(out.data(), static_cast<uint32_t>(4 + record.size()));
        kql_put_u32(out.data() + 4, type);
        out.insert(out.end(), record.begin(), record.end());
        return out;
    };
    // Type 0 is an event and 8 a comment. The event is spooled with number 0 and gets its real one
    // from the daemon. The order matters, since the last comment names event 3, which exists only
    // after the first block has been handled.
    kqltest::writeFile(runtimePath("DMDownKQLog"),
                       kqltest::concat({block(0, kqltest::eventRecord(0, "TST001", "spooled event")),
                                        block(8, kqltest::commentRecord(2, "spooled note", "admin")),
                                        block(8, kqltest::commentRecord(3, "note on the spooled event"))}));

    kqltest::PrivateBus bus;
    kqltest::BusClient client;
    // Subscribed before the daemon starts, because a bus does not keep signals for clients that
    // come later.
    client.subscribe("type='signal',interface='com.zarvane.tamrel.kqlmanager.KQL'");
    const std::string log = root().path() + "/kqlmanager.log";
    kqltest::ChildProcess daemon({kqltest::kqlmanagerPath()},
                                 {"KQL_ROOT=" + root().path(), "KQL_DEBUG_LEVEL=9",
                                  "KQL_DEBUG_LOG=" + log, "DBUS_SYSTEM_BUS_ADDRESS=" + bus.address()});
    auto seqs = [&](const char *member, bool withFilter) {
        std::vector<uint32_t> out;
        for (auto &r : client.named(member))
            out.push_back(kqltest::readEventSignal(r.message.get(), withFilter).seqNumber);
        return out;
    };
    EXPECT_TRUE(client.waitFor([&] { return seqs("KQLEntryEventCommentAdded", false).size() >= 2; }, 20s))
        << readAll(log);
    // Comparing the whole list checks the order and also that no comment was announced twice.
    EXPECT_EQ(seqs("KQLEntryEventCommentAdded", false), (std::vector<uint32_t>{2, 3}));
    std::vector<uint32_t> added = seqs("KQLEntryEventAdded", true);
    // Only the spooled event is looked for, so announcements of other events do not fail the test.
    EXPECT_NE(std::find(added.begin(), added.end(), 3u), added.end()) << client.describeReceived();
    const auto comment = client.named("KQLEntryEventCommentAdded");
    ASSERT_FALSE(comment.empty());
    const auto items = kqltest::readEventSignal(comment[0].message.get(), false).items;
    // Checked before at() is called below, which would throw on a missing key and hide what was
    // received.
    ASSERT_EQ(items.count("Comment"), 1u) << client.describeReceived();
    EXPECT_NE(std::get<std::string>(items.at("Comment")).find("spooled note"), std::string::npos);

    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait(30s), 0);
}
