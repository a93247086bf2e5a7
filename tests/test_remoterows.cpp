// Remote-support rows written by the worker through its kept database: the
// rows of a pass committed when it ends and their events announced after
// that, the table's rules across passes, a database removed while open, and
// rows that outlive a kill.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "archive/kqlarchive.h"
#include "archive/kqlexport.h"
#include "dbus/kqlserviceloop.h"
#include "engine/ikqlglobals.h"
#include "engine/ikqlthreads.h"
#include "engine/kqlpipeline.h"
#include "engine/kqlxmlinput.h"
#include "records/kqlclient.h"
#include "records/kqlitems.hpp"
#include "records/kqlogsupt.h"
#include "side/kqleventdb.h"
#include "store/kqlappend.h"
#include "store/kqlfiles.h"
#include "store/kqlload.h"
#include "tests/support/daemon_fixture.hpp"
#include "tests/support/private_bus.hpp"
#include "tests/support/service_loop.hpp"
#include "tests/support/store_fixture.hpp"

using namespace kqltest;

namespace {

// The job query over the bus: status and count.
std::pair<int32_t, uint32_t> jobRows(BusClient &client, const std::string &job)
{
    auto reply = client.callManager("GetHelvoraKQLFromJobId", "s", job.c_str());
    int32_t status = -99;
    uint32_t count = 0;
    if (reply.result < 0 || sd_bus_message_read(reply.message.get(), "iu", &status, &count) < 0)
        ADD_FAILURE() << "GetHelvoraKQLFromJobId " << job << ": " << reply.errorName;
    return {status, count};
}

// ---- the engine in this process, its worker held where the test says ----

// Processing of events whose text is "hold" waits until the test releases it.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool loadOpen = false;
    bool holdOpen = false;
    bool holding = false;
};
Gate *gGate = nullptr;

uint32_t gatedLoad()
{
    std::unique_lock<std::mutex> lock(gGate->mutex);
    gGate->changed.wait(lock, [] { return gGate->loadOpen; });
    lock.unlock();
    return IKQLLoad();
}

uint32_t gatedProcess(KQLogEventHeader *record)
{
    uint32_t offset = KQLFindItem(record, TLV_TAG_KQL_MessageArgs);
    const bool hold = offset != 0 && KQLItemBytes(record, offset).find("hold") != std::string_view::npos;
    if (hold) {
        std::unique_lock<std::mutex> lock(gGate->mutex);
        gGate->holding = true;
        gGate->changed.notify_all();
        gGate->changed.wait(lock, [] { return gGate->holdOpen; });
    }
    return ProcessKQLogEvent(record);
}

const IKQLWorkerOps kGatedOps = {
    RemoveTempExportFiles, DeSerializeDMDownKQLog, gatedLoad,    gatedProcess,
    AddKQLogComment,       ProcessKQLEventXML,     GetKQLSize,   ArchiveKQLog,
    RearrangeCacheOnArchiveFailure,
};

class RemoteRowsInProcess : public StoreTest {
protected:
    void SetUp() override
    {
        StoreTest::SetUp();
        gGate = &gate_;
        IKQLSetWorkerOps(&kGatedOps);
        bus_ = std::make_unique<PrivateBus>();
        ASSERT_EQ(IKQLGlobalsAlloc(), 0u);
        CreateEventSuppressionList();
        ASSERT_EQ(IKQLAttachThreads(), 0u);
        loop_ = std::make_unique<ServiceLoop>();
        ASSERT_TRUE(loop_->waitServing(*bus_));
        client_ = std::make_unique<BusClient>();
        client_->subscribe(std::string("type='signal',member='KQLEntryEventAdded',path='") + KQL_MANAGER_PATH +
                           "'");
    }
    void TearDown() override
    {
        open([](Gate &g) { g.loadOpen = g.holdOpen = true; });
        client_.reset();
        loop_.reset();
        IKQLDetachThreads();
        IKQLGlobalsFree();
        IKQLSetWorkerOps(nullptr);
        bus_.reset();
        gGate = nullptr;
        StoreTest::TearDown();
    }

    template <typename Change>
    void open(Change change)
    {
        std::lock_guard<std::mutex> lock(gate_.mutex);
        change(gate_);
        gate_.changed.notify_all();
    }

    static void submit(const char *messageID, const char *arg, const char *job)
    {
        TLVList *raw = nullptr;
        ASSERT_EQ(KQLOGSUPTCreateTLVList(&raw), 0u);
        if (job != nullptr) {
            ASSERT_EQ(KQLOGSUPTAddTLVToList(TLV_TAG_KQL_Jobid, static_cast<uint16_t>(std::strlen(job) + 1), job, raw),
                      0u);
        }
        EXPECT_EQ(KQLOGSubmitEvent(66, 4, 3, messageID, arg, nullptr, raw), 0u);
        KQLOGSUPTFreeTLVList(raw);
    }

    Gate gate_;
    std::unique_ptr<PrivateBus> bus_;
    std::unique_ptr<ServiceLoop> loop_;
    std::unique_ptr<BusClient> client_;
};

}  // namespace

// The row of an event is written when the event's pass ends, and the event
// is announced only then: whoever saw its signal finds its row.
TEST_F(RemoteRowsInProcess, AnEventIsAnnouncedOnlyOnceItsRowIsWritten)
{
    // Queued while the log loads, so that one pass takes all three: an event
    // without a row, the job's event, and one that holds the pass open.
    submit("TST001", "before", nullptr);
    submit("SRV001", "collection-1", "JID_PASS");
    submit("TST001", "hold", nullptr);
    open([](Gate &g) { g.loadOpen = true; });
    {
        std::unique_lock<std::mutex> lock(gate_.mutex);
        ASSERT_TRUE(gate_.changed.wait_for(lock, 20s, [&] { return gate_.holding; }));
    }
    ASSERT_TRUE(client_->waitFor([&] { return client_->named("KQLEntryEventAdded").size() >= 1; }))
        << "the event before the row goes out at once";
    std::this_thread::sleep_for(300ms);
    client_->drain();
    EXPECT_EQ(client_->named("KQLEntryEventAdded").size(), 1u) << "announced while its row waits";
    EXPECT_EQ(jobRows(*client_, "JID_PASS").second, 0u);

    open([](Gate &g) { g.holdOpen = true; });
    ASSERT_TRUE(client_->waitFor([&] { return client_->named("KQLEntryEventAdded").size() >= 3; }));
    const auto signals = client_->named("KQLEntryEventAdded");
    std::vector<std::string> order;
    for (const auto &signal : signals)
        order.push_back(readEventSignal(signal.message.get(), true).messageID);
    EXPECT_EQ(order, (std::vector<std::string>{"TST001", "SRV001", "TST001"})) << "in the order stored";
    EXPECT_EQ(jobRows(*client_, "JID_PASS"), std::make_pair(0, 1u));
}

namespace {

// ---- the daemon ----

class RemoteRowsDaemon : public DaemonTest {
protected:
    void startDaemon()
    {
        DaemonTest::startDaemon();
        announced_ = 0;
    }

    // Sends SRV001 events of the job without waiting for their replies, so
    // that the worker takes them in passes of up to 20; waits until all are
    // announced.
    void submitJobs(const std::string &job, uint32_t first, uint32_t count, uint64_t time)
    {
        for (uint32_t i = 0; i < count; i++) {
            kqlbus::Message call;
            kqlbus::check(sd_bus_message_new_method_call(client_->get(), call.out(), KQL_SERVICE_NAME,
                                                         KQL_MANAGER_PATH, KQL_MANAGER_INTERFACE, "SubmitKQLog"),
                          "new_method_call");
            const std::string args = "[\"collection-" + std::to_string(first + i) + "\"]";
            kqlbus::check(sd_bus_message_append(call.get(), "qqquqqtsq", uint16_t{0}, uint16_t{0}, uint16_t{4},
                                                uint32_t{0}, uint16_t{66}, uint16_t{3}, time, "SRV001", uint16_t{2}),
                          "append header");
            kqlbus::check(sd_bus_message_append(call.get(), "a{ss}", 2, "JobID", job.c_str(), "MessageArguments",
                                                args.c_str()),
                          "append items");
            kqlbus::check(sd_bus_send(client_->get(), call.get(), nullptr), "send");
        }
        announced_ += count;
        ASSERT_TRUE(client_->waitFor([&] { return client_->named("KQLEntryEventAdded").size() >= announced_; }))
            << "announced " << client_->named("KQLEntryEventAdded").size() << " of " << announced_;
    }

    // One integer from a query on KQL.db (-1 when it fails).
    int64_t rowQuery(const std::string &sql) const
    {
        return sqliteInteger(resolve(KQL_HELVORA_DB_PATH), sql).value_or(-1);
    }

    size_t announced_ = 0;
};

}  // namespace

// Rows written a pass at a time keep the table's rules: a row more than a
// year older than a new one goes, and the table holds 200 rows, the first
// inserted going first.
TEST_F(RemoteRowsDaemon, RowsWrittenAPassAtATimeKeepTheTableRules)
{
    startDaemon();
    const uint64_t now = static_cast<uint64_t>(std::time(nullptr));
    submitJobs("JID_OLD", 1, 1, now - 2 * 31536000ull);
    ASSERT_EQ(jobRows(*client_, "JID_OLD"), std::make_pair(0, 1u));
    submitJobs("JID_MANY", 2, 230, now);
    EXPECT_EQ(jobRows(*client_, "JID_OLD").second, 0u);
    EXPECT_EQ(rowQuery("SELECT COUNT(*) FROM HelvoraKQLTable"), 200);
    EXPECT_EQ(rowQuery("SELECT MIN(Sequencenumber) FROM HelvoraKQLTable"), 32)
        << "the rows of the events stored first went";
    EXPECT_EQ(rowQuery("SELECT MAX(Sequencenumber) FROM HelvoraKQLTable"), 231);
}

// The daemon keeps the database open; one removed meanwhile is created again
// for the next row, as it is when each row opens it.
TEST_F(RemoteRowsDaemon, ADatabaseRemovedWhileOpenIsCreatedAgain)
{
    startDaemon();
    const uint64_t now = static_cast<uint64_t>(std::time(nullptr));
    submitJobs("JID_BEFORE", 1, 3, now);
    ASSERT_EQ(jobRows(*client_, "JID_BEFORE"), std::make_pair(0, 3u));
    for (const char *suffix : {"", "-wal", "-shm"})
        std::filesystem::remove(resolve(KQL_HELVORA_DB_PATH) + suffix);
    submitJobs("JID_AFTER", 4, 2, now);
    EXPECT_EQ(jobRows(*client_, "JID_AFTER"), std::make_pair(0, 2u));
    EXPECT_EQ(jobRows(*client_, "JID_BEFORE").second, 0u);
}

// A kill loses no row of an event that was announced before it: the rows are
// in the database's log, which the next reader takes in.
TEST_F(RemoteRowsDaemon, RowsOfAnnouncedEventsOutliveAKill)
{
    startDaemon();
    const uint64_t now = static_cast<uint64_t>(std::time(nullptr));
    submitJobs("JID_KILL", 1, 45, now);
    daemon_->signal(SIGKILL);
    daemon_->wait();
    EXPECT_EQ(rowQuery("SELECT COUNT(*) FROM HelvoraKQLTable WHERE JobId='JID_KILL'"), 45);
    startDaemon();
    EXPECT_EQ(jobRows(*client_, "JID_KILL"), std::make_pair(0, 45u));
}
