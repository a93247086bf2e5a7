// Crash consistency of the daemon: flooded on a private bus past several
// archives and killed with SIGKILL, at random moments and at each step of
// the archive (through the KQL_FAULT_POINT fault arming). After each restart
// the daemon starts and stops in order, `kqlstore check` is clean, no event is
// held twice across the archives and event.log, no EventSeqNumber belongs to
// two events, and every event stored before the kill is still held.
//
// The normal run does one round per archive step and a few random kills.
// Long mode, by hand:
//   KQL_CRASH_ROUNDS=200 build/release/tests/test_crash --gtest_filter='*Random*'
//   KQL_CRASH_STEP_HITS=5 build/release/tests/test_crash --gtest_filter='*Step*'
// (KQL_CRASH_START picks the random sequence; the rounds print a summary.)
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "records/kqlogrecord.h"
#include "tests/support/announcements.hpp"
#include "tests/support/flood.hpp"
#include "tests/support/private_bus.hpp"
#include "tests/support/store_fixture.hpp"
#include "tests/support/store_scan.hpp"
#include "tests/support/test_root.hpp"

namespace {

using namespace std::chrono_literals;

const std::string kKqlStore = std::string(KQL_BINARY_DIR) + "/tools/kqlstore";
constexpr const char *kTag = "crash:";
// Events of about 7 KiB: the log reaches the archive size threshold after
// some 130 of them, so a flood passes an archive every second or so.
constexpr size_t kPadding = 7000;

using kqltest::Flood;
using kqltest::Holding;

Holding scan(const kqltest::TempRoot &root)
{
    return kqltest::scanStore(root, kTag);
}

class CrashConsistency : public kqltest::KqlTest {
protected:
    std::vector<std::string> daemonEnv(const std::string &faultPoint = "") const
    {
        std::vector<std::string> env = {"KQL_ROOT=" + root().path(), "KQL_DEBUG_LEVEL=3",
                                        "KQL_DEBUG_LOG=" + root().path() + "/kqlmanager.log",
                                        "DBUS_SYSTEM_BUS_ADDRESS=" + bus_.address()};
        if (!faultPoint.empty())
            env.push_back("KQL_FAULT_POINT=" + faultPoint);
        return env;
    }

    // Floods a daemon until it dies at the armed fault point or, without
    // one, until `killAfter` passes and it is killed. True when it died by
    // SIGKILL.
    bool floodUntilKilled(const std::string &faultPoint, std::chrono::milliseconds killAfter)
    {
        kqltest::ChildProcess daemon({kqltest::kqlmanagerPath()}, daemonEnv(faultPoint));
        if (!bus_.waitForName("com.zarvane.tamrel.kqlmanager", 20s)) {
            ADD_FAILURE() << "the daemon did not come up";
            return false;
        }
        Flood flood(bus_.address(), next_, kTag, kPadding);
        auto deadline = std::chrono::steady_clock::now() + killAfter;
        while (daemon.running() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        if (faultPoint.empty() || daemon.running())
            daemon.signal(SIGKILL);
        int status = daemon.wait(20s);
        flood.stop();
        accepted_ += flood.acceptedCount();
        return status == 128 + SIGKILL;
    }

    // Starts the daemon on the store as a kill left it, lets it load, and
    // stops it; then checks the store against what was held before.
    void restartAndCheck(const Holding &before, const std::string &round)
    {
        {
            kqltest::ChildProcess daemon({kqltest::kqlmanagerPath()}, daemonEnv());
            ASSERT_TRUE(bus_.waitForName("com.zarvane.tamrel.kqlmanager", 20s))
                << round << ": the daemon did not start";
            daemon.signal(SIGTERM);
            ASSERT_EQ(daemon.wait(60s), 0) << round << ": the daemon did not stop in order";
        }
        std::string output;
        EXPECT_EQ(kqltest::runCommand({kKqlStore, "check"}, output, {"KQL_ROOT=" + root().path()}), 0)
            << round << ": " << output;

        const Holding after = scan(root());
        for (const std::string &problem : after.problems)
            ADD_FAILURE() << round << ": " << problem;
        for (const auto &[id, count] : after.events)
            EXPECT_EQ(count, 1) << round << ": " << id << " is held " << count << " times";
        for (const auto &[id, count] : before.events)
            EXPECT_EQ(after.events.count(id), 1u) << round << ": " << id << " was lost";
        for (const auto &[number, id] : after.eventNumbers) {
            auto [slot, fresh] = eventNumbers_.emplace(number, id);
            EXPECT_TRUE(fresh || slot->second == id)
                << round << ": EventSeqNumber " << number << " given to " << slot->second
                << " and to " << id;
        }
        archivesMade_ = after.newestArchive;
        heldAtEnd_ = after.events.size();
    }

    // One round: flood, kill, look at what the kill left, restart, check.
    void round(const std::string &faultPoint, std::chrono::milliseconds killAfter,
               const std::string &name)
    {
        bool killed = floodUntilKilled(faultPoint, killAfter);
        if (!faultPoint.empty()) {
            EXPECT_TRUE(killed) << name << ": the fault point was not reached";
        }
        Holding before = scan(root());
        for (const std::string &problem : before.problems)
            if (!kqltest::isTornAppend(problem))
                ADD_FAILURE() << name << " (as killed): " << problem;
        restartAndCheck(before, name);
    }

    kqltest::PrivateBus bus_;
    std::atomic<uint64_t> next_{1};
    uint64_t accepted_ = 0;
    uint32_t archivesMade_ = 0;
    size_t heldAtEnd_ = 0;
    std::map<uint32_t, std::string> eventNumbers_;
};

}  // namespace

TEST_F(CrashConsistency, AKillAtEachArchiveStepLosesAndDoublesNothing)
{
    // The first archive of a fresh daemon, and the second, reach every step.
    const char *steps[] = {"archive-xml-written",    "archive-compressed",
                           "archive-file-placed",    "archive-history-written",
                           "archive-history-placed", "archive-store-rewritten"};
    // Short mode: each step once, at the first or the second archive of a
    // daemon. Long mode: KQL_CRASH_STEP_HITS=N kills at each of the first N.
    const char *setting = std::getenv("KQL_CRASH_STEP_HITS");
    const int hits = setting != nullptr ? std::max(1, std::atoi(setting)) : 0;
    int n = 0;
    for (const char *step : steps) {
        for (int hit = 1; hit <= std::max(hits, 1); hit++) {
            const int at = hits == 0 ? 1 + n++ % 2 : hit;
            const std::string point = std::string(step) + ":" + std::to_string(at);
            round(point, 60s, point);
            if (HasFailure())
                return;
        }
    }
    EXPECT_GE(archivesMade_, 3u) << "the flood passed several archives";
    std::printf("step rounds: events accepted %llu, archives made %u, events held at the end %zu\n",
                static_cast<unsigned long long>(accepted_), archivesMade_, heldAtEnd_);

    // A kill at the load's own step: the load after an archive placed without
    // its rewrite drops the archived events from event.log.
    ASSERT_TRUE(floodUntilKilled("archive-history-placed", 60s));
    Holding before = scan(root());
    {
        kqltest::ChildProcess daemon({kqltest::kqlmanagerPath()}, daemonEnv("load-archived-dropped"));
        EXPECT_EQ(daemon.wait(60s), 128 + SIGKILL) << "the load reached its step";
    }
    restartAndCheck(before, "load-archived-dropped");
}

// The counter attribute is not written for every event. Whenever a kill
// strikes, between passes or inside one, the restarted service must give
// numbers above every EventSeqNumber that was announced before the kill, so
// that no number is ever given twice, whatever the load makes of the log.
TEST_F(CrashConsistency, AKillLeavesTheCounterAboveEveryNumberGivenOut)
{
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> delay(150, 1200);
    for (int i = 0; i < 3 && !HasFailure(); i++) {
        const int ms = delay(random);
        const std::string name = "kill " + std::to_string(i) + " after " + std::to_string(ms) + " ms";
        kqltest::Announcements announced(bus_.address(), kTag);
        floodUntilKilled("", std::chrono::milliseconds(ms));
        const uint32_t highest = announced.highest();
        ASSERT_GT(highest, 0u) << name << ": nothing was announced";
        announced.stop();

        // The restarted service's own numbers, announced for events sent now.
        kqltest::Announcements after(bus_.address(), kTag);
        std::atomic<uint64_t> next{1};
        {
            kqltest::ChildProcess daemon({kqltest::kqlmanagerPath()}, daemonEnv());
            ASSERT_TRUE(bus_.waitForName("com.zarvane.tamrel.kqlmanager", 20s)) << name;
            Flood few(bus_.address(), next, "after:", 0);
            while (few.acceptedCount() < 5)
                std::this_thread::sleep_for(1ms);
            few.stop();
            for (int wait = 0; wait < 2000 && after.seen().size() < 5; wait++)
                std::this_thread::sleep_for(5ms);
            daemon.signal(SIGTERM);
            ASSERT_EQ(daemon.wait(60s), 0) << name;
        }
        after.stop();
        ASSERT_GE(after.seen().size(), 5u) << name;
        for (const auto &a : after.seen())
            EXPECT_GT(a.eventSeqNumber, highest)
                << name << ": " << a.id << " got EventSeqNumber " << a.eventSeqNumber << " after "
                << highest << " was announced before the kill";
        restartAndCheck(scan(root()), name);
    }
}

TEST_F(CrashConsistency, RandomKillsDuringAFloodLoseAndDoubleNothing)
{
    const char *setting = std::getenv("KQL_CRASH_ROUNDS");
    const int rounds = setting != nullptr ? std::atoi(setting) : 3;
    const char *startSetting = std::getenv("KQL_CRASH_START");
    const unsigned start = startSetting != nullptr ? static_cast<unsigned>(std::atoi(startSetting))
                                                   : std::random_device{}();
    std::mt19937 random(start);
    std::uniform_int_distribution<int> delay(100, 2500);
    auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; i++) {
        const int ms = delay(random);
        round("", std::chrono::milliseconds(ms),
              "round " + std::to_string(i) + " (random start " + std::to_string(start) + ", kill after " +
                  std::to_string(ms) + " ms)");
        if (HasFailure())
            return;
    }
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - begin);
    std::printf("crash rounds: %d, random start %u, events accepted %llu, archives made %u, events held at "
                "the end %zu, %lld s\n",
                rounds, start, static_cast<unsigned long long>(accepted_), archivesMade_, heldAtEnd_,
                static_cast<long long>(seconds.count()));
}
