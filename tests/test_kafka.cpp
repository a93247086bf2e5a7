// The fleet's path into Kafka, for real: two controllers (each the daemon on
// its own data root and bus, and a relay rsyslogd with the shipped forwarding
// snippet), one in the C library's line form and one in the RFC 5424 form,
// forward to a collector rsyslogd that hands the lines on with the shipped
// Kafka snippet (data/rsyslog-kqlmanager-kafka.conf, only the brokers put
// in). No Kafka broker is packaged in Debian, so the cluster is librdkafka's
// mock cluster of three brokers, held up by a kcat process; the snippet is
// the one a real cluster gets. The messages are consumed back with kcat:
// every event arrives once, each controller's events in one partition under
// its host name as the key, in the order they were logged; also across a
// restart of the collector while the controllers go on logging. Skipped when
// rsyslogd, its Kafka output or kcat is not installed
// (scripts/install-deps.sh installs them).
//
// KQL_KAFKA_EVENTS=N sends N events per controller in each phase (default 15).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/private_bus.hpp"
#include "tests/support/rsyslogd.hpp"
#include "tests/support/syslog_controller.hpp"
#include "tests/support/test_root.hpp"

namespace {

using namespace std::chrono_literals;
using kqltest::readText;

constexpr const char *kKcat = "/usr/bin/kcat";
constexpr const char *kTopic = "kqlog";
constexpr const char *kLegacyHost = "kql-ctl-legacy";

// Asked of dpkg: the module's folder depends on the machine's architecture,
// and a cross build's tests run under an emulator that sees another one.
bool omkafkaInstalled()
{
    std::string status;
    kqltest::runCommand({"/usr/bin/dpkg-query", "-W", "-f=${Status}", "rsyslog-kafka"}, status);
    return status.find("install ok installed") != std::string::npos;
}

// librdkafka's mock cluster inside a kcat process that lives as long as the
// object; its brokers listen on loopback ports that it prints at start.
class MockCluster {
public:
    explicit MockCluster(const std::string &dir)
        : output_(dir + "/mock.out"),
          process_({kKcat, "-X", "test.mock.num.brokers=3", "-b", "127.0.0.1:9", "-C", "-t", "kqlog-holder"}, {},
                   output_)
    {
        const std::regex announced(R"(replaced with ([0-9.:,]+))");
        kqltest::waitUntil([&] {
            std::smatch m;
            const std::string text = readText(output_);
            if (std::regex_search(text, m, announced))
                brokers_ = m[1].str();
            return !brokers_.empty();
        }, 30s);
    }
    // "host:port,host:port,host:port", "" when the cluster did not start.
    const std::string &brokers() const { return brokers_; }
    std::string output() const { return readText(output_); }

private:
    std::string output_;
    kqltest::ChildProcess process_;
    std::string brokers_;
};

// One message consumed back: its key, partition, offset and value.
struct Consumed {
    std::string key;
    int partition = -1;
    long offset = -1;
    std::string value;
};

// Everything the topic holds, read from the beginning to its end.
std::vector<Consumed> consumeAll(const std::string &brokers, std::string &diagnostics)
{
    std::string output;
    kqltest::runCommand({kKcat, "-b", brokers, "-C", "-t", kTopic, "-o", "beginning", "-e", "-q", "-f",
                         "%k\t%p\t%o\t%s\n"},
                        output);
    diagnostics = output;
    std::vector<Consumed> out;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> fields;
        size_t from = 0;
        for (int i = 0; i < 3; i++) {
            const size_t tab = line.find('\t', from);
            if (tab == std::string::npos)
                break;
            fields.push_back(line.substr(from, tab - from));
            from = tab + 1;
        }
        if (fields.size() != 3)
            continue;  // kcat's own notes
        out.push_back({fields[0], std::stoi(fields[1]), std::stol(fields[2]), line.substr(from)});
    }
    std::sort(out.begin(), out.end(), [](const Consumed &a, const Consumed &b) {
        return a.partition != b.partition ? a.partition < b.partition : a.offset < b.offset;
    });
    return out;
}

class Kafka : public kqltest::KqlTest {
protected:
    void SetUp() override
    {
        if (::access(kqltest::kRsyslogd, X_OK) != 0 || !omkafkaInstalled() || ::access(kKcat, X_OK) != 0)
            GTEST_SKIP() << "SKIPPED: rsyslogd, its Kafka output (rsyslog-kafka) or kcat is not installed "
                            "(scripts/install-deps.sh installs them)";
        KqlTest::SetUp();
    }
    kqltest::OpenTempDir dir_;
};

// What one controller sent, in order.
struct Controller {
    std::string key;  // the host name its messages carry
    std::unique_ptr<kqltest::SyslogController> ctl;
    std::vector<std::string> markers;
};

}  // namespace

TEST_F(Kafka, EveryEventOfEachControllerArrivesOnceAndInOrderAcrossACollectorRestart)
{
    const int perPhase = std::getenv("KQL_KAFKA_EVENTS") != nullptr
                             ? std::max(1, std::atoi(std::getenv("KQL_KAFKA_EVENTS")))
                             : 15;
    MockCluster cluster(dir_.path());
    ASSERT_FALSE(cluster.brokers().empty()) << "the mock cluster did not start:\n" << cluster.output();

    // The collector: imtcp, and the shipped snippet with the mock brokers.
    std::string brokers;
    std::istringstream list(cluster.brokers());
    for (std::string broker; std::getline(list, broker, ',');)
        brokers += (brokers.empty() ? "\"" : ", \"") + broker + "\"";
    const int port = kqltest::freeLoopbackPort();
    const std::string collectorDir = dir_.path() + "/collector";
    std::filesystem::create_directories(collectorDir);
    kqltest::writeText(collectorDir + "/kafka.conf",
                       kqltest::shippedWith("rsyslog-kqlmanager-kafka.conf", R"(broker=\[[^\]]*\])",
                                            "broker=[" + brokers + "]"));
    kqltest::Rsyslogd collector(collectorDir, kqltest::collectorInput(collectorDir, port) + "include(file=\"" +
                                                  collectorDir + "/kafka.conf\")\n");
    collector.start();

    // Two controllers: the C library's form (the relay names the host) and
    // the RFC 5424 form (the service names it: this machine's name).
    char host[256] = {};
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    ASSERT_STRNE(host, kLegacyHost);
    std::vector<Controller> controllers(2);
    for (size_t c = 0; c < controllers.size(); c++) {
        const bool rfc5424 = c == 1;
        const std::string name = rfc5424 ? "rfc5424" : "legacy";
        const std::string dataRoot = root().path() + "/" + name;
        std::filesystem::create_directories(dataRoot);
        controllers[c].key = rfc5424 ? std::string(host) : std::string(kLegacyHost);
        controllers[c].ctl = std::make_unique<kqltest::SyslogController>(kqltest::SyslogController::Options{
            dataRoot, dir_.path() + "/relay-" + name, port, rfc5424, rfc5424 ? "" : kLegacyHost});
        ASSERT_TRUE(controllers[c].ctl->start());
    }

    auto submitPhase = [&](const std::string &phase) {
        for (int i = 0; i < perPhase; i++)
            for (Controller &c : controllers) {
                const std::string marker = "#" + c.key + "-" + phase + "-" + std::to_string(i) + "#";
                ASSERT_TRUE(c.ctl->submit("TST001", 4, 3, marker));
                c.markers.push_back(marker);
            }
    };
    // Every marker sent so far once, each controller's in one partition under
    // its key and in the order sent; the RFC 5424 messages with their
    // structured data, sequence numbers rising.
    auto arrived = [&]() -> ::testing::AssertionResult {
        size_t expected = 0;
        for (const Controller &c : controllers)
            expected += c.markers.size();
        std::vector<Consumed> consumed;
        std::string diagnostics;
        kqltest::waitUntil([&] { return (consumed = consumeAll(cluster.brokers(), diagnostics)).size() >= expected; },
                           90s);
        auto failure = [&] {
            std::string all;
            for (const Consumed &m : consumed)
                all += m.key + " " + std::to_string(m.partition) + ":" + std::to_string(m.offset) + " " + m.value + "\n";
            auto f = ::testing::AssertionFailure();
            f << consumed.size() << " messages, " << expected << " events sent:\n" << all << diagnostics
              << "\ncollector:\n" << collector.output();
            for (const Controller &c : controllers)
                f << c.ctl->report();
            return f;
        };
        if (consumed.size() != expected)
            return failure() << "\nnot every event arrived once";
        for (const Controller &c : controllers) {
            std::vector<std::string> order;
            std::map<int, int> partitions;
            unsigned long lastSeq = 0;
            for (const Consumed &m : consumed) {
                if (m.key != c.key)
                    continue;
                partitions[m.partition]++;
                const std::regex marker("#" + c.key + R"(-[a-z]+-[0-9]+#)");
                std::smatch found;
                if (!std::regex_search(m.value, found, marker))
                    return failure() << "\na message of " << c.key << " without its marker: " << m.value;
                order.push_back(found[0].str());
                if (c.key == kLegacyHost)
                    continue;
                std::smatch sd;
                if (!std::regex_search(m.value, sd, std::regex(R"re( TST001 \[kql@32473 seq="([0-9]+)" severity="Informational" category="Audit"\] )re")))
                    return failure() << "\nno structured data whole in " << m.value;
                const unsigned long seq = std::stoul(sd[1].str());
                if (seq <= lastSeq)
                    return failure() << "\nsequence number " << seq << " after " << lastSeq;
                lastSeq = seq;
            }
            if (partitions.size() != 1)
                return failure() << "\n" << c.key << "'s messages are in " << partitions.size() << " partitions";
            if (order != c.markers)
                return failure() << "\n" << c.key << "'s messages are not in the order sent";
        }
        return ::testing::AssertionSuccess();
    };
    auto allStored = [&] {
        for (Controller &c : controllers)
            if (!c.ctl->stored(c.markers.size()))
                return ::testing::AssertionFailure() << c.ctl->daemonLog();
        return ::testing::AssertionSuccess();
    };

    submitPhase("up");
    ASSERT_TRUE(arrived());

    // The collector restarted while both controllers go on logging: the
    // relays hold their lines until it is back, and its own queue and the
    // producer lose and double nothing.
    EXPECT_EQ(collector.stop(), 0) << collector.output();
    submitPhase("down");
    ASSERT_TRUE(allStored());
    collector.start();
    submitPhase("back");
    ASSERT_TRUE(allStored());
    ASSERT_TRUE(arrived());

    for (Controller &c : controllers)
        EXPECT_EQ(c.ctl->stopDaemon(), 0) << c.ctl->daemonLog();
}
