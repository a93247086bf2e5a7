// Fleet forwarding through rsyslog, for real: two of Debian's rsyslogd on
// loopback as unprivileged processes, each with its own configuration and
// work folder. The relay takes the daemon's syslog lines on its own socket
// and forwards them with the shipped snippet (data/rsyslog-kqlmanager-
// forward.conf, only the collector's address put in) to the collector,
// which writes them to a file. Events submitted over the bus arrive there in
// order with their message IDs; and after an outage of the collector, also
// across a restart of the relay that keeps them in its disk-assisted queue,
// every one arrives, in order but for rsyslog's resending of the line it
// was retrying (at least once, not exactly once). In the RFC 5424 form the
// event's time, message ID and structured data reach the collector whole.
// Skipped only when rsyslogd is not installed.
//
// KQL_RSYSLOG_EVENTS=N sends N events in each phase (default 30).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/rsyslogd.hpp"
#include "tests/support/syslog_controller.hpp"
#include "tests/support/test_root.hpp"

namespace {

using namespace std::chrono_literals;
using kqltest::readText;

struct Sent {
    std::string messageID;
    std::string marker;    // the message argument, unique to the event
    std::string severity;  // as the collector names it
};

class Rsyslog : public kqltest::KqlTest {
protected:
    void SetUp() override
    {
        if (::access(kqltest::kRsyslogd, X_OK) != 0)
            GTEST_SKIP() << kqltest::kRsyslogd << " is not installed (scripts/install-deps.sh installs it)";
        KqlTest::SetUp();
    }

    // A collector on a port of its own that writes what it takes with `format`.
    std::unique_ptr<kqltest::Rsyslogd> collector(int port, const std::string &format)
    {
        return std::make_unique<kqltest::Rsyslogd>(
            dir_.path() + "/collector",
            kqltest::collectorInput(dir_.path() + "/collector", port) +
                "template(name=\"collected\" type=\"string\" string=\"" + format + "\\n\")\n"
                "if $app-name == \"kqlmanager\" then action(type=\"omfile\" file=\"" + collected() +
                "\" template=\"collected\")\n");
    }
    std::string collected() const { return dir_.path() + "/collector/collected.log"; }
    kqltest::SyslogController::Options controller(int port, bool rfc5424) const
    {
        return {root().path(), dir_.path() + "/relay", port, rfc5424, ""};
    }

    kqltest::OpenTempDir dir_;
};

}  // namespace

TEST_F(Rsyslog, EventsReachTheCollectorThroughTheRelayInOrderWithTheirMessageIDs)
{
    const int perPhase = std::getenv("KQL_RSYSLOG_EVENTS") != nullptr
                             ? std::max(1, std::atoi(std::getenv("KQL_RSYSLOG_EVENTS")))
                             : 30;
    const int port = kqltest::freeLoopbackPort();
    const std::string collected = this->collected();

    auto collectorProcess = collector(port, "%hostname% %app-name% %syslogfacility-text%.%syslogseverity-text% %msgid% %msg%");
    kqltest::Rsyslogd &collector = *collectorProcess;
    kqltest::SyslogController ctl(controller(port, false));
    kqltest::Rsyslogd &relay = ctl.relay();
    collector.start();
    ASSERT_TRUE(ctl.start());

    std::vector<Sent> sent;
    const Sent kinds[] = {{"TST001", "", "info"}, {"RAC0312", "", "info"}, {"PSU0001", "", "err"}};
    auto submitPhase = [&](const std::string &phase) {
        for (int i = 0; i < perPhase; i++) {
            Sent event = kinds[sent.size() % 3];
            event.marker = "#" + phase + "-" + std::to_string(i) + "#";
            ASSERT_TRUE(ctl.submit(event.messageID, 4, 3, event.marker));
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
            const std::vector<std::string> lines = kqltest::linesOf(collected);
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
        if (!kqltest::waitUntil(check, 60s))
            return ::testing::AssertionFailure()
                   << firsts.size() << " of " << count << " events collected:\n"
                   << readText(collected) << "\ncollector:\n" << collector.output() << "\n" << ctl.report();
        if (!problem.empty())
            return ::testing::AssertionFailure() << problem << "\n" << readText(collected);
        if (firsts != order)
            return ::testing::AssertionFailure() << "out of order:\n" << readText(collected);
        return ::testing::AssertionSuccess();
    };
    auto stored = [&] { return ctl.stored(sent.size()); };
    // The collector stops only while the relay is down: plain TCP may lose
    // the line in flight when an open connection breaks (see the snippet).
    auto stopBoth = [&] {
        EXPECT_EQ(relay.stop(), 0) << relay.output();
        EXPECT_EQ(collector.stop(), 0) << collector.output();
    };
    auto startRelay = [&] { return ctl.startRelay(); };

    // Both rsyslogd up.
    submitPhase("up");
    ASSERT_TRUE(arrived({}));

    // The collector down: the relay's queue holds the lines, in order, until
    // it is back.
    stopBoth();
    ASSERT_TRUE(startRelay());
    mayRepeatFrom = sent.size();
    submitPhase("held");
    ASSERT_TRUE(stored()) << ctl.daemonLog();
    collector.start();
    ASSERT_TRUE(arrived({}));

    // The relay restarted while the collector is down: the queue is saved to
    // its files at the relay's shutdown and read back at its start; every
    // line arrives. rsyslog puts the line it was retrying at shutdown after
    // the saved ones, so that one line may come last.
    stopBoth();
    ASSERT_TRUE(startRelay());
    const size_t first = sent.size();
    submitPhase("saved");
    ASSERT_TRUE(stored()) << ctl.daemonLog();
    EXPECT_EQ(relay.stop(), 0) << relay.output();
    EXPECT_TRUE(kqltest::fileExists(dir_.path() + "/relay/work/kqlmanager-forward.qi"))
        << "the queue was saved to disk at shutdown\n" << relay.output();
    ASSERT_TRUE(startRelay());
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
    EXPECT_EQ(ctl.daemonLog().find("takes no lines"), std::string::npos) << "no line was dropped";
    EXPECT_EQ(ctl.stopDaemon(), 0) << ctl.daemonLog();
}

// KQL_SYSLOG_FORMAT=rfc5424: the relay parses the service's messages as
// RFC 5424 (the input the snippet advises) and forwards them as they came,
// so the collector sees the event's own time (whole seconds with the offset,
// not the relay's reception time), its message ID and the structured data
// whole, values with quotes, brackets and backslashes included, and the text
// as it was submitted.
TEST_F(Rsyslog, TheRfc5424FormReachesTheCollectorWithItsStructuredDataWhole)
{
    const int port = kqltest::freeLoopbackPort();
    auto collectorProcess =
        collector(port, "%timestamp:::date-rfc3339%|%hostname%|%app-name%|%msgid%|%structured-data%|%msg%");
    kqltest::SyslogController ctl(controller(port, true));
    collectorProcess->start();
    ASSERT_TRUE(ctl.start());

    struct Event {
        const char *messageID;
        const char *fqdd;
        const char *sdTail;  // the structured data after seq="N"
        const char *text;    // the text before the marker
    };
    const Event events[] = {
        {"TST001", "Fan.Embedded.2", R"( severity="Informational" category="Audit" fqdd="Fan.Embedded.2"])", "Test event: "},
        {"PSU0001", "PSU.\"Slot\".2]\\x", R"( severity="Critical" category="System Health" fqdd="PSU.\"Slot\".2\]\\x"])",
         "Power supply "},
        {"RAC0312", nullptr, R"( severity="Informational" category="Audit"])", "Test notice: "},
    };
    const size_t rounds = 3;
    for (size_t i = 0; i < rounds * 3; i++) {
        const Event &e = events[i % 3];
        ASSERT_TRUE(ctl.submit(e.messageID, 4, 3, "#" + std::to_string(i) + "# a&b <c>", e.fqdd ? e.fqdd : ""));
    }
    ASSERT_TRUE(ctl.stored(rounds * 3)) << ctl.daemonLog();
    std::vector<std::string> lines;
    kqltest::waitUntil([&] { return (lines = kqltest::linesOf(collected())).size() >= rounds * 3; }, 60s);
    ASSERT_EQ(lines.size(), rounds * 3) << readText(collected()) << "\n" << collectorProcess->output() << ctl.report();

    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    unsigned long lastSeq = 0;
    for (size_t i = 0; i < lines.size(); i++) {
        SCOPED_TRACE(lines[i]);
        const Event &e = events[i % 3];
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, std::regex(
            R"re(^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)\|([^|]*)\|kqlmanager\|([^|]*)\|\[kql@32473 seq="(\d+)"(.*)\|(.*)$)re")));
        EXPECT_EQ(m[2].str(), host);
        EXPECT_EQ(m[3].str(), e.messageID);
        const unsigned long seq = std::stoul(m[4].str());
        EXPECT_GT(seq, lastSeq) << "in order, each event its own sequence number";
        lastSeq = seq;
        EXPECT_EQ(m[5].str(), e.sdTail);
        EXPECT_EQ(m[6].str(), std::string(e.text) + "#" + std::to_string(i) + "# a&b <c>" +
                                  (i % 3 == 1 ? " failed." : ""));
    }
    EXPECT_EQ(ctl.stopDaemon(), 0) << ctl.daemonLog();
}
