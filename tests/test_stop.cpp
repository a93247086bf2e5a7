// A clean stop of the daemon loses nothing: SIGTERM during a flood lets the
// worker handle what is queued (or spool it, past its bound), and after a
// restart every event answered 0 is held, once, with the counter going on
// without a gap. A flood beside clears, comments and exports stops as
// cleanly (the ThreadSanitizer build runs it too: a report makes the daemon
// exit with another status).
//
// Long mode, by hand: KQL_STOP_ROUNDS=30 build/release/tests/test_stop
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/announcements.hpp"
#include "tests/support/flood.hpp"
#include "tests/support/private_bus.hpp"
#include "tests/support/service_loop.hpp"
#include "tests/support/store_scan.hpp"
#include "tests/support/test_root.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kKqlStore = std::string(KQL_BINARY_DIR) + "/tools/kqlstore";
constexpr const char *kService = "com.zarvane.tamrel.kqlmanager";
constexpr const char *kTag = "stop:";
// Events of about 7 KiB, so that the flood passes archives and keeps the
// queue full.
constexpr size_t kPadding = 7000;
constexpr int kFloods = 4;
constexpr int kInFlight = 16;

int rounds(int normal)
{
    const char *setting = std::getenv("KQL_STOP_ROUNDS");
    return setting != nullptr && *setting != '\0' ? std::max(1, std::atoi(setting)) : normal;
}

class Stop : public kqltest::KqlTest {
protected:
    std::vector<std::string> daemonEnv(const std::vector<std::string> &more = {}) const
    {
        std::vector<std::string> env = {"KQL_ROOT=" + root().path(), "KQL_DEBUG_LEVEL=4",
                                        "KQL_DEBUG_LOG=" + root().path() + "/kqlmanager.log",
                                        "DBUS_SYSTEM_BUS_ADDRESS=" + bus_.address()};
        env.insert(env.end(), more.begin(), more.end());
        return env;
    }
    std::unique_ptr<kqltest::ChildProcess> startDaemon(const std::vector<std::string> &more = {})
    {
        auto daemon = std::make_unique<kqltest::ChildProcess>(
            std::vector<std::string>{kqltest::kqlmanagerPath()}, daemonEnv(more));
        EXPECT_TRUE(bus_.waitForName(kService, 20s)) << "the daemon did not come up";
        return daemon;
    }
    void expectCleanStore(const std::string &round)
    {
        std::string output;
        EXPECT_EQ(kqltest::runCommand({kKqlStore, "check"}, output, {"KQL_ROOT=" + root().path()}), 0)
            << round << ": " << output;
    }
    bool spooled() const
    {
        struct stat st {};
        return ::stat(root().resolve("/var/run/kqlpop/DMDownKQLog").c_str(), &st) == 0 && st.st_size > 0;
    }

    // One round: a flood, SIGTERM after `after`, a restart. Every event
    // answered 0 must be held once, and the numbers the restarted service
    // gives follow the highest one stored without a gap.
    void round(std::chrono::milliseconds after, const std::vector<std::string> &more,
               const std::string &name)
    {
        std::vector<kqltest::Flood::Accepted> accepted;
        {
            auto daemon = startDaemon(more);
            std::vector<std::unique_ptr<kqltest::Flood>> floods;
            // Half of them durable: their answers are only given once stored.
            for (int i = 0; i < kFloods; i++)
                floods.push_back(std::make_unique<kqltest::Flood>(
                    bus_.address(), next_, kTag, kPadding,
                    i % 2 == 0 ? kqltest::Flood::Method::Queued : kqltest::Flood::Method::Durable,
                    kInFlight));
            std::this_thread::sleep_for(after);
            const auto stopAt = Clock::now();
            daemon->signal(SIGTERM);
            ASSERT_EQ(daemon->wait(60s), 0) << name << ": the daemon did not stop in order";
            const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopAt);
            longestStop_ = std::max(longestStop_, took);
            for (auto &flood : floods) {
                flood->stop();
                const auto mine = flood->accepted();
                accepted.insert(accepted.end(), mine.begin(), mine.end());
            }
        }
        spooledRounds_ += spooled() ? 1 : 0;
        const kqltest::Holding stopped = kqltest::scanStore(root(), kTag);
        const uint32_t highest = stopped.eventNumbers.empty() ? 0 : stopped.eventNumbers.rbegin()->first;

        // The restart replays what was spooled; one more event after it.
        {
            kqltest::Announcements announced(bus_.address(), kTag);
            auto daemon = startDaemon();
            kqltest::Flood probe(bus_.address(), probes_, "probe:", 0);
            while (probe.acceptedCount() == 0 && !HasFailure())
                std::this_thread::sleep_for(1ms);
            probe.stop();
            for (int wait = 0; wait < 2000 && announced.seen().empty(); wait++)
                std::this_thread::sleep_for(5ms);
            // The spool is replayed as the queue has room: all of it first.
            EXPECT_TRUE(kqltest::eventually([&] { return !spooled(); }, 60s)) << name;
            daemon->signal(SIGTERM);
            ASSERT_EQ(daemon->wait(60s), 0) << name << ": the restarted daemon did not stop in order";
            announced.stop();
            std::vector<uint32_t> numbers;
            for (const auto &a : announced.seen())
                numbers.push_back(a.eventSeqNumber);
            std::sort(numbers.begin(), numbers.end());
            ASSERT_FALSE(numbers.empty()) << name;
            for (size_t i = 0; i < numbers.size(); i++)
                EXPECT_EQ(numbers[i], highest + 1 + i)
                    << name << ": the numbers after the restart do not follow " << highest;
        }
        // A stop of the restarted daemon may spool again (a slow machine):
        // the next starts replay it.
        for (int start = 0; start < 5 && spooled() && !HasFailure(); start++) {
            auto daemon = startDaemon();
            EXPECT_TRUE(kqltest::eventually([&] { return !spooled(); }, 60s)) << name;
            daemon->signal(SIGTERM);
            ASSERT_EQ(daemon->wait(60s), 0) << name;
        }
        expectCleanStore(name);
        const kqltest::Holding held = kqltest::scanStore(root(), kTag);
        for (const std::string &problem : held.problems)
            ADD_FAILURE() << name << ": " << problem;
        for (const auto &[id, count] : held.events)
            EXPECT_EQ(count, 1) << name << ": " << id << " is held " << count << " times";
        size_t lost = 0;
        for (const auto &a : accepted) {
            const std::string id = kqltest::floodIdentity(kTag, a.n);
            lost += held.events.count(id) == 1 ? 0 : 1;
            auto numbered = held.eventNumbers.find(a.eventSeqNumber);
            if (a.eventSeqNumber != 0 && numbered != held.eventNumbers.end()) {
                EXPECT_EQ(numbered->second, id) << name << ": the durable answer's number";
            }
        }
        EXPECT_EQ(lost, 0u) << name << ": " << lost << " of " << accepted.size()
                            << " events answered 0 are not held";
        acceptedTotal_ += accepted.size();
    }

    kqltest::PrivateBus bus_;
    std::atomic<uint64_t> next_{1};
    std::atomic<uint64_t> probes_{1};
    size_t acceptedTotal_ = 0;
    int spooledRounds_ = 0;
    std::chrono::milliseconds longestStop_{0};
};

}  // namespace

TEST_F(Stop, SigtermDuringAFloodLosesNothingAnswered)
{
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> delay(100, 2000);
    const int n = rounds(3);
    for (int i = 0; i < n && !HasFailure(); i++) {
        const int ms = delay(random);
        round(std::chrono::milliseconds(ms), {}, "stop " + std::to_string(i) + " after " + std::to_string(ms) + " ms");
    }
    std::printf("stop rounds: %d, events answered 0: %zu, longest stop %lld ms\n", n, acceptedTotal_,
                static_cast<long long>(longestStop_.count()));
}

// Past its bound the worker spools what is left; the next start replays it.
TEST_F(Stop, WhatTheBoundLeavesIsSpooledAndReplayed)
{
    // A stop that finds the queue empty spools nothing (the worker may keep
    // up with a flood slowed by a loaded machine): rounds go on, later into
    // the flood each time, until one has spooled, eight at most.
    const int n = rounds(2);
    for (int i = 0; (i < n || (spooledRounds_ == 0 && i < 8)) && !HasFailure(); i++)
        round(std::chrono::milliseconds(300 + 200 * i), {"KQL_STOP_DRAIN_MS=0"},
              "spooling stop " + std::to_string(i));
    EXPECT_GT(spooledRounds_, 0) << "no stop found commands queued";
}

// Clears, comments and exports beside a flood, on connections of their own;
// then a stop. The daemon exits with 0, the store is clean, and no
// EventSeqNumber is announced twice (a clear does not reset the counter).
TEST_F(Stop, AFloodWithClearsCommentsAndExportsStopsCleanly)
{
    kqltest::Announcements announced(bus_.address(), kTag);
    auto daemon = startDaemon();
    std::vector<std::unique_ptr<kqltest::Flood>> floods;
    for (int i = 0; i < 2; i++)
        floods.push_back(std::make_unique<kqltest::Flood>(bus_.address(), next_, kTag, 500));

    sd_bus *bus = nullptr;
    ASSERT_GE(sd_bus_new(&bus), 0);
    ASSERT_GE(sd_bus_set_address(bus, bus_.address().c_str()), 0);
    ASSERT_GE(sd_bus_set_bus_client(bus, 1), 0);
    ASSERT_GE(sd_bus_start(bus), 0);
    auto call = [&](const char *member, const char *types, auto... args) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message *reply = nullptr;
        int rc = sd_bus_call_method(bus, kService, "/com/zarvane/tamrel/kqlmanager/KQL",
                                    "com.zarvane.tamrel.kqlmanager.KQL", member, &error, &reply,
                                    types, args...);
        EXPECT_GE(rc, 0) << member << ": " << (error.message != nullptr ? error.message : "");
        sd_bus_message_unref(reply);
        sd_bus_error_free(&error);
    };
    auto endSeqNum = [&] {
        uint32_t end = 0;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_get_property_trivial(bus, kService, "/com/zarvane/tamrel/kqlmanager/KQL",
                                    "com.zarvane.tamrel.kqlmanager.KQL", "EndSeqNum", &error, 'u', &end);
        sd_bus_error_free(&error);
        return end;
    };
    const auto until = Clock::now() + 2s;
    for (int i = 0; Clock::now() < until; i++) {
        const uint32_t end = endSeqNum();
        if (end != 0)
            call("SubmitKQLog", "qqquqqtsqa{ss}", uint16_t{8}, uint16_t{0}, uint16_t{5}, end,
                 uint16_t{4}, uint16_t{3}, uint64_t{0}, "TST001", uint16_t{1}, 1, "Comment",
                 "[\"2024-03-05T14:07:09+0000\",\"admin\",\"checked\"]");
        if (i % 7 == 3)
            call("ExportKQLog", "qb", static_cast<uint16_t>(i % 2 == 0 ? 1 : 0), 0);
        if (i % 11 == 5)
            call("ClearKQLog", "");
        std::this_thread::sleep_for(20ms);
    }
    sd_bus_flush_close_unref(bus);
    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->wait(60s), 0) << "the daemon did not stop in order";
    for (auto &flood : floods)
        flood->stop();
    announced.stop();
    expectCleanStore("after the mix");
    std::set<uint32_t> numbers;
    for (const auto &a : announced.seen())
        EXPECT_TRUE(numbers.insert(a.eventSeqNumber).second)
            << "EventSeqNumber " << a.eventSeqNumber << " announced twice";
    EXPECT_GT(numbers.size(), 50u);
}
