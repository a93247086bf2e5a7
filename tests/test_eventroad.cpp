// The whole road of events through the kqlmanager daemon on a private bus:
// SubmitKQLog to entry object and signal, repeats counted and summarised,
// a run of repeats left open by a restart summarised by the next load, and
// the event sequence counter across a restart and a clear.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/kqlpipeline.h"
#include "tests/support/daemon_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using kqltest::BusClient;

using Data = std::map<std::string, std::string>;

// A test calls startDaemon and submit, then looks at the outcome from three sides: the entry
// objects and properties on the bus, the signals client_ has collected, and the counter file below
// the data root. The reading helpers report absence as a value instead of failing, so they can be
// polled while the daemon is still working.
class EventRoad : public kqltest::DaemonTest {
protected:
    // Hides the fixture's startDaemon so that the starts after a stop or a kill run with the same
    // setting as the first.
    void startDaemon() { DaemonTest::startDaemon({"KQL_DEBUG_LEVEL=9"}); }

    // Returns the status the daemon answers with. A call that fails on the bus is recorded as a
    // test failure and gives -1, so an ASSERT_EQ against 0 at the caller stops the test.
    int32_t submit(const char *messageID, uint16_t agent, const Data &data)
    {
        kqlbus::Message call;
        kqlbus::check(sd_bus_message_new_method_call(client_->get(), call.out(), KQL_SERVICE_NAME,
                                                     KQL_MANAGER_PATH, KQL_MANAGER_INTERFACE,
                                                     "SubmitKQLog"),
                      "new_method_call");
        // sd-bus takes the variadic arguments by the signature alone, so each must have the width
        // of its letter; that is why the time is cast to 64 bits for t. The last q announces how
        // many pairs follow in the dictionary.
        kqlbus::check(sd_bus_message_append(call.get(), "qqquqqtsq", uint16_t{0}, uint16_t{0},
                                            uint16_t{4}, uint32_t{0}, agent, uint16_t{3},
                                            static_cast<uint64_t>(now_), messageID,
                                            static_cast<uint16_t>(data.size())),
                      "append header");
        // The dictionary is opened by hand because the number of pairs is known only at run time.
        // An empty map still has to send an empty array, or the message would not match its
        // signature.
        kqlbus::check(sd_bus_message_open_container(call.get(), 'a', "{ss}"), "open a{ss}");
        for (const auto &[key, value] : data)
            kqlbus::check(sd_bus_message_append(call.get(), "{ss}", key.c_str(), value.c_str()),
                          "append {ss}");
        kqlbus::check(sd_bus_message_close_container(call.get()), "close a{ss}");
        kqlbus::ErrorHolder error;
        kqlbus::Message reply;
        if (sd_bus_call(client_->get(), call.get(), 0, error.get(), reply.out()) < 0) {
            ADD_FAILURE() << "SubmitKQLog: " << error.get()->name;
            return -1;
        }
        // Stays -1 when the reply carries no int32, so an unreadable answer does not pass for
        // success.
        int32_t status = -1;
        sd_bus_message_read(reply.get(), "i", &status);
        return status;
    }

    // The AdditionalData of an entry object, or nothing when it does not exist.
    std::optional<Data> entry(uint32_t seq)
    {
        char path[80];
        // The number is padded to ten digits, as many as the largest uint32 has: entry 1 ends in
        // /0000000001.
        std::snprintf(path, sizeof path, "%s/%010u", KQL_ENTRY_TREE, seq);
        kqlbus::ErrorHolder error;
        kqlbus::Message reply;
        // Any failed read counts as "no such entry", also one made while the daemon is not serving
        // yet. That makes this usable as a polling condition.
        if (sd_bus_get_property(client_->get(), KQL_SERVICE_NAME, path, KQL_ENTRY_INTERFACE,
                                "AdditionalData", error.get(), reply.out(), "a{ss}") < 0)
            return std::nullopt;
        Data data;
        kqlbus::check(sd_bus_message_enter_container(reply.get(), 'a', "{ss}"), "enter a{ss}");
        const char *key = nullptr;
        const char *value = nullptr;
        // The read gives 0 at the end of the array, which ends the loop. The two pointers lead
        // into the reply message, so the map takes copies before the message goes.
        while (kqlbus::check(sd_bus_message_read(reply.get(), "{ss}", &key, &value), "read {ss}") > 0)
            data[key] = value;
        return data;
    }
    std::optional<std::string> messageIDOf(uint32_t seq)
    {
        char path[80];
        std::snprintf(path, sizeof path, "%s/%010u", KQL_ENTRY_TREE, seq);
        kqlbus::ErrorHolder error;
        char *text = nullptr;
        if (sd_bus_get_property_string(client_->get(), KQL_SERVICE_NAME, path, KQL_ENTRY_INTERFACE,
                                       "MessageID", error.get(), &text) < 0)
            return std::nullopt;
        // sd-bus hands over an allocated string that the caller must free, so it is copied first.
        std::string id(text);
        free(text);
        return id;
    }
    // Gives 0 when the property cannot be read. Polling for a nonzero number therefore also waits
    // for a restarted daemon to serve and to have loaded its log.
    uint32_t endSeqNum()
    {
        kqlbus::ErrorHolder error;
        uint32_t value = 0;
        sd_bus_get_property_trivial(client_->get(), KQL_SERVICE_NAME, KQL_MANAGER_PATH,
                                    KQL_MANAGER_INTERFACE, "EndSeqNum", error.get(), 'u', &value);
        return value;
    }
    // The raw bytes of the counter, which the tests compare as a little-endian uint32: two repeats
    // are {2, 0, 0, 0}.
    std::vector<uint8_t> counterFile() const
    {
        return kqltest::readFile(resolve("/flash/data1/KQL/KQLogDupEventCounter"));
    }
    bool counterFileExists() const
    {
        return kqltest::fileExists(resolve("/flash/data1/KQL/KQLogDupEventCounter"));
    }
    std::string daemonLog() const
    {
        auto bytes = kqltest::readFile(root().path() + "/kqlmanager.log");
        return std::string(bytes.begin(), bytes.end());
    }
    // Drains the client before counting, so a poll sees signals that arrived since the last look.
    // The count covers the client's whole life, across daemon restarts.
    size_t eventSignals()
    {
        client_->drain();
        return client_->named("KQLEntryEventAdded").size();
    }

    // Fixed once per test, so repeated submissions carry the same time and differ in nothing the
    // caller sends.
    const time_t now_ = std::time(nullptr);
};

// The argument is filled into the message text: "road" comes back as "Test event: road".
const Data kRoad = {{"MessageArguments", "[\"road\"]"}, {"FQDD", "System.Embedded.1"}};
const Data kPower = {{"MessageArguments", "[\"PSU1\"]"}};

TEST_F(EventRoad, EventsRepeatsAndTheirSummaryThroughTheDaemonAndARestart)
{
    startDaemon();
    ASSERT_EQ(submit("TST001", 66, kRoad), 0);
    ASSERT_TRUE(client_->waitFor([&] { return eventSignals() >= 1; })) << daemonLog();
    auto first = kqltest::readEventSignal(client_->named("KQLEntryEventAdded").at(0).message.get(), true);
    EXPECT_EQ(first.size, 36u);
    EXPECT_EQ(first.seqNumber, 1u);
    EXPECT_EQ(first.messageID, "TST001");
    auto stored = entry(1);
    ASSERT_TRUE(stored) << daemonLog();
    EXPECT_EQ((*stored)["EvtSeqNum"], "1");
    EXPECT_EQ((*stored)["Message"], "Test event: road");
    EXPECT_EQ((*stored)["FQDD"], "System.Embedded.1");

    // Two repeats within the day: dropped and counted.
    ASSERT_EQ(submit("TST001", 66, kRoad), 0);
    // Waiting for the count of 1 before the next submission shows each repeat being counted on its
    // own, not just the final sum.
    ASSERT_TRUE(kqltest::eventually([&] { return counterFile() == std::vector<uint8_t>{1, 0, 0, 0}; }))
        << daemonLog();
    ASSERT_EQ(submit("TST001", 66, kRoad), 0);
    ASSERT_TRUE(kqltest::eventually([&] { return counterFile() == std::vector<uint8_t>{2, 0, 0, 0}; }));

    // A different event: the summary first, then the event itself.
    ASSERT_EQ(submit("PSU0001", 66, kPower), 0);
    // The second signal belongs to entry 3. The summary stands before it in the log, so both
    // entries can be read once it has come.
    ASSERT_TRUE(client_->waitFor([&] { return eventSignals() >= 2; })) << daemonLog();
    EXPECT_EQ(messageIDOf(2), "LOG007");
    auto summary = entry(2);
    ASSERT_TRUE(summary);
    EXPECT_EQ((*summary)["MessageArguments"], "[\"2\"]");
    EXPECT_EQ((*summary)["Message"], "The previous log entry was repeated 2 times.");
    // The summary takes a place in the log but no event sequence number. From here the two
    // numberings differ: log entry 3 carries EvtSeqNum 2.
    EXPECT_EQ(summary->count("EvtSeqNum"), 0u);
    EXPECT_EQ(messageIDOf(3), "PSU0001");
    EXPECT_EQ((*entry(3))["EvtSeqNum"], "2");
    // Writing the summary ends the run, and the counter file goes with it.
    EXPECT_FALSE(counterFileExists());
    auto second = kqltest::readEventSignal(client_->named("KQLEntryEventAdded").at(1).message.get(), true);
    EXPECT_EQ(second.seqNumber, 3u) << "the summary itself is not announced";

    // A run left open by a restart is summarised by the next load.
    ASSERT_EQ(submit("PSU0001", 66, kPower), 0);
    ASSERT_EQ(submit("PSU0001", 66, kPower), 0);
    // The count must be on disk before the stop, since the next load has nothing else here to
    // learn the open run from.
    ASSERT_TRUE(kqltest::eventually([&] { return counterFile() == std::vector<uint8_t>{2, 0, 0, 0}; }));
    stopDaemon();
    startDaemon();
    // Nothing is submitted after the restart, so entry 4 can come only from the load itself.
    ASSERT_TRUE(kqltest::eventually([&] { return messageIDOf(4).has_value(); })) << daemonLog();
    EXPECT_EQ(messageIDOf(4), "LOG007");
    EXPECT_EQ((*entry(4))["MessageArguments"], "[\"2\"]");
    EXPECT_FALSE(counterFileExists());
    // Still the two signals from before the restart: the summary written at load is not announced
    // either.
    EXPECT_EQ(eventSignals(), 2u);
}

// The counter is the service's alone: a number a caller sends along under
// a key the conversion takes is dropped, and the counter goes on after a
// clean stop, a clear and a kill as if it had not been sent.
TEST_F(EventRoad, TheEventSequenceCounterSurvivesARestartAndAClear)
{
    startDaemon();
    // Each submission in this test has its own argument, so none is taken as a repeat and each
    // gets an entry and a number.
    ASSERT_EQ(submit("TST001", 66, {{"MessageArguments", "[\"one\"]"}}), 0);
    // The number sent along lies just below the uint32 maximum of 4294967295, so it would show at
    // once if it were taken up.
    ASSERT_EQ(submit("TST001", 66, {{"MessageArguments", "[\"two\"]"}, {"EvtSeqNum", "4294967290"}}), 0);
    ASSERT_TRUE(kqltest::eventually([&] { return entry(2).has_value(); })) << daemonLog();
    EXPECT_EQ((*entry(2))["EvtSeqNum"], "2");
    stopDaemon();

    startDaemon();
    // The end number 2 shows that the old log is loaded before the next event is submitted.
    ASSERT_TRUE(kqltest::eventually([&] { return endSeqNum() == 2; })) << daemonLog();
    ASSERT_EQ(submit("TST001", 66, {{"MessageArguments", "[\"three\"]"}}), 0);
    ASSERT_TRUE(kqltest::eventually([&] { return entry(3).has_value(); })) << daemonLog();
    EXPECT_EQ((*entry(3))["EvtSeqNum"], "3");

    auto cleared = client_->callManager("ClearKQLog");
    ASSERT_GE(cleared.result, 0) << cleared.errorName;
    // The call's result tells only that the method answered; whether the clear worked is in the
    // status inside the reply.
    int32_t status = -1;
    sd_bus_message_read(cleared.message.get(), "i", &status);
    ASSERT_EQ(status, 0);
    ASSERT_EQ(submit("TST001", 66, {{"MessageArguments", "[\"four\"]"}}), 0);
    ASSERT_TRUE(kqltest::eventually([&] { return entry(1).has_value(); })) << daemonLog();
    EXPECT_EQ((*entry(1))["EvtSeqNum"], "4") << "a clear starts the log at 1, not the counter";
    EXPECT_FALSE(entry(2).has_value());

    // The same attempt under the other key. The counter must go from 4 to 5 regardless.
    ASSERT_EQ(submit("TST001", 66, {{"MessageArguments", "[\"five\"]"}, {"eventSequence", "4294967290"}}), 0);
    ASSERT_TRUE(kqltest::eventually([&] { return entry(2).has_value(); })) << daemonLog();
    EXPECT_EQ((*entry(2))["EvtSeqNum"], "5");
    // SIGKILL cannot be caught, so the daemon gets no chance to save anything on the way out. It
    // is waited for and released by hand here, in place of stopDaemon.
    daemon_->signal(SIGKILL);
    daemon_->wait(30s);
    daemon_.reset();
    startDaemon();
    ASSERT_TRUE(kqltest::eventually([&] { return endSeqNum() == 2; })) << daemonLog();
    ASSERT_EQ(submit("TST001", 66, {{"MessageArguments", "[\"six\"]"}}), 0);
    ASSERT_TRUE(kqltest::eventually([&] { return entry(3).has_value(); })) << daemonLog();
    // The exact number after a kill is left open. It must be above 5, so that no number is used
    // twice, and may skip ahead by at most the reserve: 6 up to 6 + KQL_EVENT_SEQ_RESERVE.
    const unsigned long sixth = std::stoul((*entry(3))["EvtSeqNum"]);
    EXPECT_GT(sixth, 5u);
    EXPECT_LE(sixth, 6u + KQL_EVENT_SEQ_RESERVE) << "after a kill the counter goes on above its block";
    stopDaemon();
}

}  // namespace
