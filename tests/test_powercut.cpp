// Power cuts: the data root lies on a fresh ext4 over a loop device. During
// a flood the daemon is stopped (SIGSTOP), the loop device's backing file is
// copied (what the disk holds at that instant), and the daemon is killed.
// The copy is attached to a second loop device and mounted, which replays
// its journal, and the service loads it. Then:
// - `kqlstore check` of the copy is clean (a torn last append is repaired);
// - every event durably acknowledged before the cut is held;
// - every event announced before one durably acknowledged before the cut is
//   held (its pass came first, and the sync behind that acknowledgement
//   forced it to storage too);
// - no EventSeqNumber announced before the cut belongs to another event in
//   the copy, and the restarted service gives none of them again;
// - no event is held twice across the archives and event.log.
// Cuts fall during a flood, an archive, comments and a clear.
//
// With KQL_DURABLE=0 the passes are not forced to storage: a cut may lose the
// newest events, and the numbers they were announced with, but the store
// check is still clean and no event is held twice. Those cuts fall inside
// archives, whose own steps must keep that whatever the passes left on
// storage: the daemon is killed at an archive step and the backing file
// copied at once (what a power cut at that step leaves), or stopped as above
// just after an archive file appears. Its floods make no durable calls, which
// would force their passes to storage.
//
// It needs root and loop devices, and says so when it cannot run. The test
// run makes one cut of each kind, and five during archives with KQL_DURABLE=0;
// long mode (that many cuts of each test), by hand:
//   KQL_POWERCUT_ROUNDS=40 build/release/tests/test_powercut
#include <gtest/gtest.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/announcements.hpp"
#include "tests/support/flood.hpp"
#include "tests/support/private_bus.hpp"
#include "tests/support/store_scan.hpp"
#include "tests/support/test_root.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

const std::string kKqlStore = std::string(KQL_BINARY_DIR) + "/tools/kqlstore";
const char *const kLosetup = "/usr/sbin/losetup";
const char *const kMkfs = "/usr/sbin/mkfs.ext4";
constexpr const char *kService = "com.zarvane.tamrel.kqlmanager";
constexpr const char *kManagerPath = "/com/zarvane/tamrel/kqlmanager/KQL";
constexpr const char *kManager = "com.zarvane.tamrel.kqlmanager.KQL";
constexpr const char *kTag = "cut:";
constexpr size_t kPadding = 7000;  // an archive about every 130 events
constexpr size_t kDiskBytes = 96u << 20;

enum class Kind { Flood, Archive, Comments, Clear, ArchiveStep };
const char *kindName(Kind kind)
{
    switch (kind) {
    case Kind::Flood: return "a flood";
    case Kind::Archive: return "an archive";
    case Kind::Comments: return "comments";
    case Kind::Clear: return "a clear";
    case Kind::ArchiveStep: return "an archive, at";
    }
    return "?";
}

std::string run(const std::vector<std::string> &argv, int &status)
{
    std::string output;
    status = kqltest::runCommand(argv, output);
    return output;
}

// A loop device over a file, with an ext4 file system mounted on it (in this
// process's own mount namespace); both go with the object.
class LoopDisk {
public:
    // Made fresh when mkfs, else the file system the file holds.
    LoopDisk(const std::string &file, const std::string &dir, bool mkfs, std::string &why) : dir_(dir)
    {
        int status = 0;
        std::string out = run({kLosetup, "--find", "--show", file}, status);
        if (status != 0) {
            why = "losetup --find --show " + file + ": " + out;
            return;
        }
        device_ = out.substr(0, out.find('\n'));
        if (mkfs) {
            out = run({kMkfs, "-q", "-F", device_}, status);
            if (status != 0) {
                why = "mkfs.ext4 " + device_ + ": " + out;
                return;
            }
        }
        fs::create_directories(dir);
        // Journal commits only when asked (fsync) while the copy is made, so
        // that no commit falls in the middle of it.
        if (::mount(device_.c_str(), dir.c_str(), "ext4", 0, "commit=60") != 0) {
            why = "mount " + device_ + " on " + dir + ": " + std::strerror(errno);
            return;
        }
        mounted_ = true;
    }
    ~LoopDisk()
    {
        if (mounted_ && ::umount2(dir_.c_str(), 0) != 0)
            ::umount2(dir_.c_str(), MNT_DETACH);
        if (!device_.empty()) {
            int status = 0;
            run({kLosetup, "--detach", device_}, status);
        }
    }
    LoopDisk(const LoopDisk &) = delete;
    LoopDisk &operator=(const LoopDisk &) = delete;

    bool ready() const { return mounted_; }

private:
    std::string dir_;
    std::string device_;
    bool mounted_ = false;
};

// Why the machine cannot run the test, or "".
std::string cannotRun()
{
    if (::geteuid() != 0)
        return "it needs root (loop devices and mounts)";
    for (const char *tool : {kLosetup, kMkfs})
        if (::access(tool, X_OK) != 0)
            return std::string("it needs ") + tool;
    if (::access("/dev/loop-control", F_OK) != 0)
        return "it needs loop devices (/dev/loop-control is missing)";
    if (::unshare(CLONE_NEWNS) != 0)
        return std::string("it needs a mount namespace of its own: ") + std::strerror(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("making / private: ") + std::strerror(errno);
    return "";
}

// Calls a manager method on a connection of its own; the reply's status
// (-1 when the call failed).
int32_t callStatus(const std::string &address, const char *member, const char *types, ...)
{
    sd_bus *bus = nullptr;
    int32_t status = -1;
    if (sd_bus_new(&bus) < 0)
        return status;
    if (sd_bus_set_address(bus, address.c_str()) >= 0 && sd_bus_set_bus_client(bus, 1) >= 0 &&
        sd_bus_start(bus) >= 0) {
        sd_bus_message *call = nullptr;
        sd_bus_message *reply = nullptr;
        if (sd_bus_message_new_method_call(bus, &call, kService, kManagerPath, kManager, member) >= 0) {
            va_list args;
            va_start(args, types);
            int appended = types[0] == '\0' ? 0 : sd_bus_message_appendv(call, types, args);
            va_end(args);
            if (appended >= 0 && sd_bus_call(bus, call, 30 * 1000000ull, nullptr, &reply) >= 0)
                sd_bus_message_read(reply, "i", &status);
        }
        sd_bus_message_unref(reply);
        sd_bus_message_unref(call);
    }
    sd_bus_flush_close_unref(bus);
    return status;
}

uint32_t endSeqNum(const std::string &address)
{
    sd_bus *bus = nullptr;
    uint32_t end = 0;
    if (sd_bus_new(&bus) >= 0 && sd_bus_set_address(bus, address.c_str()) >= 0 &&
        sd_bus_set_bus_client(bus, 1) >= 0 && sd_bus_start(bus) >= 0)
        sd_bus_get_property_trivial(bus, kService, kManagerPath, kManager, "EndSeqNum", nullptr, 'u', &end);
    sd_bus_flush_close_unref(bus);
    return end;
}

size_t archiveFiles(const std::string &dir)
{
    size_t n = 0;
    std::error_code error;
    for (const auto &entry : fs::directory_iterator(dir, error))
        n += entry.path().filename().string().rfind("archive", 0) == 0 ? 1 : 0;
    return n;
}

class PowerCut : public kqltest::KqlTest {
protected:
    void SetUp() override
    {
        KqlTest::SetUp();
        why_ = cannotRun();
        if (!why_.empty())
            return;
        bus_ = std::make_unique<kqltest::PrivateBus>();
        backing_ = root().path() + "/disk.img";
        copy_ = root().path() + "/copy.img";
        disk_ = root().path() + "/disk";
        copyDir_ = root().path() + "/copy";
    }

    // The daemon's environment; a fault point kills it at that step.
    std::vector<std::string> daemonEnv(const std::string &dataRoot, const std::string &faultPoint = "") const
    {
        std::vector<std::string> env = {"KQL_ROOT=" + dataRoot, "KQL_DEBUG_LEVEL=3",
                                        "KQL_DEBUG_LOG=" + root().path() + "/kqlmanager.log",
                                        "DBUS_SYSTEM_BUS_ADDRESS=" + bus_->address()};
        if (!faultPoint.empty())
            env.push_back("KQL_FAULT_POINT=" + faultPoint);
        if (!passesSynced_)
            env.push_back("KQL_DURABLE=0");
        else if (const char *durable = std::getenv("KQL_DURABLE"))
            env.push_back(std::string("KQL_DURABLE=") + durable);
        return env;
    }

    // Runs the flood of one round on the disk and cuts; what was announced
    // and acknowledged before the cut, and when.
    struct Before {
        std::vector<kqltest::Announcements::Announced> announced;
        std::vector<kqltest::Flood::Accepted> durable;
        Clock::time_point cut;
        // Only what came after this may be asked of the copy (a clear).
        Clock::time_point from = Clock::time_point::min();
    };
    // A cut at an archive step (step, "name:n") comes when the daemon is killed
    // there: what the disk holds then is what a power cut at that step leaves.
    Before floodAndCut(Kind kind, const std::string &step, std::mt19937 &random)
    {
        Before before;
        kqltest::Announcements announced(bus_->address(), kTag);
        kqltest::ChildProcess daemon({kqltest::kqlmanagerPath()}, daemonEnv(disk_, step));
        // An archive due at the start may reach the step before the name is taken.
        EXPECT_TRUE(bus_->waitForName(kService, 30s, &daemon) || (!step.empty() && !daemon.running()))
            << "the daemon did not come up";
        std::vector<std::unique_ptr<kqltest::Flood>> floods;
        for (int i = 0; i < 4; i++)
            floods.push_back(std::make_unique<kqltest::Flood>(
                bus_->address(), next_, kTag, kPadding,
                i % 2 == 0 || !passesSynced_ ? kqltest::Flood::Method::Queued
                                             : kqltest::Flood::Method::Durable,
                16));
        std::atomic<bool> stopSide{false};
        std::thread side;
        std::uniform_int_distribution<int> delay(300, 1500);
        const auto start = Clock::now();
        switch (kind) {
        case Kind::Flood:
            std::this_thread::sleep_for(std::chrono::milliseconds(delay(random)));
            break;
        case Kind::Archive: {
            // The cut right after an archive file appears: inside the archive's steps.
            const std::string archives = disk_ + "/mmc1/mas024";
            while (announced.seen().size() < 20 && Clock::now() - start < 20s)
                std::this_thread::sleep_for(1ms);
            const size_t had = archiveFiles(archives);
            while (archiveFiles(archives) == had && Clock::now() - start < 20s)
                std::this_thread::sleep_for(200us);
            std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(random)));
            break;
        }
        case Kind::Comments:
            side = std::thread([&] {
                while (!stopSide) {
                    if (uint32_t end = endSeqNum(bus_->address()))
                        callStatus(bus_->address(), "SubmitKQLog", "qqquqqtsqa{ss}", uint16_t{8},
                                   uint16_t{0}, uint16_t{5}, end, uint16_t{4}, uint16_t{3},
                                   uint64_t{0}, "TST001", uint16_t{1}, 1, "Comment",
                                   "[\"2024-03-05T14:07:09+0000\",\"admin\",\"checked\"]");
                    std::this_thread::sleep_for(2ms);
                }
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(delay(random)));
            break;
        case Kind::ArchiveStep:
            while (daemon.running() && Clock::now() - start < 30s)
                std::this_thread::sleep_for(100us);
            EXPECT_FALSE(daemon.running()) << step << " was not reached";
            break;
        case Kind::Clear:
            std::this_thread::sleep_for(std::chrono::milliseconds(delay(random)));
            side = std::thread([&] {
                if (callStatus(bus_->address(), "ClearKQLog", "") == 0)
                    clearAnswered_ = Clock::now();
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 40)(random)));
            break;
        }
        // The cut: what the disk holds now is what a power cut leaves.
        daemon.signal(SIGSTOP);
        before.cut = Clock::now();
        std::error_code error;
        fs::copy_file(backing_, copy_, fs::copy_options::overwrite_existing, error);
        EXPECT_FALSE(error) << "copying " << backing_ << ": " << error.message();
        daemon.signal(SIGKILL);
        daemon.wait(30s);
        stopSide = true;
        for (auto &flood : floods)
            flood->stop();
        if (side.joinable())
            side.join();
        announced.stop();
        before.announced = announced.seen();
        for (auto &flood : floods)
            for (const auto &a : flood->accepted())
                before.durable.push_back(a);
        if (kind == Kind::Clear)
            before.from = clearAnswered_ < before.cut ? clearAnswered_ : before.cut;
        clearAnswered_ = Clock::time_point::max();
        return before;
    }

    // Loads the copy with the service, sends a few events, stops it; checks
    // the copy against what was given out before the cut.
    void loadAndCheck(const Before &before, const std::string &round)
    {
        std::string why;
        LoopDisk copy(copy_, copyDir_, false, why);
        ASSERT_TRUE(copy.ready()) << round << ": " << why;
        kqltest::Announcements after(bus_->address(), "probe:");
        {
            kqltest::ChildProcess daemon({kqltest::kqlmanagerPath()}, daemonEnv(copyDir_));
            ASSERT_TRUE(bus_->waitForName(kService, 30s)) << round << ": the daemon did not load the copy";
            std::atomic<uint64_t> probes{1};
            kqltest::Flood probe(bus_->address(), probes, "probe:", 0);
            while (probe.acceptedCount() < 3 && !HasFailure())
                std::this_thread::sleep_for(1ms);
            probe.stop();
            for (int wait = 0; wait < 2000 && after.seen().size() < 3; wait++)
                std::this_thread::sleep_for(5ms);
            daemon.signal(SIGTERM);
            ASSERT_EQ(daemon.wait(60s), 0) << round << ": the daemon on the copy did not stop in order";
        }
        after.stop();

        std::string output;
        EXPECT_EQ(kqltest::runCommand({kKqlStore, "check"}, output, {"KQL_ROOT=" + copyDir_}), 0)
            << round << ": " << output;
        const kqltest::Holding held =
            kqltest::scanStoreAt(copyDir_ + "/flash/data1/KQL", copyDir_ + "/mmc1/mas024", kTag);
        for (const std::string &problem : held.problems)
            ADD_FAILURE() << round << ": " << problem;
        for (const auto &[id, count] : held.events)
            EXPECT_EQ(count, 1) << round << ": " << id << " is held " << count << " times";

        size_t durableLost = 0;
        size_t durableBefore = 0;
        for (const auto &a : before.durable) {
            // Not durable, after the cut, or called before a clear's answer
            // (an event stored before the clear may be answered after it).
            if (a.eventSeqNumber == 0 || a.at >= before.cut || a.sent < before.from)
                continue;
            durableBefore++;
            durableLost += held.events.count(kqltest::floodIdentity(kTag, a.n)) == 1 ? 0 : 1;
        }
        EXPECT_EQ(durableLost, 0u) << round << ": " << durableLost << " of " << durableBefore
                                   << " durably acknowledged events are not held";
        heldDurable_ += durableBefore;
        std::printf("%s: %zu announced, %zu durably acknowledged before the cut, %zu held after it\n",
                    round.c_str(), before.announced.size(), durableBefore, held.events.size());
        if (!passesSynced_)
            return;  // the newest events may be lost, and their numbers given again
        // The announcement of the last event durably acknowledged before the
        // cut: the passes are announced in order, so every event announced
        // up to it was stored by then, and its sync covered them.
        std::map<std::string, Clock::time_point> announcedAt;
        for (const auto &a : before.announced)
            announcedAt.emplace(a.id, a.at);
        Clock::time_point covered = Clock::time_point::min();
        for (const auto &a : before.durable) {
            auto at = announcedAt.find(kqltest::floodIdentity(kTag, a.n));
            if (a.eventSeqNumber != 0 && a.at < before.cut && a.sent >= before.from && at != announcedAt.end())
                covered = std::max(covered, at->second);
        }
        size_t announcedLost = 0;
        size_t announcedCovered = 0;
        uint32_t highest = 0;
        for (const auto &a : before.announced) {
            highest = std::max(highest, a.eventSeqNumber);
            auto numbered = held.eventNumbers.find(a.eventSeqNumber);
            if (a.eventSeqNumber != 0 && numbered != held.eventNumbers.end()) {
                EXPECT_EQ(numbered->second, a.id)
                    << round << ": EventSeqNumber " << a.eventSeqNumber << " was announced for " << a.id;
            }
            if (a.at <= covered && a.at >= before.from) {
                announcedCovered++;
                announcedLost += held.events.count(a.id) == 0 ? 1 : 0;
            }
        }
        EXPECT_EQ(announcedLost, 0u) << round << ": " << announcedLost << " of " << announcedCovered
                                     << " events announced before a durably acknowledged one are not held";
        std::printf("%s: %zu events announced before the last durable acknowledgement\n", round.c_str(),
                    announcedCovered);
        ASSERT_FALSE(after.seen().empty()) << round;
        for (const auto &a : after.seen())
            EXPECT_GT(a.eventSeqNumber, highest)
                << round << ": the loaded copy gave " << a.eventSeqNumber << " after " << highest
                << " had been announced";
    }

    struct Cut {
        Kind kind;
        std::string step;  // the fault point of an archive step
    };

    // The cuts in turn on one fresh disk; KQL_POWERCUT_ROUNDS of them, or
    // each once.
    void cutInTurn(const std::vector<Cut> &kinds)
    {
        const char *setting = std::getenv("KQL_POWERCUT_ROUNDS");
        const int rounds = setting != nullptr && *setting != '\0' ? std::max(1, std::atoi(setting))
                                                                  : static_cast<int>(kinds.size());
        std::mt19937 random(std::random_device{}());
        {
            std::FILE *file = std::fopen(backing_.c_str(), "wb");
            ASSERT_NE(file, nullptr);
            std::fclose(file);
        }
        fs::resize_file(fs::path(backing_), kDiskBytes);
        std::string why;
        LoopDisk disk(backing_, disk_, true, why);
        ASSERT_TRUE(disk.ready()) << "the power-cut test cannot run here: " << why;
        for (int i = 0; i < rounds && !HasFailure(); i++) {
            const Cut &cut = kinds[static_cast<size_t>(i) % kinds.size()];
            const std::string round = "cut " + std::to_string(i) + " during " + kindName(cut.kind) +
                                      (cut.step.empty() ? "" : " " + cut.step);
            Before before = floodAndCut(cut.kind, cut.step, random);
            loadAndCheck(before, round);
        }
        std::printf("power cuts: %d, durably acknowledged events before the cuts %zu\n", rounds, heldDurable_);
    }

    std::string why_;
    std::unique_ptr<kqltest::PrivateBus> bus_;
    std::string backing_, copy_, disk_, copyDir_;
    std::atomic<uint64_t> next_{1};
    Clock::time_point clearAnswered_ = Clock::time_point::max();
    size_t heldDurable_ = 0;
    bool passesSynced_ = true;  // false: the daemon runs with KQL_DURABLE=0
};

}  // namespace

TEST_F(PowerCut, NothingAcknowledgedIsLostAndNoNumberIsGivenTwice)
{
    if (!why_.empty())
        GTEST_SKIP() << "the power-cut test cannot run here: " << why_;
    cutInTurn({{Kind::Flood, ""}, {Kind::Archive, ""}, {Kind::Comments, ""}, {Kind::Clear, ""}});
}

TEST_F(PowerCut, WithoutThePassesSyncAnArchiveDoublesNoEvent)
{
    if (!why_.empty())
        GTEST_SKIP() << "the power-cut test cannot run here: " << why_;
    passesSynced_ = false;
    // A fresh daemon reaches each step at its first archive, the second at
    // its second.
    cutInTurn({{Kind::ArchiveStep, "archive-file-placed:1"},
               {Kind::ArchiveStep, "archive-history-placed:1"},
               {Kind::ArchiveStep, "archive-history-placed:2"},
               {Kind::ArchiveStep, "archive-store-rewritten:1"},
               {Kind::Archive, ""}});
}
