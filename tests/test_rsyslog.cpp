// Fleet forwarding through rsyslog, for real: two of Debian's rsyslogd on
// loopback as unprivileged processes, each with its own configuration and
// work folder. The relay takes the daemon's syslog lines on its own socket
// and forwards them with the shipped snippet (data/rsyslog-kqlmanager-
// forward.conf, only the collector's address put in) to the collector,
// which writes them to a file. Events submitted over the bus arrive there in
// order with their message IDs; and after an outage of the collector, also
// across a restart of the relay that keeps them in its disk-assisted queue,
// every one arrives, in order but for rsyslog's resending of the line it
// was retrying (at least once, not exactly once). Skipped only when
// rsyslogd is not installed.
//
// KQL_RSYSLOG_EVENTS=N sends N events in each phase (default 30).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/kqlalert.h"
#include "platform/cfgstore.h"
#include "platform/kqlpaths.h"
#include "records/kqlclient.h"
#include "records/kqlogsupt.h"
#include "tests/support/filter_cache.hpp"
#include "tests/support/private_bus.hpp"
#include "tests/support/test_root.hpp"

namespace {

using namespace std::chrono_literals;

constexpr const char *kRsyslogd = "/usr/sbin/rsyslogd";

std::string readAll(const std::string &path)
{
    auto bytes = kqltest::readFile(path);
    return std::string(bytes.begin(), bytes.end());
}

bool waitFor(const std::function<bool()> &cond, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// A loopback TCP port that nothing listens on now. The collector binds it
// again after a restart, so it is chosen here rather than by the collector.
int freePort()
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    socklen_t length = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &length);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// One rsyslogd with its folder (configuration, work folder, pid file, output).
// Run by root, it runs as nobody: nothing of it needs privileges.
class Rsyslogd {
public:
    Rsyslogd(const std::string &dir, const std::string &config) : dir_(dir)
    {
        std::filesystem::create_directories(dir_ + "/work");
        kqltest::writeText(dir_ + "/rsyslog.conf", config);
        if (::geteuid() == 0) {
            const passwd *nobody = ::getpwnam("nobody");
            if (nobody != nullptr) {
                uid_ = nobody->pw_uid;
                gid_ = nobody->pw_gid;
                for (const auto &entry : std::filesystem::recursive_directory_iterator(dir_))
                    ::chown(entry.path().c_str(), uid_, gid_);
                ::chown(dir_.c_str(), uid_, gid_);
            }
        }
    }

    void start()
    {
        std::vector<std::string> argv;
        if (uid_ != 0)
            argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid_),
                    "--regid=" + std::to_string(gid_), "--clear-groups", "--"};
        for (const std::string &a : {std::string(kRsyslogd), std::string("-n"), "-f" + dir_ + "/rsyslog.conf",
                                     "-i" + dir_ + "/rsyslogd.pid"})
            argv.push_back(a);
        process_ = std::make_unique<kqltest::ChildProcess>(argv, std::vector<std::string>{},
                                                           dir_ + "/rsyslogd.out." + std::to_string(starts_++));
    }

    // SIGTERM and the wait: rsyslogd saves its queues on the way out.
    int stop()
    {
        if (!process_)
            return -1;
        process_->signal(SIGTERM);
        int status = process_->wait(60s);
        process_.reset();
        return status;
    }

    bool running() { return process_ && process_->running(); }
    const std::string &dir() const { return dir_; }
    std::string output() const
    {
        std::string all;
        for (int i = 0; i < starts_; i++)
            all += readAll(dir_ + "/rsyslogd.out." + std::to_string(i));
        return all;
    }

    ~Rsyslogd() { stop(); }

private:
    std::string dir_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    int starts_ = 0;
    std::unique_ptr<kqltest::ChildProcess> process_;
};

// The event filter and filter-cache item that give a message ID the syslog
// action, as an operator sets them.
void forwardToSyslog(const std::string &tuple)
{
    const std::string path = std::string(KQL_EVENT_FILTER_ROOT) + tuple;
    ASSERT_EQ(CfgEnumAttribute_set_property(path.c_str(), "FilterActions", "0x0101"), 0u);
}

struct Sent {
    std::string messageID;
    std::string marker;    // the message argument, unique to the event
    std::string severity;  // as the collector names it
};

uint32_t submit(const Sent &event)
{
    TLVList *list = nullptr;
    if (KQLOGSUPTCreateTLVList(&list) != 0)
        return 1;
    const char *args[] = {event.marker.c_str()};
    uint8_t packed[256];
    uint32_t size = sizeof packed;
    uint32_t status = KQLOGSUPTBuildMsgArgsBuffer(args, 1, packed, &size);
    if (status == 0)
        status = KQLOGSUPTAddTLVToList(TLV_TAG_KQL_MessageArgs, static_cast<uint16_t>(size), packed, list);
    if (status == 0)
        status = KQLOGCMNSubmitEvent(4, 4, 3, event.messageID.c_str(), nullptr, nullptr, list);
    KQLOGSUPTFreeTLVList(list);
    return status;
}

class Rsyslog : public kqltest::KqlTest {
protected:
    void SetUp() override
    {
        if (::access(kRsyslogd, X_OK) != 0)
            GTEST_SKIP() << kRsyslogd << " is not installed (scripts/install-deps.sh installs it)";
        KqlTest::SetUp();
        // A folder that the unprivileged rsyslogd may enter: the test's
        // root is private to root.
        std::string pattern = (std::filesystem::temp_directory_path() / "kqlrsyslog.XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        ::chmod(dir_.c_str(), 0755);
    }
    void TearDown() override
    {
        if (!dir_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(dir_, ignored);
        }
        KqlTest::TearDown();
    }

    std::string dir_;
};

// The collected lines: "HOST APP FACILITY.SEVERITY MSGID TEXT".
std::vector<std::string> linesOf(const std::string &path)
{
    std::vector<std::string> lines;
    std::istringstream in(readAll(path));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

}  // namespace

TEST_F(Rsyslog, EventsReachTheCollectorThroughTheRelayInOrderWithTheirMessageIDs)
{
    const int perPhase = std::getenv("KQL_RSYSLOG_EVENTS") != nullptr
                             ? std::max(1, std::atoi(std::getenv("KQL_RSYSLOG_EVENTS")))
                             : 30;
    const int port = freePort();
    const std::string collected = dir_ + "/collector/collected.log";

    Rsyslogd collector(dir_ + "/collector",
                       "global(workDirectory=\"" + dir_ + "/collector/work\")\n"
                       "module(load=\"imtcp\")\n"
                       "input(type=\"imtcp\" address=\"127.0.0.1\" port=\"" + std::to_string(port) + "\")\n"
                       "template(name=\"collected\" type=\"string\" string=\"%hostname% %app-name% "
                       "%syslogfacility-text%.%syslogseverity-text% %msgid% %msg%\\n\")\n"
                       "if $app-name == \"kqlmanager\" then action(type=\"omfile\" file=\"" + collected +
                           "\" template=\"collected\")\n");

    // The shipped snippet with the collector's address put in, and nothing else changed.
    std::string snippet = readAll(std::string(KQL_SOURCE_DIR) + "/data/rsyslog-kqlmanager-forward.conf");
    const std::regex target(R"(target="[^"]*" port="[0-9]*")");
    ASSERT_TRUE(std::regex_search(snippet, target)) << snippet;
    snippet = std::regex_replace(snippet, target, "target=\"127.0.0.1\" port=\"" + std::to_string(port) + "\"");
    const std::string relaySocket = dir_ + "/relay/log";
    std::filesystem::create_directories(dir_ + "/relay");
    kqltest::writeText(dir_ + "/relay/forward.conf", snippet);
    Rsyslogd relay(dir_ + "/relay",
                   "global(workDirectory=\"" + dir_ + "/relay/work\")\n"
                   "module(load=\"imuxsock\" SysSock.Use=\"off\")\n"
                   "input(type=\"imuxsock\" Socket=\"" + relaySocket + "\" RateLimit.Interval=\"0\")\n"
                   "include(file=\"" + dir_ + "/relay/forward.conf\")\n");

    collector.start();
    relay.start();
    ASSERT_TRUE(waitFor([&] { return kqltest::fileExists(relaySocket); }, 30s)) << relay.output();

    // The daemon: three message IDs (two severities) whose event filters ask
    // for syslog, and the relay's socket as its syslog socket.
    kqltest::writeFile(resolve(KQL_MSGID_FILTER_FILE),
                       kqltest::filterCacheFile({{"TST001", 0x7FFF}, {"RAC0312", 0x3709}, {"PSU0001", 0x77FF}}));
    forwardToSyslog("TST_4_3");
    forwardToSyslog("RAC_4_3");
    forwardToSyslog("PSU_1_1");
    CfgStoreClose();
    kqltest::PrivateBus bus;
    const std::string log = root().path() + "/kqlmanager.log";
    kqltest::ChildProcess daemon({kqltest::kqlmanagerPath(), "--syslog-socket", relaySocket},
                                 {"KQL_ROOT=" + root().path(), "KQL_DEBUG_LEVEL=4", "KQL_DEBUG_LOG=" + log,
                                  "DBUS_SYSTEM_BUS_ADDRESS=" + bus.address()},
                                 root().path() + "/kqlmanager.out");
    ASSERT_TRUE(bus.waitForName("com.zarvane.tamrel.kqlmanager")) << readAll(log);

    auto endSeqNum = [&]() -> size_t {
        std::string output;
        kqltest::runCommand({"/usr/bin/busctl", "--address=" + bus.address(), "get-property",
                             "com.zarvane.tamrel.kqlmanager", "/com/zarvane/tamrel/kqlmanager/KQL",
                             "com.zarvane.tamrel.kqlmanager.KQL", "EndSeqNum"},
                            output);
        return output.rfind("u ", 0) == 0 ? std::stoul(output.substr(2)) : 0;
    };
    std::vector<Sent> sent;
    const Sent kinds[] = {{"TST001", "", "info"}, {"RAC0312", "", "info"}, {"PSU0001", "", "err"}};
    auto submitPhase = [&](const std::string &phase) {
        for (int i = 0; i < perPhase; i++) {
            Sent event = kinds[sent.size() % 3];
            event.marker = "#" + phase + "-" + std::to_string(i) + "#";
            ASSERT_EQ(submit(event), 0u) << event.messageID << " " << i;
            sent.push_back(event);
        }
    };
    // The collected lines are the events sent, with the event of each line
    // found by its marker. After an outage rsyslog delivers at least once:
    // the line it was retrying when the collector came back may arrive a
    // second time, so events from `mayRepeatFrom` on may arrive twice. First
    // arrivals follow `order` (all events in order unless given).
    size_t mayRepeatFrom = SIZE_MAX;
    auto arrived = [&](std::vector<size_t> order) -> ::testing::AssertionResult {
        if (order.empty())
            for (size_t i = 0; i < sent.size(); i++)
                order.push_back(i);
        const size_t count = order.size();
        std::vector<size_t> firsts;
        std::string problem;
        auto check = [&] {
            firsts.clear();
            problem.clear();
            std::vector<int> seen(sent.size(), 0);
            const std::vector<std::string> lines = linesOf(collected);
            for (size_t l = 0; l < lines.size() && problem.empty(); l++) {
                size_t which = sent.size();
                for (size_t k = 0; k < sent.size(); k++)
                    if (lines[l].find(sent[k].marker) != std::string::npos)
                        which = k;
                if (which == sent.size()) {
                    problem = "line " + std::to_string(l) + " is no event sent: " + lines[l];
                    break;
                }
                const Sent &e = sent[which];
                const std::regex expected(R"(^\S+ kqlmanager local5\.)" + e.severity + " " + e.messageID +
                                          R"( \S+, Category: \S.*, MessageID: )" + e.messageID +
                                          R"(, Message: .*)" + e.marker + ".*$");
                if (!std::regex_match(lines[l], expected))
                    problem = "line " + std::to_string(l) + " is not " + e.messageID + " " + e.marker +
                              " as sent: " + lines[l];
                else if (seen[which] == 0)
                    firsts.push_back(which);
                else if (which < mayRepeatFrom || seen[which] > 1)
                    problem = "line " + std::to_string(l) + " repeats " + e.marker;
                seen[which]++;
            }
            return !problem.empty() || firsts.size() >= count;
        };
        if (!waitFor(check, 60s))
            return ::testing::AssertionFailure()
                   << firsts.size() << " of " << count << " events collected:\n"
                   << readAll(collected) << "\nrelay:\n" << relay.output() << "\ncollector:\n"
                   << collector.output() << "\ndaemon:\n" << readAll(log);
        if (!problem.empty())
            return ::testing::AssertionFailure() << problem << "\n" << readAll(collected);
        if (firsts != order)
            return ::testing::AssertionFailure() << "out of order:\n" << readAll(collected);
        return ::testing::AssertionSuccess();
    };
    auto stored = [&] {
        // Stored means written to the relay's socket; a moment more and the
        // relay has read them into its queue.
        const bool all = waitFor([&] { return endSeqNum() >= sent.size(); }, 30s);
        std::this_thread::sleep_for(1s);
        return all;
    };
    // The collector stops only while the relay is down: plain TCP may lose
    // the line in flight when an open connection breaks (see the snippet).
    auto stopBoth = [&] {
        EXPECT_EQ(relay.stop(), 0) << relay.output();
        EXPECT_EQ(collector.stop(), 0) << collector.output();
    };
    auto startRelay = [&] {
        relay.start();
        return waitFor([&] { return kqltest::fileExists(relaySocket); }, 30s);
    };

    // Both rsyslogd up.
    submitPhase("up");
    ASSERT_TRUE(arrived({}));

    // The collector down: the relay's queue holds the lines, in order, until
    // it is back.
    stopBoth();
    ASSERT_TRUE(startRelay()) << relay.output();
    mayRepeatFrom = sent.size();
    submitPhase("held");
    ASSERT_TRUE(stored()) << readAll(log);
    collector.start();
    ASSERT_TRUE(arrived({}));

    // The relay restarted while the collector is down: the queue is saved to
    // its files at the relay's shutdown and read back at its start; every
    // line arrives. rsyslog puts the line it was retrying at shutdown after
    // the saved ones, so that one line may come last.
    stopBoth();
    ASSERT_TRUE(startRelay()) << relay.output();
    const size_t first = sent.size();
    submitPhase("saved");
    ASSERT_TRUE(stored()) << readAll(log);
    EXPECT_EQ(relay.stop(), 0) << relay.output();
    EXPECT_TRUE(kqltest::fileExists(dir_ + "/relay/work/kqlmanager-forward.qi"))
        << "the queue was saved to disk at shutdown\n" << relay.output();
    ASSERT_TRUE(startRelay()) << relay.output();
    collector.start();
    std::vector<size_t> retriedLast;
    for (size_t i = 0; i < sent.size(); i++)
        if (i != first)
            retriedLast.push_back(i);
    retriedLast.push_back(first);
    const ::testing::AssertionResult inOrder = arrived({});
    if (!inOrder) {
        EXPECT_TRUE(arrived(retriedLast)) << inOrder.message();
    }
    EXPECT_EQ(readAll(log).find("takes no lines"), std::string::npos) << "no line was dropped";

    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait(30s), 0) << readAll(log);
}
