// scripts/start.sh for real: the start builds (a no-op on the tested build),
// starts a private bus and the daemon in a run folder of the test, prints
// lines that a shell takes as they are, refuses a second start on the same
// folder through its lock (naming what holds it), never removes a socket
// with a bus behind it, shows this run's lines of the debug log when the
// daemon fails, and stops in order on Ctrl-C (SIGINT) and SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/private_bus.hpp"
#include "tests/support/test_root.hpp"

namespace {

using namespace std::chrono_literals;

std::string readAll(const std::string &path)
{
    auto bytes = kqltest::readFile(path);
    return std::string(bytes.begin(), bytes.end());
}

class StartScript : public kqltest::KqlTest {
protected:
    void SetUp() override
    {
        KqlTest::SetUp();
        run_ = root().path() + "/run";
        // A cross build's programs run through the emulator: the start is
        // told so, and the tools that the pasted lines run are wrapped.
        emulator_ = kqltest::emulatorRunnable(root().path() + "/bin");
        if (!emulator_.empty())
            for (const char *tool : {"kqllog", "kqlstore"})
                kqltest::shellRunnable(std::string(KQL_BINARY_DIR) + "/tools/" + tool, root().path() + "/bin");
    }

    // The start's environment.
    std::vector<std::string> startEnv() const
    {
        if (emulator_.empty())
            return {};
        return {"KQL_EMULATOR=" + emulator_};
    }

    std::vector<std::string> startCommand(const std::vector<std::string> &extra = {}) const
    {
        std::vector<std::string> argv = {"/bin/bash", std::string(KQL_SOURCE_DIR) + "/scripts/start.sh",
                                         "--run", run_, "--build", KQL_BINARY_DIR};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return argv;
    }

    // Waits until the start's output says the daemon serves.
    bool waitReady(kqltest::ChildProcess &start, const std::string &out)
    {
        const auto deadline = std::chrono::steady_clock::now() + 180s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (readAll(out).find("To stop: ") != std::string::npos)
                return true;
            if (!start.running())
                break;
            std::this_thread::sleep_for(50ms);
        }
        kqltest::reportWait("the start did not get ready:\n" + readAll(out) + "\ndaemon log:\n" +
                            readAll(run_ + "/kqlmanager.log"));
        return false;
    }

    // The export lines of the output, run by a shell before `command`.
    int runWithExports(const std::string &out, const std::string &command, std::string &output) const
    {
        std::istringstream lines(readAll(out));
        std::string script;
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("  export ", 0) == 0)
                script += line + "\n";
        if (!emulator_.empty())
            script += "export PATH='" + root().path() + "/bin':\"$PATH\"\n";
        script += command + "\n";
        return kqltest::runCommand({"/bin/bash", "-c", script}, output,
                                   {"KQL_ROOT=", "DBUS_SYSTEM_BUS_ADDRESS="});
    }

    std::string socket() const { return run_ + "/bus/system_bus_socket"; }

    std::string run_;
    std::string emulator_;
};

}  // namespace

TEST_F(StartScript, ASecondStartOnTheSameRunFolderIsRefusedAndTheFirstServesOn)
{
    const std::string outA = root().path() + "/a.out";
    kqltest::ChildProcess first(startCommand(), startEnv(), outA);
    ASSERT_TRUE(waitReady(first, outA));
    const std::string text = readAll(outA);
    EXPECT_NE(text.find("building kqlmanager kqllog kqlstore kqlcfg kqlfiltercache"), std::string::npos)
        << text;
    EXPECT_NE(text.find("kqlmanager logs to " + run_ + "/kqlmanager.log\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  export DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + socket() + "\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("  export KQL_ROOT=" + run_ + "/root\n"), std::string::npos) << text;
    EXPECT_NE(text.find("kill -TERM " + std::to_string(first.pid())), std::string::npos) << text;

    // The lines are taken by a shell as printed: the tools reach the service
    // and its data root.
    std::string output;
    ASSERT_EQ(runWithExports(outA, "kqllog submit TST001 --arg pasted && kqlstore seq", output), 0)
        << output;

    std::string second;
    EXPECT_EQ(kqltest::runCommand(startCommand(), second, startEnv()), 1) << second;
    EXPECT_NE(second.find("the service already runs from " + run_), std::string::npos) << second;
    EXPECT_NE(second.find("started by process " + std::to_string(first.pid())), std::string::npos)
        << second;
    EXPECT_EQ(second.find("building"), std::string::npos) << "a refused start builds nothing";
    EXPECT_TRUE(kqltest::fileExists(socket()));
    bool stored = false;
    for (int i = 0; i < 100 && !stored; i++) {
        ASSERT_EQ(runWithExports(outA, "kqllog range", output), 0) << output;
        stored = output.find("EndSeqNum=1") != std::string::npos;
        if (!stored)
            std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(stored) << output;

    // Ctrl-C: the daemon stops first, in order, then the bus; the status is
    // the daemon's.
    first.signal(SIGINT);
    EXPECT_EQ(first.wait(60s), 0) << readAll(outA);
    EXPECT_NE(readAll(run_ + "/kqlmanager.log").find("kqlmanager: stopped"), std::string::npos);
    EXPECT_EQ(readAll(run_ + "/kqlmanager.log").find("bus connection lost"), std::string::npos);

    // The lock went with it: the next start runs, keeps the stored event, and
    // stops on SIGTERM.
    const std::string outC = root().path() + "/c.out";
    kqltest::ChildProcess third(startCommand(), startEnv(), outC);
    ASSERT_TRUE(waitReady(third, outC));
    ASSERT_EQ(runWithExports(outC, "kqllog range", output), 0) << output;
    EXPECT_NE(output.find("EndSeqNum=1"), std::string::npos) << output;
    third.signal(SIGTERM);
    EXPECT_EQ(third.wait(60s), 0) << readAll(outC);
}

TEST_F(StartScript, ResetStartsFromAnEmptyDataRoot)
{
    struct Case {
        bool reset;
        bool markerKept;
    };
    for (const Case c : {Case{false, true}, Case{true, false}}) {
        SCOPED_TRACE(c.reset ? "--reset" : "no --reset");
        std::filesystem::create_directories(run_ + "/root");
        kqltest::writeText(run_ + "/root/marker", "left from before");
        kqltest::writeText(run_ + "/kqlmanager.log", "old log line\n");
        const std::string out = root().path() + "/reset.out";
        std::vector<std::string> extra;
        if (c.reset)
            extra.push_back("--reset");
        kqltest::ChildProcess start(startCommand(extra), startEnv(), out);
        ASSERT_TRUE(waitReady(start, out));
        EXPECT_EQ(kqltest::fileExists(run_ + "/root/marker"), c.markerKept);
        EXPECT_EQ(readAll(run_ + "/kqlmanager.log").find("old log line") != std::string::npos,
                  c.markerKept);
        EXPECT_TRUE(kqltest::fileExists(run_ + "/root/etc/default/msgIDEFCfg32.bin"));
        start.signal(SIGTERM);
        EXPECT_EQ(start.wait(60s), 0) << readAll(out);
    }
}

// A bus that the start did not launch keeps its socket; a socket left by a
// bus that died is replaced.
TEST_F(StartScript, ASocketWithABusBehindItIsNeverRemoved)
{
    std::filesystem::create_directories(run_ + "/bus");
    std::string output;
    {
        kqltest::ChildProcess foreign({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile",
                                       "--address=unix:path=" + socket()},
                                      {}, root().path() + "/foreign.out");
        for (int i = 0; i < 200 && !kqltest::fileExists(socket()); i++)
            std::this_thread::sleep_for(20ms);
        ASSERT_TRUE(kqltest::fileExists(socket()));

        EXPECT_EQ(kqltest::runCommand(startCommand(), output, startEnv()), 1) << output;
        EXPECT_NE(output.find("a bus that this start did not launch answers on " + socket()),
                  std::string::npos)
            << output;
        EXPECT_TRUE(kqltest::fileExists(socket()));
        EXPECT_TRUE(foreign.running());
        foreign.signal(SIGKILL);  // dies without removing its socket
        foreign.wait();
    }
    ASSERT_TRUE(kqltest::fileExists(socket()));

    const std::string out = root().path() + "/after.out";
    kqltest::ChildProcess start(startCommand(), startEnv(), out);
    ASSERT_TRUE(waitReady(start, out));
    start.signal(SIGTERM);
    EXPECT_EQ(start.wait(60s), 0) << readAll(out);
}

namespace {

// The processes that hold `path` open, as /proc shows them.
std::vector<pid_t> holdersOf(const std::string &path)
{
    std::vector<pid_t> pids;
    std::error_code error;
    for (const auto &process : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = process.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::error_code fdError;
        for (const auto &fd : std::filesystem::directory_iterator(process.path() / "fd", fdError)) {
            std::error_code linkError;
            if (std::filesystem::read_symlink(fd.path(), linkError) == path) {
                pids.push_back(static_cast<pid_t>(std::stol(name)));
                break;
            }
        }
    }
    return pids;
}

// Ends the given processes at scope exit: SIGTERM, and SIGKILL to what is
// still there after a while.
class EndsAtExit {
public:
    explicit EndsAtExit(std::vector<pid_t> pids) : pids_(std::move(pids)) {}
    ~EndsAtExit()
    {
        for (pid_t pid : pids_)
            ::kill(pid, SIGTERM);
        for (int i = 0; i < 200 && std::any_of(pids_.begin(), pids_.end(), [](pid_t pid) { return ::kill(pid, 0) == 0; });
             i++)
            std::this_thread::sleep_for(50ms);
        for (pid_t pid : pids_)
            ::kill(pid, SIGKILL);
    }
    EndsAtExit(const EndsAtExit &) = delete;
    EndsAtExit &operator=(const EndsAtExit &) = delete;

private:
    std::vector<pid_t> pids_;
};

}  // namespace

// A start killed with SIGKILL leaves its bus and daemon running, with the
// lock: the next start names them.
TEST_F(StartScript, AfterAKilledStartTheRefusalNamesTheProcessesThatOutlivedIt)
{
    const std::string out = root().path() + "/killed.out";
    kqltest::ChildProcess first(startCommand(), startEnv(), out);
    ASSERT_TRUE(waitReady(first, out));
    std::smatch match;
    const std::string ready = readAll(out);
    ASSERT_TRUE(std::regex_search(ready, match, std::regex("kqlmanager runs \\(pid ([0-9]+)\\)"))) << ready;
    const pid_t daemon = static_cast<pid_t>(std::stol(match[1]));
    first.signal(SIGKILL);
    first.wait();
    const std::vector<pid_t> left = holdersOf(run_ + "/start.lock");
    EndsAtExit cleanup(left);
    ASSERT_EQ(left.size(), 2u) << "the bus and the daemon";
    EXPECT_NE(std::find(left.begin(), left.end(), daemon), left.end());

    std::string second;
    EXPECT_EQ(kqltest::runCommand(startCommand(), second, startEnv()), 1) << second;
    EXPECT_NE(second.find("these processes outlived the start that launched them"), std::string::npos) << second;
    for (pid_t pid : left)
        EXPECT_TRUE(std::regex_search(second, std::regex("\n +" + std::to_string(pid) + " "))) << pid << "\n"
                                                                                              << second;
    EXPECT_NE(second.find("dbus-daemon --config-file=" + run_ + "/bus/system.conf"), std::string::npos) << second;
    EXPECT_NE(second.find("/daemon/kqlmanager"), std::string::npos) << second;
    EXPECT_EQ(second.find("started by process"), std::string::npos) << second;
    EXPECT_EQ(second.find("building"), std::string::npos) << "a refused start builds nothing";
}

// A daemon that ends at once: the start shows the lines of its own run, not
// those a run before it left in the debug log.
TEST_F(StartScript, AFailureShowsOnlyThisRunsLinesOfTheDebugLog)
{
    std::filesystem::create_directories(run_);
    kqltest::writeText(run_ + "/kqlmanager.log", "a line of an earlier run\n");
    std::string output;
    EXPECT_EQ(kqltest::runCommand(startCommand({"--debug-level", "12"}), output, startEnv()), 2) << output;
    EXPECT_NE(output.find("this run's end of " + run_ + "/kqlmanager.log"), std::string::npos) << output;
    EXPECT_NE(output.find("--debug-level 12: a level from 0 to 9"), std::string::npos) << output;
    EXPECT_EQ(output.find("a line of an earlier run"), std::string::npos) << output;
    EXPECT_NE(readAll(run_ + "/kqlmanager.log").find("a line of an earlier run"), std::string::npos)
        << "the debug log keeps its earlier lines";
}

// The build takes its jobs from CMAKE_BUILD_PARALLEL_LEVEL when that is set,
// and one a core otherwise.
TEST_F(StartScript, TheBuildTakesItsJobsFromCMakesParallelLevel)
{
    const std::string bin = root().path() + "/cmake-bin";
    const std::string calls = root().path() + "/cmake-calls";
    std::filesystem::create_directories(bin);
    const char *path = std::getenv("PATH");
    const std::string searchPath = path != nullptr ? path : "/usr/bin:/bin";
    kqltest::writeText(bin + "/cmake", "#!/bin/sh\necho \"level=${CMAKE_BUILD_PARALLEL_LEVEL-unset} $*\" >> '" +
                                           calls + "'\nPATH='" + searchPath + "' exec cmake \"$@\"\n");
    std::filesystem::permissions(bin + "/cmake", std::filesystem::perms::owner_all);
    // The run's own setting (scripts/test.sh may be given one) is not the test's.
    ::unsetenv("CMAKE_BUILD_PARALLEL_LEVEL");
    struct Case {
        const char *level;  // nullptr: not set
        const char *call;   // how the build is called
    };
    for (const Case c : {Case{"3", "level=3 --build " KQL_BINARY_DIR " --target"},
                         Case{nullptr, "level=unset --build " KQL_BINARY_DIR " -j"}}) {
        SCOPED_TRACE(c.level != nullptr ? c.level : "unset");
        std::filesystem::remove(calls);
        std::vector<std::string> env = startEnv();
        env.push_back("PATH=" + bin + ":" + searchPath);
        if (c.level != nullptr)
            env.push_back(std::string("CMAKE_BUILD_PARALLEL_LEVEL=") + c.level);
        std::string output;
        kqltest::runCommand(startCommand({"--debug-level", "12"}), output, env);
        EXPECT_NE(readAll(calls).find(c.call), std::string::npos) << readAll(calls) << output;
    }
}
