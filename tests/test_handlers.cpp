// The manager's submission handlers over the bus: what they queue, and the
// queue's refusals passed back as the reply.
#include <gtest/gtest.h>

#include <string>

#include "engine/ikqlglobals.h"
#include "engine/ikqlthreads.h"
#include "records/kqlstatus.h"
#include "store/kqlfiles.h"
#include "tests/support/service_loop.hpp"
#include "tests/support/store_fixture.hpp"

using namespace kqltest;

namespace {

// Sends submissions as a real bus client and checks both ends: the status in the reply and the
// commands left in the engine's queue. A call travels from the client over a private bus to the
// service loop, whose handler queues a command or passes the refusal back. The tests then change
// the shared state directly to provoke each refusal. The bus must exist before the loop and the
// client, and teardown runs in the opposite order.
class Handlers : public StoreTest {
protected:
    void SetUp() override
    {
        StoreTest::SetUp();
        bus_ = std::make_unique<PrivateBus>();
        loop_ = std::make_unique<ServiceLoop>();
        // No call may go out before the loop is serving on the bus.
        ASSERT_TRUE(loop_->waitServing(*bus_));
        client_ = std::make_unique<BusClient>();
    }
    void TearDown() override
    {
        client_.reset();
        loop_.reset();
        bus_.reset();
        StoreTest::TearDown();
    }

    int32_t submitXml(const std::string &xml, uint16_t type)
    {
        auto reply = client_->callManager("SubmitKQLogXml", "sq", xml.c_str(), type);
        EXPECT_GE(reply.result, 0) << reply.errorName;
        // A value no test expects, so a reply that could not be read does not pass for a real
        // status.
        int32_t status = 12345;
        sd_bus_message_read(reply.message.get(), "i", &status);
        return status;
    }

    // Builds the call by hand because its arguments end in a dictionary. Only the type and the
    // sequence number vary, as these decide whether the queue accepts the event.
    int32_t submitEvent(uint16_t type, uint32_t seq)
    {
        kqlbus::Message call;
        kqlbus::check(sd_bus_message_new_method_call(client_->get(), call.out(), KQL_SERVICE_NAME,
                                                     KQL_MANAGER_PATH, KQL_MANAGER_INTERFACE,
                                                     "SubmitKQLog"),
                      "new_method_call");
        sd_bus_message_append(call.get(), "qqquqqtsq", type, uint16_t{0}, uint16_t{4}, seq,
                              uint16_t{66}, uint16_t{3}, uint64_t{1700000000}, "TST001",
                              uint16_t{1});
        // The 1 is the number of dictionary entries that follow; each entry takes one key and one
        // value.
        sd_bus_message_append(call.get(), "a{ss}", 1, "Message", "hello");
        kqlbus::ErrorHolder error;
        kqlbus::Message reply;
        // A timeout of 0 selects the bus library's default.
        EXPECT_GE(sd_bus_call(client_->get(), call.get(), 0, error.get(), reply.out()), 0);
        int32_t status = 12345;
        sd_bus_message_read(reply.get(), "i", &status);
        return status;
    }

    // Takes the commands off the queue, so a second call reports only what was queued since the
    // first.
    std::vector<uint32_t> queuedLengths()
    {
        std::vector<uint32_t> lengths;
        for (const Bytes &command : takeCommands())
            lengths.push_back(static_cast<uint32_t>(command.size()));
        return lengths;
    }

    std::unique_ptr<PrivateBus> bus_;
    std::unique_ptr<ServiceLoop> loop_;
    std::unique_ptr<BusClient> client_;
};

}  // namespace

TEST_F(Handlers, XmlIsQueuedUpTo32767Characters)
{
    EXPECT_EQ(submitXml("", 1), -1);
    EXPECT_EQ(submitXml(std::string(32767, 'x'), 1), 0);
    // The limit is exclusive: 32767 characters pass and 32768 are refused.
    EXPECT_EQ(submitXml(std::string(32768, 'x'), 1), -1);
    EXPECT_TRUE(logContains("XML size 32768 exceeds max 32768"));
    // One entry proves that neither refused text was queued. The command is five bytes longer than
    // its text, 32772 in all.
    EXPECT_EQ(queuedLengths(), (std::vector<uint32_t>{32767 + 5}));
}

TEST_F(Handlers, EventsAreQueuedAsTheirRecordAndRefusalsAreReplied)
{
    EXPECT_EQ(submitEvent(KQ_LOG_EVENT_INSERT_EVENT, 0), 0);
    EXPECT_EQ(queuedLengths(), (std::vector<uint32_t>{4 + KQL_HDR_LEN + 4 + 6}));

    IKQLSetStartSeqNum(10);
    IKQLSetEndSeqNum(20);
    // A comment must refer to a sequence number inside the stored range, and 5 lies below 10 to
    // 20.
    EXPECT_EQ(submitEvent(KQ_LOG_EVENT_INSERT_COMMENT, 5), static_cast<int32_t>(KQL_STATUS_SEQ_NOT_FOUND));
    IKQLSetPopStatus(KQL_POP_STATUS_NOT_READY);
    EXPECT_EQ(submitEvent(KQ_LOG_EVENT_INSERT_EVENT, 0), static_cast<int32_t>(KQL_STATUS_DATA_NOT_READY));
    // Population is still marked not ready here, yet the answer becomes "not running", so the
    // exiting flag takes precedence.
    IKQLGlobalsSetExitingFlag(1);
    EXPECT_EQ(submitEvent(KQ_LOG_EVENT_INSERT_EVENT, 0), static_cast<int32_t>(KQL_STATUS_NOT_RUNNING));
    EXPECT_TRUE(queuedLengths().empty());
}

TEST_F(Handlers, ClearKQLogClearsBeforeReplying)
{
    writeStore("event.log", eventLogOf({eventRecord(1), eventRecord(2)}));
    writeStore("comments.log", {});
    auto reply = client_->callManager("ClearKQLog");
    ASSERT_GE(reply.result, 0) << reply.errorName;
    // Starts at neither 0 nor -1, so an unread reply cannot look like success.
    int32_t status = -5;
    sd_bus_message_read(reply.message.get(), "i", &status);
    EXPECT_EQ(status, 0);
    // Read straight after the reply with no wait, so the clearing must already be done. A cleared
    // log keeps four bytes rather than becoming empty.
    EXPECT_EQ(readStore("event.log"), (Bytes{1, 0, 0, 0}));
}
