// Replies that the manager sends later: submissions held while the queue is
// full, and the long calls (clear, export) answered while the loop goes on
// serving. A reply counts as held when a property Get made after the call is
// answered first: the service answers one connection's calls in order.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/ikqlglobals.h"
#include "engine/ikqlthreads.h"
#include "engine/kqlownevents.h"
#include "records/kqlogrecord.h"
#include "records/kqlstatus.h"
#include "side/kqleventdb.h"
#include "store/kqlstorelock.hpp"
#include "tests/support/service_loop.hpp"
#include "tests/support/store_fixture.hpp"

using namespace kqltest;

namespace {

// A queue that holds three commands (the bound is tested before the append).
constexpr uint32_t kBound = 2;
constexpr int kQueueRoom = kBound + 1;

// Replies to asynchronous calls, in the order they arrived.
struct Answer {
    std::string tag;
    std::string errorName;
    int32_t status = 12345;
    uint32_t number = 12345;
    std::string text;
};

class AsyncCalls : public StoreTest {
protected:
    void SetUp() override
    {
        StoreTest::SetUp();
        savedBound_ = gGetNumEventQueueFull;
        gGetNumEventQueueFull = kBound;
        bus_ = std::make_unique<PrivateBus>();
        loop_ = std::make_unique<ServiceLoop>();
        ASSERT_TRUE(loop_->waitServing(*bus_));
        client_ = std::make_unique<BusClient>();
    }
    void TearDown() override
    {
        client_.reset();
        loop_.reset();
        bus_.reset();
        gGetNumEventQueueFull = savedBound_;
        StoreTest::TearDown();
    }

    kqlbus::Message submitCall(uint16_t category, const char *member = "SubmitKQLog")
    {
        kqlbus::Message call;
        kqlbus::check(sd_bus_message_new_method_call(client_->get(), call.out(), KQL_SERVICE_NAME,
                                                     KQL_MANAGER_PATH, KQL_MANAGER_INTERFACE,
                                                     member),
                      "new_method_call");
        kqlbus::check(sd_bus_message_append(call.get(), "qqquqqtsq", uint16_t{0}, uint16_t{0},
                                            category, uint32_t{0}, uint16_t{66}, uint16_t{3},
                                            uint64_t{1700000000}, "TST001", uint16_t{1}),
                      "append");
        kqlbus::check(sd_bus_message_append(call.get(), "a{ss}", 1, "Message", "hello"), "append");
        return call;
    }
    kqlbus::Message managerCall(const char *member)
    {
        kqlbus::Message call;
        kqlbus::check(sd_bus_message_new_method_call(client_->get(), call.out(), KQL_SERVICE_NAME,
                                                     KQL_MANAGER_PATH, KQL_MANAGER_INTERFACE,
                                                     member),
                      "new_method_call");
        return call;
    }

    // Sends the call; its answer is recorded under tag when it arrives.
    void send(const std::string &tag, kqlbus::Message call)
    {
        pending_.push_back(Pending{this, tag});
        kqlbus::check(sd_bus_call_async(client_->get(), nullptr, call.get(), onReply,
                                        &pending_.back(), 30 * 1000 * 1000),
                      "sd_bus_call_async");
    }
    void submitAsync(uint16_t category) { send("submit " + std::to_string(category), submitCall(category)); }

    int32_t submitNow(uint16_t category)
    {
        kqlbus::Message call = submitCall(category);
        kqlbus::ErrorHolder error;
        kqlbus::Message reply;
        EXPECT_GE(sd_bus_call(client_->get(), call.get(), 0, error.get(), reply.out()), 0);
        int32_t status = 12345;
        sd_bus_message_read(reply.get(), "i", &status);
        return status;
    }
    void fillQueue()
    {
        for (int i = 0; i < kQueueRoom; i++)
            ASSERT_EQ(submitNow(static_cast<uint16_t>(100 + i)), 0);
    }

    // A Get of EndSeqNum, made and answered while the calls before it may
    // still be held; true when it was answered.
    bool getServed()
    {
        kqlbus::ErrorHolder error;
        kqlbus::Message get;
        kqlbus::check(sd_bus_message_new_method_call(client_->get(), get.out(), KQL_SERVICE_NAME,
                                                     KQL_MANAGER_PATH,
                                                     "org.freedesktop.DBus.Properties", "Get"),
                      "new_method_call");
        sd_bus_message_append(get.get(), "ss", KQL_MANAGER_INTERFACE, "EndSeqNum");
        kqlbus::Message reply;
        // The long bound only keeps a stalled loop from hanging the test.
        int r = sd_bus_call(client_->get(), get.get(), 10 * 1000 * 1000, error.get(), reply.out());
        if (r < 0)
            ADD_FAILURE() << "Get EndSeqNum failed: " << (error.get()->name ? error.get()->name : "")
                          << " " << r;
        client_->drain();
        return r >= 0;
    }

    bool waitAnswers(size_t count)
    {
        return client_->waitFor([&] { return answers_.size() >= count; });
    }
    std::vector<std::string> answerTags() const
    {
        std::vector<std::string> tags;
        for (const Answer &a : answers_)
            tags.push_back(a.tag);
        return tags;
    }
    std::vector<uint16_t> queuedCategories()
    {
        std::vector<uint16_t> categories;
        for (const Bytes &record : takeRecords())
            categories.push_back(KQLRecCategory(record.data()));
        return categories;
    }

    std::unique_ptr<PrivateBus> bus_;
    std::unique_ptr<ServiceLoop> loop_;
    std::unique_ptr<BusClient> client_;
    std::vector<Answer> answers_;

private:
    struct Pending {
        AsyncCalls *self;
        std::string tag;
    };
    static int onReply(sd_bus_message *reply, void *userdata, sd_bus_error *)
    {
        auto *p = static_cast<Pending *>(userdata);
        Answer a;
        a.tag = p->tag;
        if (const sd_bus_error *e = sd_bus_message_get_error(reply)) {
            a.errorName = e->name != nullptr ? e->name : "?";
        } else {
            const char *signature = sd_bus_message_get_signature(reply, 1);
            if (std::string(signature) == "iu") {
                sd_bus_message_read(reply, "iu", &a.status, &a.number);
            } else if (std::string(signature) == "i" || std::string(signature) == "iua(ttsss)") {
                sd_bus_message_read(reply, "i", &a.status);
            } else if (std::string(signature) == "s") {
                const char *text = nullptr;
                sd_bus_message_read(reply, "s", &text);
                a.text = text != nullptr ? text : "";
            }
        }
        p->self->answers_.push_back(a);
        return 0;
    }

    std::list<Pending> pending_;
    uint32_t savedBound_ = 0;
};

void appendTo(std::vector<uint16_t> &to, const std::vector<uint16_t> &more)
{
    to.insert(to.end(), more.begin(), more.end());
}

std::vector<std::string> submitTags(std::initializer_list<int> categories)
{
    std::vector<std::string> tags;
    for (int c : categories)
        tags.push_back("submit " + std::to_string(c));
    return tags;
}

}  // namespace

// Room comes: the held submissions are queued in the order they came and
// each is answered with the queue's status.
TEST_F(AsyncCalls, HeldSubmissionsAreQueuedInOrderWhenTheQueueHasRoom)
{
    fillQueue();
    for (uint16_t c : {1, 2, 3})
        submitAsync(c);
    ASSERT_TRUE(getServed());
    EXPECT_TRUE(answers_.empty()) << answers_.size() << " answered at once";

    // The held commands may be queued while the test is still taking.
    std::vector<uint16_t> queued = queuedCategories();
    ASSERT_TRUE(waitAnswers(3));
    EXPECT_EQ(answerTags(), submitTags({1, 2, 3}));
    for (const Answer &a : answers_)
        EXPECT_EQ(a.status, 0) << a.tag << " " << a.errorName;
    appendTo(queued, queuedCategories());
    EXPECT_EQ(queued, (std::vector<uint16_t>{100, 101, 102, 1, 2, 3}));
}

// More held than fit: the rest stay held until the next room, still in order.
TEST_F(AsyncCalls, HeldSubmissionsBeyondTheRoomWaitForTheNextRoom)
{
    fillQueue();
    for (uint16_t c : {1, 2, 3, 4, 5})
        submitAsync(c);
    ASSERT_TRUE(getServed());
    EXPECT_TRUE(answers_.empty());

    // Taking, as a worker would, until every held call is answered.
    std::vector<uint16_t> queued;
    ASSERT_TRUE(client_->waitFor([&] {
        appendTo(queued, queuedCategories());
        return answers_.size() >= 5;
    }));
    appendTo(queued, queuedCategories());
    EXPECT_EQ(answerTags(), submitTags({1, 2, 3, 4, 5}));
    for (const Answer &a : answers_)
        EXPECT_EQ(a.status, 0) << a.tag << " " << a.errorName;
    EXPECT_EQ(queued, (std::vector<uint16_t>{100, 101, 102, 1, 2, 3, 4, 5}));
}

// Nothing drains: after the bounded wait the held call gets the queue's
// status, 11268, and the queue is as it was.
TEST_F(AsyncCalls, HeldSubmissionIsRefusedAfterTheWaitWhenNothingDrains)
{
    fillQueue();
    submitAsync(1);
    ASSERT_TRUE(getServed());
    EXPECT_TRUE(answers_.empty());
    ASSERT_TRUE(waitAnswers(1));
    EXPECT_EQ(answers_[0].status, static_cast<int32_t>(KQL_STATUS_QUEUE_FULL));
    EXPECT_EQ(IKQLGetEventQSize(), static_cast<uint32_t>(kQueueRoom));
    EXPECT_TRUE(logContains("no room in the queue within 1000 ms"));
}

// The room kept for the service's own events stays theirs: an own event
// queued beyond the bound neither lets a held submission in nor wakes it,
// and the held one follows it once the queue has room.
TEST_F(AsyncCalls, HeldSubmissionsLeaveTheOwnEventsRoomAlone)
{
    fillQueue();
    submitAsync(1);
    ASSERT_TRUE(getServed());
    ASSERT_EQ(IKQLSubmitOwnEvent(&KQLOwnCacheExport, nullptr, nullptr, nullptr), 0u);
    ASSERT_TRUE(getServed());
    EXPECT_TRUE(answers_.empty());
    EXPECT_EQ(IKQLGetEventQSize(), static_cast<uint32_t>(kQueueRoom + 1));

    std::vector<uint16_t> queued;
    ASSERT_TRUE(client_->waitFor([&] {
        appendTo(queued, queuedCategories());
        return !answers_.empty();
    }));
    appendTo(queued, queuedCategories());
    EXPECT_EQ(answers_[0].status, 0);
    ASSERT_EQ(queued.size(), 5u);
    EXPECT_EQ(queued[4], 1);
    EXPECT_EQ(queued[3], KQLOwnCacheExport.category);
}

// A clear empties the queue: the calls held before it and the submissions
// made while it runs are queued after it, in order, and all are answered.
TEST_F(AsyncCalls, HeldSubmissionsAreAnsweredAtAClear)
{
    writeStore("event.log", eventLogOf({eventRecord(1), eventRecord(2)}));
    writeStore("comments.log", {});
    fillQueue();
    submitAsync(1);
    submitAsync(2);
    {
        // The clear waits for the store lock, so that the next submission
        // surely comes while it runs.
        KQLStoreGuard store(KQLStoreMutex());
        send("clear", managerCall("ClearKQLog"));
        submitAsync(3);
        ASSERT_TRUE(getServed());
        EXPECT_TRUE(answers_.empty());
    }
    ASSERT_TRUE(waitAnswers(4));
    std::vector<std::string> expected{"clear"};
    for (const std::string &tag : submitTags({1, 2, 3}))
        expected.push_back(tag);
    EXPECT_EQ(answerTags(), expected);
    for (const Answer &a : answers_)
        EXPECT_EQ(a.status, 0) << a.tag << " " << a.errorName;
    EXPECT_EQ(queuedCategories(), (std::vector<uint16_t>{1, 2, 3}));
}

// Clears that overlap: submissions made after both were asked for wait for
// the last of them, and are queued after it, not refused or emptied by it.
TEST_F(AsyncCalls, SubmissionsWaitForTheLastOfOverlappingClears)
{
    writeStore("event.log", eventLogOf({eventRecord(1), eventRecord(2)}));
    writeStore("comments.log", {});
    {
        KQLStoreGuard store(KQLStoreMutex());
        send("clear 1", managerCall("ClearKQLog"));
        send("clear 2", managerCall("ClearKQLog"));
        submitAsync(1);
        submitAsync(2);
        ASSERT_TRUE(getServed());
        EXPECT_TRUE(answers_.empty());
    }
    ASSERT_TRUE(waitAnswers(4));
    std::vector<std::string> expected{"clear 1", "clear 2"};
    for (const std::string &tag : submitTags({1, 2}))
        expected.push_back(tag);
    EXPECT_EQ(answerTags(), expected);
    for (const Answer &a : answers_)
        EXPECT_EQ(a.status, 0) << a.tag << " " << a.errorName;
    EXPECT_EQ(queuedCategories(), (std::vector<uint16_t>{1, 2}));
}

// A durable submission the queue cannot take is answered with the reason,
// never 0: a full queue after the wait (11268), a clear that empties the
// queue it waits in (14).
TEST_F(AsyncCalls, DurableSubmissionsThatAreNotStoredAreAnsweredWithTheReason)
{
    writeStore("event.log", eventLogOf({eventRecord(1)}));
    writeStore("comments.log", {});
    fillQueue();
    send("full", submitCall(1, "SubmitKQLogDurable"));
    ASSERT_TRUE(waitAnswers(1));
    takeCommands();
    send("cleared", submitCall(2, "SubmitKQLogDurable"));
    ASSERT_TRUE(getServed());
    send("clear", managerCall("ClearKQLog"));
    ASSERT_TRUE(waitAnswers(3));
    EXPECT_EQ(answerTags(), (std::vector<std::string>{"full", "cleared", "clear"}));
    const std::map<std::string, int32_t> expected = {
        {"full", static_cast<int32_t>(KQL_STATUS_QUEUE_FULL)},
        {"cleared", static_cast<int32_t>(KQL_STATUS_DATA_NOT_READY)},
        {"clear", 0}};
    for (const Answer &a : answers_) {
        EXPECT_EQ(a.errorName, "") << a.tag;
        EXPECT_EQ(a.status, expected.at(a.tag)) << a.tag;
        if (a.tag != "clear") {
            EXPECT_EQ(a.number, 0u) << a.tag;
        }
    }
}

// The loop stops: every held call is answered with the queue's status
// rather than left to the bus's no-reply error.
TEST_F(AsyncCalls, HeldSubmissionsAreAnsweredAtStop)
{
    fillQueue();
    submitAsync(1);
    submitAsync(2);
    ASSERT_TRUE(getServed());
    EXPECT_TRUE(answers_.empty());
    loop_.reset();
    ASSERT_TRUE(waitAnswers(2));
    EXPECT_EQ(answerTags(), submitTags({1, 2}));
    for (const Answer &a : answers_) {
        EXPECT_EQ(a.errorName, "") << a.tag;
        EXPECT_EQ(a.status, static_cast<int32_t>(KQL_STATUS_QUEUE_FULL)) << a.tag;
    }
}

// What keeps a long call from going on while the test holds it.
enum class Blocker { StoreLock, WriteLock, BusyDatabase };

// Holds a blocker for its lifetime.
class Blocked {
public:
    Blocked(Blocker kind, const std::string &databasePath) : kind_(kind)
    {
        switch (kind) {
        case Blocker::StoreLock:
            store_ = std::make_unique<KQLStoreGuard>(KQLStoreMutex());
            break;
        case Blocker::WriteLock:
            IKQLRWLGetWriteLock();
            break;
        case Blocker::BusyDatabase:
            EXPECT_EQ(sqlite3_open(databasePath.c_str(), &db_), SQLITE_OK);
            EXPECT_EQ(sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
            break;
        }
    }
    ~Blocked()
    {
        if (kind_ == Blocker::WriteLock)
            IKQLRWLReleaseWriteLock();
        if (db_ != nullptr) {
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
            sqlite3_close(db_);
        }
    }

private:
    Blocker kind_;
    std::unique_ptr<KQLStoreGuard> store_;
    sqlite3 *db_ = nullptr;
};

// A long call that cannot go on (the test holds what it needs) does not
// keep the loop from serving property Gets; it is answered once it can go
// on.
TEST_F(AsyncCalls, LongCallsAnswerLaterWhileTheLoopServes)
{
    writeStore("event.log", eventLogOf({eventRecord(1)}));
    writeStore("comments.log", {});
    HelvoraKQLEvent row{};
    row.timeStamp = static_cast<uint32_t>(time(nullptr));
    row.sequenceNumber = 1;
    std::snprintf(row.jobID, sizeof row.jobID, "%s", "JID_1");
    std::snprintf(row.messageID, sizeof row.messageID, "%s", "SRV001");
    std::snprintf(row.message, sizeof row.message, "%s", "done");
    ASSERT_EQ(ADD_Helvora_KQL_Into_DB(KQL_HELVORA_DB_PATH, row), 0u);

    struct Case {
        const char *member;
        Blocker blocker;
    };
    const Case cases[] = {
        {"ClearKQLog", Blocker::StoreLock},
        {"ExportKQLog", Blocker::WriteLock},
        {"GetHelvoraKQLFromJobId", Blocker::BusyDatabase},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.member);
        answers_.clear();
        kqlbus::Message call = managerCall(c.member);
        if (c.blocker == Blocker::WriteLock)
            sd_bus_message_append(call.get(), "qb", uint16_t{1}, 0);
        if (c.blocker == Blocker::BusyDatabase)
            sd_bus_message_append(call.get(), "s", "JID_1");
        {
            Blocked blocked(c.blocker, resolve(KQL_HELVORA_DB_PATH));
            send(c.member, std::move(call));
            EXPECT_TRUE(getServed());
            EXPECT_TRUE(getServed());
            EXPECT_TRUE(answers_.empty());
        }
        ASSERT_TRUE(waitAnswers(1));
        EXPECT_EQ(answers_[0].errorName, "");
        if (c.blocker == Blocker::StoreLock) {
            EXPECT_EQ(answers_[0].status, 0);
        }
        if (c.blocker == Blocker::WriteLock) {
            EXPECT_NE(answers_[0].text, "");
        }
    }
}

namespace {

// The flood program run as user nobody (through the emulator in a cross
// build), with its arguments.
std::vector<std::string> floodAsNobody(const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                     "--clear-groups"};
    for (const std::string &word : targetCommand({std::string(KQL_BINARY_DIR) + "/tests/kqltest_callflood"}))
        argv.push_back(word);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

bool canRunAsNobody()
{
    return ::geteuid() == 0 && ::access("/usr/bin/setpriv", X_OK) == 0;
}

// How often text occurs in the debug log, and how often before `before`.
size_t occurrences(const std::string &log, const std::string &text, size_t end = std::string::npos)
{
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos && at < end; at = log.find(text, at + 1))
        n++;
    return n;
}

constexpr const char *kExportDone = "KQLInterface::exportKQLog return";

}  // namespace

// An unprivileged flood of exports: each connection holds at most 8 long
// calls and all of its lane at most 32, the rest is refused at once with
// LimitsExceeded; root's export and clear, which the flood cannot crowd out,
// run before every waiting export of the flood, and the export size and the
// range are answered while the exports cannot go on.
TEST_F(AsyncCalls, AnUnprivilegedFloodIsBoundedAndNeverDelaysPrivilegedOrShortCalls)
{
    if (!canRunAsNobody())
        GTEST_SKIP() << "needs root and setpriv";
    writeStore("event.log", eventLogOf({eventRecord(1)}));
    writeStore("comments.log", {});
    const std::string floodOut = root().path() + "/flood.out";
    std::unique_ptr<ChildProcess> flood;
    {
        Blocked blocked(Blocker::WriteLock, "");
        flood = std::make_unique<ChildProcess>(floodAsNobody({"ExportKQLog", "5", "12", "wait"}),
                                               std::vector<std::string>{}, floodOut);
        ASSERT_TRUE(eventually([&] { return fileExists(floodOut) && fileSize(floodOut) > 0; }));
        auto floodText = [&] {
            Bytes out = readFile(floodOut);
            return std::string(out.begin(), out.end());
        };
        EXPECT_EQ(floodText(), "refused=28 pending=32\n") << "5 connections of 12 calls, 8 held each, 32 in all";

        kqlbus::Message exportCall = managerCall("ExportKQLog");
        sd_bus_message_append(exportCall.get(), "qb", uint16_t{1}, 0);
        send("root export", std::move(exportCall));
        send("root clear", managerCall("ClearKQLog"));
        EXPECT_TRUE(getServed()) << "the range is served";
        auto size = client_->callManager("GetKQLogFileSize");
        EXPECT_GE(size.result, 0) << size.errorName << ": the size does not wait behind exports";
        std::string out;
        EXPECT_EQ(runCommand(floodAsNobody({"GetKQLogFileSize", "1", "1", "wait"}), out), 0) << out;
        EXPECT_NE(out.find("refused=0 "), std::string::npos) << out;
        EXPECT_NE(out.find("answered=1 failed=0\n"), std::string::npos) << out;
        EXPECT_TRUE(answers_.empty()) << "root's calls wait for the running export";
    }
    ASSERT_TRUE(waitAnswers(2));
    EXPECT_EQ(answerTags(), (std::vector<std::string>{"root export", "root clear"}));
    for (const Answer &a : answers_)
        EXPECT_EQ(a.errorName, "") << a.tag;
    ASSERT_TRUE(eventually([&] {
        Bytes out = readFile(floodOut);
        return std::string(out.begin(), out.end()).find("answered=") != std::string::npos;
    }));
    EXPECT_EQ(flood->wait(), 0);
    Bytes out = readFile(floodOut);
    EXPECT_EQ(std::string(out.begin(), out.end()), "refused=28 pending=32\nanswered=32 failed=0\n");
    const std::string log = debugLog();
    const size_t clear = log.find("IKQLClearKQLog: entry");
    ASSERT_NE(clear, std::string::npos);
    // Root's export, and the flood's first if the worker had begun it.
    const size_t before = occurrences(log, kExportDone, clear);
    EXPECT_TRUE(before == 1 || before == 2)
        << before << " exports ran before the clear: only root's and the running one may";
    EXPECT_EQ(occurrences(log, kExportDone), 33u);
}

// The waiting long calls of a connection that closes are dropped: the
// worker does not spend itself on answers nobody waits for.
TEST_F(AsyncCalls, TheWaitingCallsOfAClosedConnectionAreDropped)
{
    if (!canRunAsNobody())
        GTEST_SKIP() << "needs root and setpriv";
    writeStore("event.log", eventLogOf({eventRecord(1)}));
    writeStore("comments.log", {});
    size_t running = 0;
    {
        Blocked blocked(Blocker::WriteLock, "");
        std::string out;
        EXPECT_EQ(runCommand(floodAsNobody({"ExportKQLog", "3", "8", "leave"}), out), 0) << out;
        EXPECT_EQ(out, "refused=0 pending=24\n");
        ASSERT_TRUE(eventually([&] { return occurrences(debugLog(), "of its waiting calls dropped") == 3; }));
        // All but the one the worker may have begun.
        running = occurrences(debugLog(), "has gone; 7 of its waiting calls dropped");
        EXPECT_LE(running, 1u);
        EXPECT_EQ(running + occurrences(debugLog(), "has gone; 8 of its waiting calls dropped"), 3u);
    }
    // A new export of nobody's waits behind whatever of the flood is left.
    std::string out;
    EXPECT_EQ(runCommand(floodAsNobody({"ExportKQLog", "1", "1", "wait"}), out), 0) << out;
    EXPECT_NE(out.find("answered=1 failed=0\n"), std::string::npos) << out;
    EXPECT_EQ(occurrences(debugLog(), kExportDone), running + 1) << "the running export and the new one";
}
