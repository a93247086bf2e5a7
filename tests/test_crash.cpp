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
#include <libxml/parser.h>

#include <cstdarg>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <cstdlib>
#include <functional>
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

// Calls a manager method on a connection of its own; the reply's message
// (null when the call failed), to be freed by the caller.
sd_bus_message *callManager(const std::string &address, const char *method, const char *types, ...)
{
    sd_bus *bus = nullptr;
    if (sd_bus_new(&bus) < 0)
        return nullptr;
    if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
        sd_bus_start(bus) < 0) {
        sd_bus_unref(bus);
        return nullptr;
    }
    sd_bus_message *call = nullptr;
    sd_bus_message *reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    if (sd_bus_message_new_method_call(bus, &call, "com.zarvane.tamrel.kqlmanager", "/com/zarvane/tamrel/kqlmanager/KQL",
                                       "com.zarvane.tamrel.kqlmanager.KQL", method) >= 0) {
        va_list args;
        va_start(args, types);
        int appended = types[0] == '\0' ? 0 : sd_bus_message_appendv(call, types, args);
        va_end(args);
        if (appended >= 0)
            sd_bus_call(bus, call, 120 * 1000000ull, &error, &reply);
    }
    sd_bus_message_unref(call);
    sd_bus_error_free(&error);
    sd_bus_flush_close_unref(bus);
    return reply;
}

// Whether a decompressed export is one well-formed document.
bool wellFormedExport(const std::string &path)
{
    const std::string xml = kqltest::gunzipText(path);
    xmlDocPtr doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "export.xml", nullptr,
                                  XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_HUGE);
    const bool ok = doc != nullptr && xml.find("<KQLogEvents") != std::string::npos;
    xmlFreeDoc(doc);
    return ok;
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
        if (!zone_.empty())
            env.push_back("TZ=" + zone_);
        return env;
    }

    // Floods a daemon until it dies at the armed fault point or, without
    // one, until `killAfter` passes and it is killed. True when it died by
    // SIGKILL.
    // With `begun`, the time to the kill counts from the moment it holds (a
    // loaded or emulated machine may take a while to store the first event).
    bool floodUntilKilled(const std::string &faultPoint, std::chrono::milliseconds killAfter,
                          const std::function<bool()> &begun = nullptr)
    {
        kqltest::ChildProcess daemon({kqltest::kqlmanagerPath()}, daemonEnv(faultPoint));
        if (!bus_.waitForName("com.zarvane.tamrel.kqlmanager", 20s)) {
            ADD_FAILURE() << "the daemon did not come up";
            return false;
        }
        Flood flood(bus_.address(), next_, kTag, kPadding);
        const auto limit = std::chrono::steady_clock::now() + 20s;
        while (begun && !begun() && daemon.running() && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(1ms);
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
    std::string zone_;  // the daemon's TZ, when set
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
    // its rewrite drops the archived events from event.log, though the time
    // zone changed between the kill and the restart.
    zone_ = "HST10";
    ASSERT_TRUE(floodUntilKilled("archive-history-placed", 60s));
    Holding before = scan(root());
    zone_ = "NZST-12";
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
        const std::string name =
            "kill " + std::to_string(i) + ", " + std::to_string(ms) + " ms after the first announcement";
        kqltest::Announcements announced(bus_.address(), kTag);
        floodUntilKilled("", std::chrono::milliseconds(ms), [&] { return announced.highest() > 0; });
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

// A kill between any two steps of a clear leaves a history that names only
// archive files that exist, and the restarted service exports a whole
// document and names an export file that exists.
TEST_F(CrashConsistency, AKillDuringAClearLeavesAHistoryOfArchivesThatExist)
{
    const char *steps[] = {"clear-history-removed", "clear-archive-removed:1", "clear-archive-removed:2",
                           "clear-store-file-removed:1", "clear-store-file-removed:2"};
    const std::string historyPath = root().resolve("/mmc1/mas024/history.log");
    for (const char *step : steps) {
        SCOPED_TRACE(step);
        {
            kqltest::ChildProcess daemon({kqltest::kqlmanagerPath()}, daemonEnv(step));
            ASSERT_TRUE(bus_.waitForName("com.zarvane.tamrel.kqlmanager", 20s));
            Flood flood(bus_.address(), next_, kTag, kPadding);
            auto deadline = std::chrono::steady_clock::now() + 60s;
            while (kqltest::fileSize(historyPath) < 12 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(10ms);
            flood.stop();
            ASSERT_GE(kqltest::fileSize(historyPath), 12) << "the flood made three archives";
            sd_bus_message_unref(callManager(bus_.address(), "ClearKQLog", ""));
            EXPECT_EQ(daemon.wait(30s), 128 + SIGKILL) << "the clear reached its step";
        }
        const kqltest::Bytes history = kqltest::readFile(historyPath);
        for (size_t at = 0; at + 4 <= history.size(); at += 4) {
            const std::string archive =
                root().resolve("/mmc1/mas024/archive" + std::to_string(kql_get_u16(history.data() + at)) + ".xml.gz");
            EXPECT_TRUE(kqltest::fileExists(archive)) << "the history names " << archive << ", which is gone";
        }

        kqltest::ChildProcess daemon({kqltest::kqlmanagerPath()}, daemonEnv());
        ASSERT_TRUE(bus_.waitForName("com.zarvane.tamrel.kqlmanager", 20s)) << "the daemon did not start";
        sd_bus_message *reply = callManager(bus_.address(), "ExportKQLog", "qb", uint16_t{0}, 0);
        const char *name = nullptr;
        ASSERT_NE(reply, nullptr);
        ASSERT_GE(sd_bus_message_read(reply, "s", &name), 0);
        const std::string exported = name != nullptr ? name : "";
        sd_bus_message_unref(reply);
        ASSERT_FALSE(exported.empty()) << "the export failed";
        EXPECT_TRUE(kqltest::fileExists(exported)) << exported;
        EXPECT_TRUE(wellFormedExport(exported)) << exported;
        daemon.signal(SIGTERM);
        EXPECT_EQ(daemon.wait(60s), 0) << "the daemon did not stop in order";
        std::string output;
        EXPECT_EQ(kqltest::runCommand({kKqlStore, "check"}, output, {"KQL_ROOT=" + root().path()}), 0) << output;
    }
}
