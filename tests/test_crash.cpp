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
#include <zlib.h>

#include <cstdarg>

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
#include "tests/support/private_bus.hpp"
#include "tests/support/store_fixture.hpp"
#include "tests/support/test_root.hpp"

namespace {

using namespace std::chrono_literals;

const std::string kKqlStore = std::string(KQL_BINARY_DIR) + "/tools/kqlstore";
const std::string kKqlcfg = std::string(KQL_BINARY_DIR) + "/tools/kqlcfg";
constexpr const char *kCounterKey = "Tamrel.Embedded.1#KQLog.1#EventSequenceNumber";
constexpr const char *kTag = "crash:";
// Events of about 7 KiB: the log reaches the archive size threshold after
// some 130 of them, so a flood passes an archive every second or so.
constexpr size_t kPadding = 7000;

// What the store files hold: every event by identity, with how often it is
// held, and the EventSeqNumber of each event in event.log.
struct Holding {
    std::map<std::string, int> events;
    std::map<uint32_t, std::string> eventNumbers;
    std::vector<std::string> problems;
    uint32_t newestArchive = 0;
    size_t archives = 0;
};

std::string gunzipText(const std::string &path)
{
    std::string text;
    gzFile file = gzopen(path.c_str(), "rb");
    if (file == nullptr)
        return text;
    char buffer[65536];
    int n = 0;
    while ((n = gzread(file, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(n));
    gzclose(file);
    return text;
}

std::string between(const std::string &text, const std::string &open, const std::string &close)
{
    size_t at = text.find(open);
    if (at == std::string::npos)
        return "";
    at += open.size();
    size_t end = text.find(close, at);
    return end == std::string::npos ? "" : text.substr(at, end - at);
}

// A flood event is known by its tag; the service's own events by message ID
// and log sequence number.
std::string identity(const std::string &raw, const std::string &messageID, uint32_t seq)
{
    if (raw.compare(0, std::strlen(kTag), kTag) == 0)
        return raw.substr(0, raw.find(';'));
    return "own:" + messageID + ":" + std::to_string(seq);
}

// The events of one archive file, by identity in file order.
struct ArchiveEvents {
    off_t size = -1;
    struct timespec modified {};
    std::vector<std::string> ids;
};

// An archive file never changes once it is placed, so a long run reads each
// only once (a file replaced under the same number differs in size or time).
const std::vector<std::string> &archiveEvents(const std::string &path)
{
    static std::map<std::string, ArchiveEvents> cache;
    struct stat st {};
    ::stat(path.c_str(), &st);
    ArchiveEvents &slot = cache[path];
    if (slot.size == st.st_size && slot.modified.tv_sec == st.st_mtim.tv_sec &&
        slot.modified.tv_nsec == st.st_mtim.tv_nsec)
        return slot.ids;
    slot = ArchiveEvents{st.st_size, st.st_mtim, {}};
    const std::string xml = gunzipText(path);
    for (size_t pos = xml.find("<Event "); pos != std::string::npos;) {
        size_t next = xml.find("\n<Event ", pos + 1);
        const std::string event =
            xml.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
        std::string seq = between(event, "Sequence=\"", "\"");
        slot.ids.push_back(identity(between(event, "<RawEventData>", "</RawEventData>"),
                                    between(event, "<MessageID>", "</MessageID>"),
                                    static_cast<uint32_t>(std::strtoul(seq.c_str(), nullptr, 10))));
        pos = next == std::string::npos ? next : next + 1;
    }
    return slot.ids;
}

void scanArchives(const kqltest::TempRoot &root, Holding &holding)
{
    const kqltest::Bytes history = kqltest::readFile(root.resolve("/mmc1/mas024/history.log"));
    holding.archives = history.size() / 4;
    for (size_t at = 0; at + 4 <= history.size(); at += 4) {
        uint32_t number = kql_get_u16(history.data() + at);
        if (at == 0)
            holding.newestArchive = number;
        const auto &ids =
            archiveEvents(root.resolve("/mmc1/mas024/archive" + std::to_string(number) + ".xml.gz"));
        for (const std::string &id : ids)
            holding.events[id]++;
        if (ids.size() != kql_get_u16(history.data() + at + 2))
            holding.problems.push_back("archive" + std::to_string(number) + " holds " +
                                       std::to_string(ids.size()) + " events, its history entry " +
                                       std::to_string(kql_get_u16(history.data() + at + 2)));
    }
}

void scanEventLog(const kqltest::TempRoot &root, Holding &holding)
{
    const kqltest::Bytes log = kqltest::readFile(root.resolve("/flash/data1/KQL/event.log"));
    for (size_t at = 4; at + KQL_HDR_LEN <= log.size();) {
        const uint8_t *record = log.data() + at;
        uint32_t size = KQLRecSize(record);
        if (size < KQL_HDR_LEN || size > log.size() - at) {
            holding.problems.push_back("event.log: a record at offset " + std::to_string(at) +
                                       " runs past the end");
            break;
        }
        std::string raw;
        bool numbered = false;
        uint32_t eventNumber = 0;
        KQLItemIter it;
        KQLItemIterInit(&it, record);
        uint32_t offset = 0;
        while (KQLItemIterNext(&it, &offset)) {
            const uint8_t *item = record + offset;
            if (KQLTlvTag(item) == TLV_TAG_KQL_RawEventData)
                raw.assign(reinterpret_cast<const char *>(KQLTlvValue(item)), KQLTlvLength(item));
            if (KQLTlvTag(item) == TLV_TAG_KQL_EventSeqNumber && KQLTlvLength(item) == 4) {
                eventNumber = kql_get_u32(KQLTlvValue(item));
                numbered = true;
            }
        }
        char messageID[KQL_MSGID_FIELD_LEN + 1];
        KQLRecCopyMessageID(record, messageID);
        const std::string id = identity(raw, messageID, KQLRecSeqNumber(record));
        holding.events[id]++;
        if (numbered) {
            auto [slot, fresh] = holding.eventNumbers.emplace(eventNumber, id);
            if (!fresh && slot->second != id)
                holding.problems.push_back("EventSeqNumber " + std::to_string(eventNumber) +
                                           " given to " + slot->second + " and " + id);
        }
        at += size;
    }
}

Holding scan(const kqltest::TempRoot &root)
{
    Holding holding;
    scanArchives(root, holding);
    scanEventLog(root, holding);
    return holding;
}

// Submits flood events on a connection of its own until told to stop or the
// service goes; counts what the service accepted.
class Flood {
public:
    Flood(const std::string &address, std::atomic<uint64_t> &next) : next_(next)
    {
        thread_ = std::thread([this, address] { run(address); });
    }
    ~Flood() { stop(); }
    void stop()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    uint64_t accepted() const { return accepted_; }

private:
    void run(const std::string &address)
    {
        sd_bus *bus = nullptr;
        if (sd_bus_new(&bus) < 0)
            return;
        if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
            sd_bus_start(bus) < 0) {
            sd_bus_unref(bus);
            return;
        }
        const std::string padding(kPadding, 'x');
        int failures = 0;
        while (!stop_ && failures < 50) {
            uint64_t n = next_.fetch_add(1);
            const std::string raw = std::string(kTag) + std::to_string(n) + ";" + padding;
            const std::string message = "flood event " + std::to_string(n);
            sd_bus_error error = SD_BUS_ERROR_NULL;
            sd_bus_message *reply = nullptr;
            int rc = sd_bus_call_method(
                bus, "com.zarvane.tamrel.kqlmanager", "/com/zarvane/tamrel/kqlmanager/KQL",
                "com.zarvane.tamrel.kqlmanager.KQL", "SubmitKQLog", &error, &reply,
                "qqquqqtsqa{ss}", uint16_t{0}, uint16_t{0}, uint16_t{5}, uint32_t{0}, uint16_t{4},
                uint16_t{3}, static_cast<uint64_t>(std::time(nullptr)), "TST001", uint16_t{2}, 2,
                "Message", message.c_str(), "RawEventData", raw.c_str());
            int32_t status = -1;
            if (rc >= 0 && sd_bus_message_read(reply, "i", &status) >= 0 && status == 0) {
                accepted_++;
                failures = 0;
            } else if (rc < 0) {
                failures++;
                std::this_thread::sleep_for(20ms);
            }
            sd_bus_message_unref(reply);
            sd_bus_error_free(&error);
        }
        sd_bus_flush_close_unref(bus);
    }

    std::atomic<uint64_t> &next_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> accepted_{0};
    std::thread thread_;
};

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
    const std::string xml = gunzipText(path);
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
    bool floodUntilKilled(const std::string &faultPoint, std::chrono::milliseconds killAfter)
    {
        kqltest::ChildProcess daemon({kqltest::kqlmanagerPath()}, daemonEnv(faultPoint));
        if (!bus_.waitForName("com.zarvane.tamrel.kqlmanager", 20s)) {
            ADD_FAILURE() << "the daemon did not come up";
            return false;
        }
        Flood flood(bus_.address(), next_);
        auto deadline = std::chrono::steady_clock::now() + killAfter;
        while (daemon.running() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        if (faultPoint.empty() || daemon.running())
            daemon.signal(SIGKILL);
        int status = daemon.wait(20s);
        flood.stop();
        accepted_ += flood.accepted();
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
            if (problem.find("runs past the end") == std::string::npos)  // a torn append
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
// strikes, between passes or inside one, it must already lie above every
// EventSeqNumber that was given out, so that the next start can never give
// one again, whatever the load makes of the log.
TEST_F(CrashConsistency, AKillLeavesTheCounterAboveEveryNumberGivenOut)
{
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> delay(150, 1200);
    for (int i = 0; i < 3 && !HasFailure(); i++) {
        const int ms = delay(random);
        const std::string name = "kill " + std::to_string(i) + " after " + std::to_string(ms) + " ms";
        floodUntilKilled("", std::chrono::milliseconds(ms));
        const Holding killed = scan(root());
        ASSERT_FALSE(killed.eventNumbers.empty()) << name << ": nothing was stored";
        std::string output;
        ASSERT_EQ(kqltest::runCommand({kKqlcfg, "get", kCounterKey}, output, {"KQL_ROOT=" + root().path()}), 0)
            << name << ": " << output;
        const unsigned long counter = std::stoul(output);
        const uint32_t highest = killed.eventNumbers.rbegin()->first;
        EXPECT_GT(counter, highest) << name << ": the attribute holds " << counter
                                    << " after EventSeqNumber " << highest << " was given";
        restartAndCheck(killed, name);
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
            Flood flood(bus_.address(), next_);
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
