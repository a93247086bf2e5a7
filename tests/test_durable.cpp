// SubmitKQLogDurable with the engine's worker in this process: the answer
// comes once the pass that handled the event has been forced to storage,
// with the event's EventSeqNumber, 0 for an event handled without being
// stored, the checks' status for one they refuse, and an error status, never
// 0, when storing or forcing it failed. The durable submissions of one pass
// share its one sync.
#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/ikqlglobals.h"
#include "engine/ikqlthreads.h"
#include "platform/datacache.hpp"
#include "platform/smfault.h"
#include "records/kqlclient.h"
#include "records/kqlogrecord.h"
#include "records/kqlstatus.h"
#include "store/kqlstorelock.hpp"
#include "tests/support/service_loop.hpp"
#include "tests/support/store_fixture.hpp"

using namespace kqltest;

namespace {

using Data = std::map<std::string, std::string>;

// The 12345 defaults cannot pass for a success or for "not stored", so a field that was never
// filled in fails the checks. After submit(), done means a normal reply; after send(), it is also
// set for an error reply, and errorName tells the two apart.
struct Answer {
    bool done = false;
    std::string errorName;
    int32_t status = 12345;
    uint32_t number = 12345;
};

// The bus, the service and the client all live for one test. Tests submit through the client and
// then look at event.log and the debug log directly to see what the engine really did.
class Durable : public KqlTest {
protected:
    // The order matters: the worker needs the globals, the service is started only once the worker
    // reports READY, and the client connects only once the service answers on the bus.
    void SetUp() override
    {
        KqlTest::SetUp();
        bus_ = std::make_unique<PrivateBus>();
        ASSERT_EQ(IKQLGlobalsAlloc(), 0u);
        ASSERT_EQ(IKQLAttachThreads(), 0u);
        ASSERT_TRUE(eventually([] { return IKQLGetPopStatus() == KQL_POP_STATUS_READY; }));
        loop_ = std::make_unique<ServiceLoop>();
        ASSERT_TRUE(loop_->waitServing(*bus_));
        client_ = std::make_unique<BusClient>();
    }
    // Undoes SetUp from the client inwards, so that nothing submits to a stopped worker and the
    // worker is gone before the globals are freed. It also runs when an ASSERT in SetUp failed,
    // and resetting a pointer that was never set does no harm. A fault still armed is cleared
    // first so that it cannot hit the shutdown.
    void TearDown() override
    {
        SMFaultDisarm();
        client_.reset();
        loop_.reset();
        IKQLDetachThreads();
        IKQLGlobalsFree();
        datacache_kqlentry_destroy();
        bus_.reset();
        KqlTest::TearDown();
    }

    // Builds the call without sending it. The number of pairs goes ahead of the array of pairs and
    // is taken from the map, so the two agree.
    kqlbus::Message durableCall(const std::string &messageID, const Data &data,
                                uint16_t severity = 3)
    {
        kqlbus::Message call;
        kqlbus::check(sd_bus_message_new_method_call(client_->get(), call.out(), KQL_SERVICE_NAME,
                                                     KQL_MANAGER_PATH, KQL_MANAGER_INTERFACE,
                                                     "SubmitKQLogDurable"),
                      "new_method_call");
        // sd_bus_message_append is variadic and reads its arguments by the signature string, so
        // their types must match it: "t" needs a real 64-bit value, which a plain int constant
        // would not be.
        kqlbus::check(sd_bus_message_append(call.get(), "qqquqqtsq", uint16_t{0}, uint16_t{0},
                                            uint16_t{4}, uint32_t{0}, uint16_t{66}, severity,
                                            uint64_t{1700000000}, messageID.c_str(),
                                            static_cast<uint16_t>(data.size())),
                      "append");
        kqlbus::check(sd_bus_message_open_container(call.get(), 'a', "{ss}"), "open");
        for (const auto &[key, value] : data)
            kqlbus::check(sd_bus_message_append(call.get(), "{ss}", key.c_str(), value.c_str()), "pair");
        kqlbus::check(sd_bus_message_close_container(call.get()), "close");
        return call;
    }

    // Blocks until the reply comes. An error reply or a failed call leaves done false and gives
    // the error's name, or "?" if it has none.
    Answer submit(const std::string &messageID, const Data &data, uint16_t severity = 3)
    {
        kqlbus::Message call = durableCall(messageID, data, severity);
        kqlbus::ErrorHolder error;
        kqlbus::Message reply;
        Answer a;
        if (sd_bus_call(client_->get(), call.get(), 0, error.get(), reply.out()) < 0) {
            a.errorName = error.get()->name != nullptr ? error.get()->name : "?";
            return a;
        }
        sd_bus_message_read(reply.get(), "iu", &a.status, &a.number);
        a.done = true;
        return a;
    }

    // Sends the call; its answer is filled in when it arrives.
    Answer &send(kqlbus::Message call)
    {
        // Answers live in a std::list because the callback keeps a pointer to its slot, and adding
        // more elements to a list never moves the earlier ones.
        answers_.emplace_back();
        Answer *slot = &answers_.back();
        // The timeout is in microseconds, 30 seconds here. The reply is delivered only while the
        // client's bus is being processed, so a test has to wait through client_->waitFor.
        kqlbus::check(sd_bus_call_async(client_->get(), nullptr, call.get(), onReply, slot,
                                        30 * 1000 * 1000),
                      "sd_bus_call_async");
        return *slot;
    }

    // The EventSeqNumber of every record event.log holds now.
    std::set<uint32_t> storedNumbers() const
    {
        std::set<uint32_t> numbers;
        const Bytes log = readFile(resolve("/flash/data1/KQL/event.log"));
        // Records follow each other from offset 4, each one giving its own size. A size below the
        // header length ends the walk; a size of 0 would otherwise keep it on the same spot
        // forever.
        for (size_t at = 4; at + KQL_HDR_LEN <= log.size(); at += KQLRecSize(log.data() + at)) {
            const uint8_t *record = log.data() + at;
            if (KQLRecSize(record) < KQL_HDR_LEN)
                break;
            KQLItemIter it;
            KQLItemIterInit(&it, record);
            uint32_t offset = 0;
            while (KQLItemIterNext(&it, &offset))
                if (KQLTlvTag(record + offset) == TLV_TAG_KQL_EventSeqNumber)
                    numbers.insert(kql_get_u32(KQLTlvValue(record + offset)));
        }
        return numbers;
    }

    // Syncs are counted by the line the engine logs for each. The count covers the whole log, so a
    // test compares the values before and after.
    size_t syncsOfTheEventLog() const
    {
        const std::string log = debugLog();
        const std::string line = "event.log forced to storage";
        size_t n = 0;
        for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
            n++;
        return n;
    }

    std::unique_ptr<PrivateBus> bus_;
    std::unique_ptr<ServiceLoop> loop_;
    std::unique_ptr<BusClient> client_;
    // Pending callbacks write into these, so they must outlive the client; TearDown resets the
    // client before the fixture's members are destroyed.
    std::list<Answer> answers_;

private:
    // The userdata is the slot that send() handed out. done is set last, after either the error
    // name or the two values.
    static int onReply(sd_bus_message *reply, void *userdata, sd_bus_error *)
    {
        auto *a = static_cast<Answer *>(userdata);
        if (const sd_bus_error *e = sd_bus_message_get_error(reply))
            a->errorName = e->name != nullptr ? e->name : "?";
        else
            sd_bus_message_read(reply, "iu", &a->status, &a->number);
        a->done = true;
        return 0;
    }
};

}  // namespace

TEST_F(Durable, TheAnswerSaysWhatBecameOfTheEvent)
{
    struct Case {
        const char *name;
        std::string messageID;
        Data data;
        uint16_t severity;
        int32_t status;
        bool stored;
    };
    // The order is part of the test: the second case is a repeat only because the first one has
    // just stored the same event.
    const Case cases[] = {
        {"stored", "TST001", {{"MessageArguments", "[\"one\"]"}}, 3, 0, true},
        {"a repeat the filter folds", "TST001", {{"MessageArguments", "[\"one\"]"}}, 3, 0, false},
        {"a feature-usage ID", "MUT001", {{"Message", "used"}}, 3, 0, false},
        {"an ID outside the registry without a text", "ZZZ999", {}, 3, 0, false},
        {"a severity out of range", "TST001", {{"Message", "x"}}, 9,
         static_cast<int32_t>(KQL_STATUS_BAD_SEVERITY), false},
        {"a malformed message ID", "1TST", {{"Message", "x"}}, 3,
         static_cast<int32_t>(KQL_STATUS_MSGID_MALFORMED), false},
        {"a caller's number", "TST001", {{"MessageArguments", "[\"two\"]"}, {"EvtSeqNum", "4000000000"}}, 3, 0, true},
    };
    // Only a stored event uses up a number. The first case gets 1, the five after it get 0, and
    // the last gets 2, not the 4000000000 its caller asked for.
    uint32_t next = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Answer a = submit(c.messageID, c.data, c.severity);
        ASSERT_TRUE(a.done) << a.errorName;
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.number, c.stored ? next : 0u);
        if (c.stored) {
            // The log is read straight after the answer, without waiting, because the answer
            // itself promises that the record is there.
            EXPECT_EQ(storedNumbers().count(next), 1u) << "in event.log when answered";
            next++;
        }
    }
}

TEST_F(Durable, AFailedStoreOrSyncIsAnErrorNeverZero)
{
    struct Case {
        const char *name;
        SMFaultKind fault;
    };
    const Case cases[] = {
        {"the append fails", SM_FAULT_SHORT_WRITE},
        {"the sync fails", SM_FAULT_SYNC},
    };
    int i = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SMFaultArm(c.fault, 0, 1);
        // The counter makes each text different. A repeat would be folded by the filter and
        // answered with 0 without reaching the storage that is set to fail.
        const Answer a = submit("TST001", {{"MessageArguments", "[\"failing " + std::to_string(i++) + "\"]"}});
        SMFaultDisarm();
        ASSERT_TRUE(a.done) << a.errorName;
        EXPECT_EQ(a.status, -1);
        EXPECT_EQ(a.number, 0u);
    }
    // One failure must not stick: with the fault gone, the next event is stored. Its number is
    // only required not to be 0, so the test leaves open whether the failed attempts used any up.
    const Answer after = submit("TST001", {{"MessageArguments", "[\"after the failures\"]"}});
    ASSERT_TRUE(after.done);
    EXPECT_EQ(after.status, 0);
    EXPECT_NE(after.number, 0u);
    EXPECT_EQ(storedNumbers().count(after.number), 1u);
}

// While the worker is held inside its first pass, nine more durable
// submissions queue up; they are handled in one pass and answered after its
// one sync (which may be the first pass's too, when that pass ends first).
TEST_F(Durable, TheSubmissionsOfOnePassShareItsSync)
{
    constexpr int kCount = 10;
    std::vector<Answer *> sent;
    size_t syncsBefore = 0;
    {
        // Holding the store's mutex keeps the worker from finishing its first pass, so the later
        // submissions have to pile up in the queue. The guard's scope ends the hold, also when an
        // ASSERT returns early.
        KQLStoreGuard store(KQLStoreMutex());
        syncsBefore = syncsOfTheEventLog();
        sent.push_back(&send(durableCall("TST001", {{"MessageArguments", "[\"first\"]"}})));
        // An empty queue means that the worker has taken the first event and is now held. Without
        // this wait the first event could end up in the same pass as the others.
        ASSERT_TRUE(eventually([] { return IKQLGetEventQSize() == 0; })) << "the worker took it";
        for (int i = 1; i < kCount; i++)
            sent.push_back(&send(durableCall("TST001", {{"MessageArguments", "[\"" + std::to_string(i) + "\"]"}})));
        ASSERT_TRUE(client_->waitFor([] { return IKQLGetEventQSize() == kCount - 1; }));
        // Nothing may be answered yet, as no pass has been able to store and sync its events.
        EXPECT_TRUE(std::none_of(sent.begin(), sent.end(), [](const Answer *a) { return a->done; }));
    }
    ASSERT_TRUE(client_->waitFor([&] {
        return std::all_of(sent.begin(), sent.end(), [](const Answer *a) { return a->done; });
    }));
    std::set<uint32_t> numbers;
    for (const Answer *a : sent) {
        EXPECT_EQ(a->status, 0) << a->errorName;
        numbers.insert(a->number);
    }
    // A set drops duplicates, so ten entries mean that no two submissions were given the same
    // number.
    EXPECT_EQ(numbers.size(), static_cast<size_t>(kCount));
    EXPECT_EQ(*numbers.begin(), 1u);
    // With a sync for every submission this would be 10; sharing brings it down to 1 or 2.
    const size_t syncs = syncsOfTheEventLog() - syncsBefore;
    EXPECT_GE(syncs, 1u);
    EXPECT_LE(syncs, 2u) << "at most one sync for each of the two passes";
}

// The C interface's blocking form: it returns once the service has stored
// the event, with its number.
TEST_F(Durable, TheClientCallReturnsOnceTheEventIsStored)
{
    uint32_t number = 12345;
    ASSERT_EQ(KQLOGCMNSubmitEventDurable(66, 4, 3, "TST001", "stored", nullptr, nullptr, 0, &number),
              0u);
    EXPECT_EQ(number, 1u);
    EXPECT_EQ(storedNumbers().count(1), 1u);
    // The same event again is a success with number 0, so a caller learns from the number, not
    // from the status, whether a record was written.
    EXPECT_EQ(KQLOGCMNSubmitEventDurable(66, 4, 3, "TST001", "stored", nullptr, nullptr, 0, &number),
              0u);
    EXPECT_EQ(number, 0u) << "a repeat is not stored";
    EXPECT_EQ(KQLOGCMNSubmitEventDurable(66, 4, 4, "TST001", "m", nullptr, nullptr, 0, &number),
              KQL_STATUS_BAD_SEVERITY)
        << "refused by the builder before any call";
    EXPECT_EQ(number, 0u);
}
