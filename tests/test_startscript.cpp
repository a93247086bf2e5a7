// scripts/start.sh for real: the start builds (a no-op on the tested build),
// starts a private bus and the daemon in a run folder of the test, prints
// lines that a shell takes as they are, refuses a second start on the same
// folder through its lock, never removes a socket with a bus behind it, and
// stops in order on Ctrl-C (SIGINT) and SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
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
