// Log aggregation: logins and logouts collected in the previous-sequence
// file, the "USR0036" aggregate that receives them, the timer, the settings
// notifications and the notification thread's start and stop.
#include <gtest/gtest.h>

#include <czmq.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "archive/kqlarchive.h"
#include "dbus/kqlentrytree.h"
#include "engine/ikqlglobals.h"
#include "engine/ikqlthreads.h"
#include "engine/kqlaggregation.h"
#include "engine/kqlalert.h"
#include "platform/cfgstore.h"
#include "platform/ddsc.h"
#include "platform/sm.h"
#include "platform/smfault.h"
#include "records/kqlogsupt.h"
#include "records/kqlstatus.h"
#include "store/kqlappend.h"
#include "store/kqlfiles.h"
#include "store/kqlstorelock.hpp"
#include "tests/support/service_loop.hpp"
#include "tests/support/store_fixture.hpp"

using namespace kqltest;
using namespace std::chrono_literals;

namespace {

// Tests add small offsets to this time so that their expected lines can be worked out beforehand:
// kT0 + 60 becomes "2024-03-05T14:08:09+0000" in lineOf().
constexpr int64_t kT0 = 1709647629;  // 2024-03-05T14:07:09Z
// The topics go straight to the callback through notify(). With the same notification type, the
// topic text alone makes the callback look at the switch, the timeout or the PEF control, so it
// has to match what the callback expects.
const std::string kSwitchTopic =
    "CfgMgr$1$AttributeChange$tamrel.embedded.1#logging.1#kqlogaggregation$";
const std::string kTimeoutTopic =
    "CfgMgr$1$AttributeChange$tamrel.embedded.1#logging.1#kqlogaggregationtimeout$";
const std::string kPefTopic = "CfgMgr$1$AttributeChange$tamrel.embedded.1#ipmipefseldom.1#globalcontrol$";

// The constructor with a count gives a real NUL byte; appending the literal "\0" would add
// nothing, because a C string ends there. Stored values count their NUL, so "ab" has to be
// compared as three bytes.
std::string withNul(const std::string &text) { return text + std::string(1, '\0'); }

// A login or logout as the pipeline hands it over.
Bytes userEvent(const std::string &messageID, const std::string &text, int64_t timestamp)
{
    // The timestamp is overwritten after the record is built, so that the line the engine derives
    // from it can be predicted with lineOf().
    Bytes record = eventRecord(0, messageID, text);
    KQLRecSetTimestamp(record.data(), timestamp);
    return record;
}

// Its line in the previous-sequence file (the tests run in UTC).
std::string lineOf(const std::string &messageID, const std::string &text, int64_t timestamp)
{
    // The text takes 24 characters and a NUL, so 32 bytes are enough. The "+0000" in the format is
    // fixed text, not computed: it agrees with the engine's line because SetUp() switches the
    // process to UTC.
    char stamp[32];
    const time_t when = timestamp;
    struct tm utc {};
    gmtime_r(&when, &utc);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S+0000", &utc);
    return std::string(stamp) + " " + messageID + " " + text;
}

// Gives a view into the bytes, not a copy: the pointer holds as long as the vector lives and is
// not resized.
const KQLogEventHeader *asRecord(const Bytes &bytes)
{
    return reinterpret_cast<const KQLogEventHeader *>(bytes.data());
}

std::string messageIDOf(const Bytes &record)
{
    // One byte more than the field in the record leaves room for the terminator when the ID fills
    // the whole field.
    char id[KQL_MSGID_FIELD_LEN + 1];
    KQLRecCopyMessageID(record.data(), id);
    return id;
}

// The raw PreviousSequenceOfLogs value, or "<none>".
std::string previousOf(const Bytes &record)
{
    void *value = nullptr;
    uint16_t length = 0;
    if (KQLOGSUPTGetValueFromTag(asRecord(record), TLV_TAG_KQL_PreviousSequenceOfLogs, &value, &length) != 0)
        return "<none>";
    std::string text(static_cast<const char *>(value), length);
    KQLOGSUPTFreeValue(value);
    return text;
}

// Drives the engine by direct calls on the test's thread: add() puts a line in the pending file
// and may queue a "USR0036" record, store() plays the pipeline and puts that record in the log,
// and notify() or the timer handler attaches the pending lines to it. The engine's state is in
// process-wide globals, above all gtimerID (-1 without a timer) and gaggregateeventnumber (0
// without an open aggregate).
class Aggregation : public StoreTest {
public:
    void SetUp() override
    {
        StoreTest::SetUp();
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        // The root is new, so the event log must be reported as created; another status would mean
        // that the store was not empty or could not be made.
        ASSERT_EQ(CheckEventLogFile(), KQL_STATUS_EVENTLOG_CREATED);
        // Globals outlive a test within one process. A timer ID or aggregate number left by the
        // test before would make the next one wait for a timer that is gone, or attach to an event
        // of another log.
        gtimerID = -1;
        gaggregateeventnumber = 0;
    }
    void TearDown() override
    {
        // The notification thread goes first, since it works on the store that the base class
        // takes down last. This is reached after a failed ASSERT too, so a test that stops halfway
        // leaves no thread behind.
        IKQLDetachAttributeNotifyThreads();
        ddsc_destroy(client_);
        client_ = nullptr;
        StoreTest::TearDown();
    }

    // A notification client of the test's own: its loop carries the timer.
    ddsc_handle_t *client()
    {
        // The array has one empty entry because C++ has no arrays of length zero, but the count
        // passed is 0: the client subscribes to nothing, and notifications come in through
        // notify() when a test wants them.
        static const ddsc_subscription_t none[] = {{nullptr, nullptr, 0}};
        static const ddsc_client_desc_t desc = {"AggregationTest", 72};
        // Created on first use, so the tests that start the real notification thread do not get a
        // second client beside it.
        if (client_ == nullptr) {
            EXPECT_EQ(ddsc_initialize(&client_, &desc, none, 0), DDSC_STATUS_SUCCESS);
        }
        return client_;
    }
    zloop_t *loop() { return ddsc_get_zloop(client()); }

    // An ASSERT leaves just the function it stands in, which must return void for that. A failed
    // write therefore ends configure(), while the calling test goes on with the failure recorded.
    static void configure(const char *aggregation, int32_t timeout)
    {
        ASSERT_EQ(CfgSetAttribute(KQL_AGGREGATION_KEY, aggregation), CFG_STATUS_SUCCESS);
        ASSERT_EQ(CfgSetAttributeInt(KQL_AGGREGATION_TIMEOUT_KEY, timeout, 0, 0), CFG_STATUS_SUCCESS);
    }
    // The notification thread's start-up arming, on the test's client.
    void arm(const char *aggregation, int32_t timeout)
    {
        // The settings are written first: enableKQLAggregationLog() is given no values, so it has
        // to find the new switch and timeout in the configuration store when it decides whether to
        // start a timer.
        configure(aggregation, timeout);
        enableKQLAggregationLog(client());
    }
    void notify(const std::string &topic, uint16_t type = DDSC_NOTIFY_ATTRIBUTE_CHANGED)
    {
        // The first member is the structure's own size. The client is passed as the callback's
        // context, and a null one makes the callback refuse the notification.
        ddsc_notification_desc_t desc {sizeof desc, type, 0};
        KQLPOPNotifyAggregationAttributeCB("CfgMgr", topic.c_str(), &desc, client());
    }

    // Returns the engine's status, 0 for success. An aggregate opened by the call lands in the
    // queue that takeRecords() empties; it has no sequence number until store() puts it in the
    // log.
    static uint32_t add(const Bytes &record) { return SerializePreviousSequenceLogs(asRecord(record)); }
    // Stores a queued record as the pipeline would; returns its sequence number.
    static uint32_t store(const Bytes &record)
    {
        // The caller's record stays untouched: a full-size copy is stored, and AddKQLogEvent()
        // writes the assigned sequence number into that copy, from where it is returned.
        Bytes buffer(KQL_EVENT_BUF_SIZE);
        std::copy(record.begin(), record.end(), buffer.begin());
        EXPECT_EQ(AddKQLogEvent(reinterpret_cast<KQLogEventHeader *>(buffer.data())), 0u);
        return KQLRecSeqNumber(buffer.data());
    }
    static Bytes stored(uint32_t seq)
    {
        // Reading needs a buffer of the largest size. It is then cut to the size the record
        // states, so that helpers which take the whole vector see no unused bytes after the last
        // item.
        Bytes buffer(KQL_EVENT_BUF_SIZE);
        EXPECT_EQ(getKQLEntry(seq, reinterpret_cast<KQLogEventHeader *>(buffer.data()), KQL_EVENT_BUF_SIZE), 0u);
        buffer.resize(KQLRecSize(buffer.data()));
        return buffer;
    }
    // Opens an aggregate with a first login and stores it.
    uint32_t openAggregate(const std::string &line1Text, int64_t timestamp)
    {
        // Relies on a pending file that does not exist yet: the first line of a new file is what
        // opens an aggregate. With lines already pending, nothing would be queued and the checks
        // below would fail.
        EXPECT_EQ(add(userEvent("USR0030", line1Text, timestamp)), 0u);
        auto queued = takeRecords();
        EXPECT_EQ(queued.size(), 1u);
        // A failed EXPECT does not stop the function, so the empty queue is handled here before
        // queued[0] is read. 0 is no valid sequence number.
        if (queued.empty())
            return 0;
        uint32_t seq = store(queued[0]);
        // Storing the "USR0036" record, not queueing it, makes it the open aggregate. Until then
        // the global stays 0 and there is nothing to attach lines to.
        EXPECT_EQ(gaggregateeventnumber, seq);
        return seq;
    }

    std::string pendingPath() const { return storePath(KQL_PREVSEQ_FILE); }
    // The raw content, in which line feeds stand between lines and none follows the last one.
    std::string pending() const
    {
        Bytes bytes = readFile(pendingPath());
        return std::string(bytes.begin(), bytes.end());
    }
    // Replaces the file without the engine's knowledge: no aggregate is opened, and one that is
    // open stays open.
    void setPending(const std::string &text) const { writeText(pendingPath(), text); }

    // Null until client() is first called, and in tests that never need a client.
    ddsc_handle_t *client_ = nullptr;
};

}  // namespace

TEST_F(Aggregation, ThreeLoginsInOnePeriodMakeOneAggregateThatTheTimerFills)
{
    arm("1", 15);
    ASSERT_GE(gtimerID, 0);
    EXPECT_EQ(gIsLoggingAggregationEnable, 1);
    // Re-arming gives a new timer ID, so the old one is kept to tell a fresh timer from the one
    // that just fired.
    const int32_t firstTimer = gtimerID;

    // The expected times are 14:07:09, 14:08:09 and 14:09:14, the last from kT0 plus 125 seconds.
    const std::string line1 = lineOf("USR0030", "root logged in from 10.0.0.1", kT0);
    const std::string line2 = lineOf("USR0032", "root logged out", kT0 + 60);
    const std::string line3 = lineOf("USR0030", "admin logged in", kT0 + 125);
    EXPECT_EQ(add(userEvent("USR0030", "root logged in from 10.0.0.1", kT0)), 0u);
    EXPECT_EQ(add(userEvent("USR0032", "root logged out", kT0 + 60)), 0u);
    EXPECT_EQ(add(userEvent("USR0030", "admin logged in", kT0 + 125)), 0u);
    EXPECT_EQ(pending(), line1 + "\n" + line2 + "\n" + line3);

    // Only the first line opened an aggregate, and it went out at once.
    auto queued = takeRecords();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(messageIDOf(queued[0]), "USR0036");
    EXPECT_EQ(KQLRecAgentID(queued[0].data()), 65);
    EXPECT_EQ(KQLRecCategory(queued[0].data()), 4);
    EXPECT_EQ(KQLRecSeverity(queued[0].data()), 3);
    // The aggregate carries its first line from the start, so the login can be seen in the log
    // before the period ends.
    EXPECT_EQ(previousOf(queued[0]), withNul(line1));
    // Has to come before the timer handler: without a stored aggregate the attachment has no
    // target and is refused as out of range.
    const uint32_t seq = store(queued[0]);

    // The timer fires: the open aggregate receives every line, the file goes.
    EXPECT_EQ(KQAggregationTimer_Handler(loop(), gtimerID, client()), 1);
    // line1 occurs once, although the aggregate already held it: the attachment puts the file's
    // whole content in place of the old value instead of adding to it.
    const std::string all = line1 + "\n" + line2 + "\n" + line3;
    EXPECT_EQ(previousOf(stored(seq)), withNul(all));
    EXPECT_FALSE(fileExists(pendingPath()));
    EXPECT_EQ(gaggregateeventnumber, 0u);
    const Bytes eventLog = readStore("event.log");
    EXPECT_NE(std::string(eventLog.begin(), eventLog.end()).find(all), std::string::npos)
        << "the event file is rewritten";
    EXPECT_TRUE(takeRecords().empty());

    // The timer is periodic while aggregation stays on.
    EXPECT_GE(gtimerID, 0);
    // A different ID shows that a new timer was started rather than the old one left running.
    EXPECT_NE(gtimerID, firstTimer);
    // Without a loop or a client nothing can be re-armed. The -1 is also the value with which a
    // zloop handler ends its loop, whereas the 1 of a normal run lets it go on.
    EXPECT_EQ(KQAggregationTimer_Handler(nullptr, gtimerID, client()), -1);
    EXPECT_EQ(KQAggregationTimer_Handler(loop(), gtimerID, nullptr), -1);
}

TEST_F(Aggregation, TheTimerFiresOnTheLoopOncePerPeriod)
{
    ::setenv("KQL_AGGREGATION_MINUTE_MS", "50", 1);
    // The shortened minute must be in the environment before the timer is armed. With real
    // minutes, two periods would not fit into the 20 seconds the test allows itself.
    arm("1", 1);
    ASSERT_GE(gtimerID, 0);

    // Two periods of the real timer on the client's loop. Each period's lines
    // go in while the loop does not run, so that no expiry falls between them.
    struct Period {
        // What one period leaves behind for the checks after the loop: the aggregate's number, the
        // timer that was to end the period, and the lines expected in the aggregate.
        uint32_t seq = 0;
        int32_t timer = -1;
        std::string lines;
    };
    // Holds the state the watcher needs. A zloop handler is a plain function pointer, so the
    // lambda cannot capture and gets this object through its void pointer.
    struct Run {
        Aggregation *test;
        std::vector<Period> periods;
        std::chrono::steady_clock::time_point deadline;
        void begin()
        {
            // Taken before the new period is added, so the first run counts 0. The number goes
            // into the texts and the time, which makes the two periods' lines differ.
            const size_t n = periods.size();
            const std::string a = "first of period " + std::to_string(n);
            const std::string b = "second of period " + std::to_string(n);
            Period p;
            // Recorded before the loop runs again, so this is the timer whose expiry ends the
            // period.
            p.timer = gtimerID;
            p.seq = test->openAggregate(a, kT0 + static_cast<int64_t>(n));
            EXPECT_EQ(add(userEvent("USR0032", b, kT0 + 10)), 0u);
            p.lines = lineOf("USR0030", a, kT0 + static_cast<int64_t>(n)) + "\n" + lineOf("USR0032", b, kT0 + 10);
            periods.push_back(p);
        }
    } run {this, {}, std::chrono::steady_clock::now() + 20s};
    run.begin();

    // A watcher on the same loop: once a period's lines are attached, it
    // starts the next period or ends the loop.
    zloop_timer(
        loop(), 5, 0,
        [](zloop_t *, int, void *arg) {
            auto *r = static_cast<Run *>(arg);
            // The way out when the timer does not fire: the loop ends after 20 seconds and the
            // checks below fail, instead of the test hanging.
            if (std::chrono::steady_clock::now() > r->deadline)
                return -1;
            // The attachment removes the pending file, so a file that is still there means the
            // period is not over yet.
            if (fileExists(r->test->pendingPath()))
                return 0;
            // With one period recorded and its file gone, the second is started; with two recorded
            // and the file gone again, both are done and -1 ends the loop.
            if (r->periods.size() == 2)
                return -1;
            r->begin();
            return 0;
        },
        &run);
    // Blocks until the watcher returns -1. The aggregation timer and the watcher share this
    // thread, so neither can interrupt the other.
    zloop_start(loop());

    ASSERT_EQ(run.periods.size(), 2u);
    for (const Period &p : run.periods)
        EXPECT_EQ(previousOf(stored(p.seq)), withNul(p.lines));
    EXPECT_FALSE(fileExists(pendingPath()));
    EXPECT_NE(run.periods[1].timer, run.periods[0].timer) << "re-armed after the first expiry";
    // The ID differs from the second period's timer, and the check below wants it to be valid:
    // together they show that a third timer was started.
    EXPECT_NE(gtimerID, run.periods[1].timer) << "re-armed after the second";
    EXPECT_GE(gtimerID, 0);
}

TEST_F(Aggregation, WithoutATimeoutEveryLoginIsItsOwnAggregate)
{
    arm("1", 0);
    EXPECT_EQ(gIsLoggingAggregationEnable, 1);
    // Aggregation is on, yet no timer runs. In that state add() opens an aggregate for the line at
    // hand and leaves no file, since nothing would come later to collect it.
    EXPECT_EQ(gtimerID, -1);
    const std::vector<std::string> texts = {"root logged in", "root logged out", "admin logged in"};
    for (size_t i = 0; i < texts.size(); i++) {
        ASSERT_EQ(add(userEvent(i == 1 ? "USR0032" : "USR0030", texts[i], kT0 + static_cast<int64_t>(i))), 0u);
        EXPECT_FALSE(fileExists(pendingPath())) << i;
    }
    auto queued = takeRecords();
    ASSERT_EQ(queued.size(), 3u);
    for (size_t i = 0; i < texts.size(); i++) {
        EXPECT_EQ(messageIDOf(queued[i]), "USR0036");
        EXPECT_EQ(previousOf(queued[i]),
                  withNul(lineOf(i == 1 ? "USR0032" : "USR0030", texts[i], kT0 + static_cast<int64_t>(i))));
    }
    // None of the three stays open, as each already holds its one line.
    EXPECT_EQ(gaggregateeventnumber, 0u);
}

TEST_F(Aggregation, AFileOverTheLimitIsAttachedBeforeTheNextLineOpensANewAggregate)
{
    // The limit is tried from both sides: with 30719 bytes in the file the next line is appended,
    // with 30720 the file is attached first.
    arm("1", 15);
    const uint32_t seq = openAggregate("first", kT0);
    const std::string first = lineOf("USR0030", "first", kT0);

    // 30719 bytes: still room, the line is appended.
    const std::string full(30719, 'x');
    setPending(full);
    ASSERT_EQ(add(userEvent("USR0030", "second", kT0 + 1)), 0u);
    // Compared inside EXPECT_TRUE, so that a failure does not print two texts of 30 KB.
    EXPECT_TRUE(pending() == full + "\n" + lineOf("USR0030", "second", kT0 + 1));
    EXPECT_TRUE(takeRecords().empty());
    // The stored aggregate still has its first line alone: appending changes the file and leaves
    // the log as it is.
    EXPECT_EQ(previousOf(stored(seq)), withNul(first));

    // 30720 bytes: attached to the open aggregate first, then a new one opens.
    const std::string over(30720, 'y');
    setPending(over);
    ASSERT_EQ(add(userEvent("USR0032", "third", kT0 + 2)), 0u);
    // The value is the 30720 bytes put in the file by hand. The line "first" is gone from the
    // aggregate, because the item is replaced by what the file holds.
    EXPECT_TRUE(previousOf(stored(seq)) == withNul(over)) << "the whole file, and its NUL";
    const std::string third = lineOf("USR0032", "third", kT0 + 2);
    EXPECT_EQ(pending(), third) << "a new file, no line feed before its first line";
    auto queued = takeRecords();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(previousOf(queued[0]), withNul(third));
    // The old aggregate was closed by the attachment, and the new one gets its number when it is
    // stored, so the global is 0 in between.
    EXPECT_EQ(gaggregateeventnumber, 0u) << "the new aggregate is not stored yet";
}

TEST_F(Aggregation, AnArchiveRunAttachesThePendingLinesFirst)
{
    arm("1", 15);
    // Nineteen events take the numbers 1 to 19 and the aggregate becomes 20. After the archive run
    // the log starts at 19, so the aggregate is still there to be read.
    for (int i = 0; i < 19; i++)
        store(eventRecord(0, "TST001", "event " + std::to_string(i)));
    const uint32_t seq = openAggregate("in", kT0);
    ASSERT_EQ(add(userEvent("USR0032", "out", kT0 + 1)), 0u);
    ASSERT_EQ(ArchiveKQLog(1), 0u);
    ASSERT_EQ(IKQLGetStartSeqNum(), 19u) << "the aggregate is among the events kept";
    const std::string lines = lineOf("USR0030", "in", kT0) + "\n" + lineOf("USR0032", "out", kT0 + 1);
    EXPECT_EQ(previousOf(stored(seq)), withNul(lines));
    EXPECT_FALSE(fileExists(pendingPath()));
    // The raw file is searched as well, to show that the lines reached the event log the archive
    // run left behind.
    const Bytes eventLog = readStore("event.log");
    EXPECT_NE(std::string(eventLog.begin(), eventLog.end()).find(lines), std::string::npos);
}

TEST_F(Aggregation, SwitchingOffWhileATimerRunsAttachesTheLinesAndStopsTheTimer)
{
    arm("1", 15);
    const uint32_t seq = openAggregate("in", kT0);
    ASSERT_EQ(add(userEvent("USR0032", "out", kT0 + 5)), 0u);

    // The callback reads the switch from the configuration store, so the new value has to be
    // written before the notification is delivered.
    ASSERT_EQ(CfgSetAttribute(KQL_AGGREGATION_KEY, "0"), CFG_STATUS_SUCCESS);
    notify(kSwitchTopic);
    EXPECT_EQ(gIsLoggingAggregationEnable, 0);
    EXPECT_EQ(gtimerID, -1);
    EXPECT_EQ(previousOf(stored(seq)),
              withNul(lineOf("USR0030", "in", kT0) + "\n" + lineOf("USR0032", "out", kT0 + 5)));
    EXPECT_FALSE(fileExists(pendingPath()));
    // The lines went into the aggregate that was already open; switching off does not open another
    // one.
    EXPECT_TRUE(takeRecords().empty());
    EXPECT_TRUE(logContains("log aggregation switched off"));

    // Switching on again starts a timer.
    ASSERT_EQ(CfgSetAttribute(KQL_AGGREGATION_KEY, "1"), CFG_STATUS_SUCCESS);
    // The timeout of 15 is still in the store, so the switch alone is enough to start a timer
    // again.
    notify(kSwitchTopic);
    EXPECT_EQ(gIsLoggingAggregationEnable, 1);
    EXPECT_GE(gtimerID, 0);
}

TEST_F(Aggregation, ATimeoutChangeRearmsTheTimerOnlyWhileAggregationIsOn)
{
    arm("1", 15);
    // Kept because a change of the timeout must end in a new timer, not in the old one running on
    // with the former period.
    const int32_t before = gtimerID;
    const uint32_t seq = openAggregate("in", kT0);
    ASSERT_EQ(CfgSetAttributeInt(KQL_AGGREGATION_TIMEOUT_KEY, 30, 0, 0), CFG_STATUS_SUCCESS);
    notify(kTimeoutTopic);
    EXPECT_GE(gtimerID, 0);
    EXPECT_NE(gtimerID, before);
    // The change closes the running period early: pending lines are attached and the file is
    // removed, and a new timer runs from here.
    EXPECT_EQ(previousOf(stored(seq)), withNul(lineOf("USR0030", "in", kT0)));
    EXPECT_FALSE(fileExists(pendingPath()));

    ASSERT_EQ(CfgSetAttribute(KQL_AGGREGATION_KEY, "0"), CFG_STATUS_SUCCESS);
    notify(kSwitchTopic);
    ASSERT_EQ(gtimerID, -1);

    // Off: a new timeout changes nothing, pending lines stay where they are.
    setPending("pending line");
    ASSERT_EQ(CfgSetAttributeInt(KQL_AGGREGATION_TIMEOUT_KEY, 5, 0, 0), CFG_STATUS_SUCCESS);
    notify(kTimeoutTopic);
    EXPECT_EQ(gtimerID, -1);
    // With aggregation off the callback must leave the file alone, even though the new timeout of
    // 5 would be a usable one.
    EXPECT_EQ(pending(), "pending line");
    EXPECT_TRUE(takeRecords().empty());
}

TEST_F(Aggregation, OnlyAttributeChangeNotificationsAreActedUpon)
{
    arm("1", 15);
    ASSERT_EQ(add(userEvent("USR0030", "in", kT0)), 0u);
    // Empties the queue, so that the later check for no records sees just what the ignored
    // notifications might have caused.
    ASSERT_EQ(takeRecords().size(), 1u);
    const int32_t timer = gtimerID;

    // The stored switch now contradicts the running state on purpose. A notification that was
    // acted upon would turn aggregation off, so the unchanged globals below prove that it was not.
    ASSERT_EQ(CfgSetAttribute(KQL_AGGREGATION_KEY, "0"), CFG_STATUS_SUCCESS);
    for (const std::string &topic : {kSwitchTopic, kTimeoutTopic})
        notify(topic, 2);
    EXPECT_EQ(gIsLoggingAggregationEnable, 1);
    EXPECT_EQ(gtimerID, timer);
    EXPECT_EQ(pending(), lineOf("USR0030", "in", kT0));
    EXPECT_TRUE(takeRecords().empty());
    EXPECT_TRUE(logContains("notification type 2 not processed"));

    // The three calls leave out the source, the description and the client in turn. The rest is
    // valid, and the stored switch still says off, so a missing check would show.
    ddsc_notification_desc_t desc {sizeof desc, DDSC_NOTIFY_ATTRIBUTE_CHANGED, 0};
    KQLPOPNotifyAggregationAttributeCB(nullptr, kSwitchTopic.c_str(), &desc, client());
    KQLPOPNotifyAggregationAttributeCB("CfgMgr", kSwitchTopic.c_str(), nullptr, client());
    KQLPOPNotifyAggregationAttributeCB("CfgMgr", kSwitchTopic.c_str(), &desc, nullptr);
    EXPECT_EQ(gIsLoggingAggregationEnable, 1);
    EXPECT_TRUE(logContains("Invalid Argument, notification not processed\n"));
}

TEST_F(Aggregation, ThePefTopicRereadsTheGlobalControl)
{
    // A single byte, because the control is stored as a binary attribute of length 1.
    const uint8_t control = 0x05;
    ASSERT_EQ(CfgSetAttributeBin(KQL_PEF_GLOBAL_CONTROL_KEY, &control, 1), CFG_STATUS_SUCCESS);
    notify(kPefTopic);
    EXPECT_EQ(GetPefGlobalControl(), 0x05);
    EXPECT_EQ(gtimerID, -1) << "the aggregation is not touched";
}

TEST_F(Aggregation, LinesLeftAtARestartBecomeANewAggregateWhenTheThreadStarts)
{
    // Stands for lines an earlier run of the service left behind: there is a file, but no
    // aggregate is open for it.
    setPending("old line 1\nold line 2");
    // Without a positive timeout the lines stay.
    configure("1", 0);
    ASSERT_EQ(IKQLAttachAttributeNotifyThread(), 0u);
    // The thread comes up on its own time, so the test polls. The flag is written by that thread
    // and is therefore read atomically.
    ASSERT_TRUE(eventually([] { return __atomic_load_n(&isZloopRunning, __ATOMIC_RELAXED) == 1; }));
    EXPECT_EQ(IKQLDetachAttributeNotifyThreads(), 0u);
    EXPECT_TRUE(takeRecords().empty());
    EXPECT_EQ(pending(), "old line 1\nold line 2");

    configure("1", 15);
    ASSERT_EQ(IKQLAttachAttributeNotifyThread(), 0u);
    // The queue is read as soon as the timer is recorded. This depends on the start-up turning the
    // old lines into an aggregate before it arms the timer; with the order reversed the queue
    // could still be empty here.
    ASSERT_TRUE(eventually([] { return __atomic_load_n(&gtimerID, __ATOMIC_RELAXED) >= 0; }));
    auto queued = takeRecords();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(messageIDOf(queued[0]), "USR0036");
    EXPECT_EQ(previousOf(queued[0]), withNul("old line 1\nold line 2"));
    EXPECT_FALSE(fileExists(pendingPath()));

    // The stop sends "EXIT": the loop ends and takes the running timer with it.
    EXPECT_EQ(IKQLDetachAttributeNotifyThreads(), 0u);
    EXPECT_EQ(gGlobalPtrAttributeNotificationThread, nullptr);
    EXPECT_EQ(gtimerID, -1);
    EXPECT_TRUE(logContains("IKQLAttributeNotifyThreadStop: EXIT sent"));
    EXPECT_TRUE(logContains("KQLPOPDDSCExitHandler: stop requested"));
    EXPECT_TRUE(logContains("IKQLAttributeNotifyThreadWorker: event loop ended"));
    EXPECT_EQ(IKQLDetachAttributeNotifyThreads(), 0u) << "a second stop is harmless";
}

TEST_F(Aggregation, LinesWithoutUsableTextOrTimeAreHandled)
{
    EXPECT_EQ(SerializePreviousSequenceLogs(nullptr), KQL_STATUS_FAILURE);

    // A time that cannot be shown in local time: the fixed placeholder.
    ASSERT_EQ(add(userEvent("USR0030", "far future", INT64_MAX)), 0u);
    auto queued = takeRecords();
    ASSERT_EQ(queued.size(), 1u);
    // INT64_MAX seconds lie in a year that struct tm cannot hold, so the conversion to local time
    // fails. The line is still written, with its ID and text behind the placeholder.
    EXPECT_EQ(previousOf(queued[0]), withNul("0-0-0T0:0:00 USR0030 far future"));

    // No Message item, or an empty one: no line is written (a line goes in
    // whole or not at all) and no aggregate opens.
    struct Case {
        const char *message;
        const char *name;
    };
    for (const Case &c : {Case {nullptr, "missing"}, Case {"", "empty"}}) {
        ::unlink(pendingPath().c_str());
        // Built by hand, since the case needs a null text, which leaves the Message item out of
        // the record.
        Bytes record(KQL_EVENT_BUF_SIZE);
        ASSERT_EQ(KQLOGSUPTCreateEvent(66, 4, 3, "USR0030", c.message, nullptr, nullptr,
                                       reinterpret_cast<KQLogEventHeader *>(record.data()), KQL_EVENT_BUF_SIZE),
                  0u);
        KQLRecSetTimestamp(record.data(), kT0);
        EXPECT_EQ(add(record), KQL_STATUS_FAILURE) << c.name;
        EXPECT_FALSE(fileExists(pendingPath())) << c.name;
        EXPECT_TRUE(takeRecords().empty()) << c.name;
    }
}

TEST_F(Aggregation, ReadingAMissingOrEmptyFile)
{
    // A missing file is a failure, whereas an empty one counts as success with nothing to do.
    // Neither opens an aggregate.
    EXPECT_EQ(readPreviousSeqLogs(1), KQL_STATUS_FAILURE);
    setPending("");
    EXPECT_EQ(readPreviousSeqLogs(1), 0u);
    EXPECT_EQ(readPreviousSeqLogs(0), 0u);
    EXPECT_TRUE(fileExists(pendingPath())) << "an unreadable file is left for the next try";
    EXPECT_TRUE(takeRecords().empty());
}

TEST_F(Aggregation, TheCopyLeavesOutEveryPreviousSequenceItem)
{
    Bytes record(KQL_EVENT_BUF_SIZE);
    auto *header = reinterpret_cast<KQLogEventHeader *>(record.data());
    ASSERT_EQ(KQLOGSUPTCreateEvent(65, 4, 3, "USR0036", "aggregate", "Tamrel.Embedded.1", nullptr, header,
                                   KQL_EVENT_BUF_SIZE),
              0u);
    KQLRecSetSeqNumber(record.data(), 42);
    // Two items to be dropped stand around one to be kept, so a copy that left out just the first,
    // or stopped there, would be noticed.
    ASSERT_EQ(KQLOGSUPTAddEventTLV(header, KQL_EVENT_BUF_SIZE, TLV_TAG_KQL_PreviousSequenceOfLogs, 2, "a"), 0u);
    ASSERT_EQ(KQLOGSUPTAddEventTLV(header, KQL_EVENT_BUF_SIZE, TLV_TAG_KQL_UserName, 5, "root"), 0u);
    ASSERT_EQ(KQLOGSUPTAddEventTLV(header, KQL_EVENT_BUF_SIZE, TLV_TAG_KQL_PreviousSequenceOfLogs, 2, "b"), 0u);
    record.resize(KQLRecSize(record.data()));

    KQLogEventHeader *copy = nullptr;
    ASSERT_EQ(CopyeventExcludingPreviousSequence(&copy, header), 0u);
    // The copy belongs to the caller and is released with SMFreeMem(), so its bytes are taken over
    // before that.
    Bytes copied(reinterpret_cast<uint8_t *>(copy), reinterpret_cast<uint8_t *>(copy) + KQLRecSize(copy));
    SMFreeMem(copy);
    EXPECT_EQ(itemTags(copied), (std::vector<uint16_t> {TLV_TAG_KQL_Message, TLV_TAG_KQL_FQDD, TLV_TAG_KQL_UserName}));
    // Each dropped item took its item header and two value bytes, the letter and its NUL.
    EXPECT_EQ(KQLRecSize(copied.data()), record.size() - 2 * (KQL_TLV_HDR_LEN + 2));
    // The comparison starts at byte 2 and stops at the item count, because size and count must
    // differ in the copy. The sequence number 42 and the other fields in between have to match.
    EXPECT_TRUE(std::equal(record.begin() + 2, record.begin() + KQL_HDR_OFF_TLVCOUNT, copied.begin() + 2))
        << "the header is kept";

    // Just the count is raised; the record still has five items. The refusal must also set the
    // output to null, as the pointer still holds the address freed above.
    KQLRecSetTlvCount(record.data(), 33);
    EXPECT_EQ(CopyeventExcludingPreviousSequence(&copy, asRecord(record)), KQL_STATUS_TOO_MANY_TLVS);
    EXPECT_EQ(copy, nullptr);
    EXPECT_EQ(CopyeventExcludingPreviousSequence(&copy, nullptr), KQL_STATUS_NULL_OR_INVALID);
}

TEST_F(Aggregation, AttachingNeedsTheOpenAggregateInTheLog)
{
    EXPECT_EQ(IKQLSetPreviousSequenceTLVInLastSequence("x", 2), KQL_STATUS_AGGREGATE_OUT_OF_RANGE)
        << "an empty log";
    // Gives the log a neighbour event, so the aggregate is number 2 and there is a valid range
    // whose two outsides, 0 and 3, can be tried.
    ASSERT_EQ(store(eventRecord(0, "TST001", "before")), 1u);
    const uint32_t seq = openAggregate("in", kT0);
    ASSERT_EQ(seq, 2u);
    for (uint32_t outside : {0u, 3u}) {
        gaggregateeventnumber = outside;
        EXPECT_EQ(IKQLSetPreviousSequenceTLVInLastSequence("x", 2), KQL_STATUS_AGGREGATE_OUT_OF_RANGE) << outside;
    }

    // The item is replaced, not added to.
    gaggregateeventnumber = seq;
    // The length counts the NUL: seven characters and one byte make 8.
    ASSERT_EQ(IKQLSetPreviousSequenceTLVInLastSequence("one\ntwo", 8), 0u);
    Bytes replaced = stored(seq);
    EXPECT_EQ(previousOf(replaced), withNul("one\ntwo"));
    size_t items = 0;
    for (uint16_t tag : itemTags(replaced))
        items += tag == TLV_TAG_KQL_PreviousSequenceOfLogs ? 1 : 0;
    EXPECT_EQ(items, 1u);

    // Lines that do not fit the record leave the event as it was.
    const std::string huge(KQL_EVENT_BUF_SIZE, 'z');
    // The value alone nearly fills a record, which leaves no room for the header and the other
    // items. That the status is about size, not range, also shows that the attachment above did
    // not close the aggregate; closing is left to its callers.
    EXPECT_EQ(IKQLSetPreviousSequenceTLVInLastSequence(huge.c_str(), KQL_EVENT_BUF_SIZE - 8),
              KQL_STATUS_BUF_TOO_SMALL);
    EXPECT_EQ(previousOf(stored(seq)), withNul("one\ntwo"));
}

TEST_F(Aggregation, TheAttachmentTakesTheStoreLockBeforeTheReaderWriterLock)
{
    const uint32_t seq = openAggregate("in", kT0);
    // Held by the test so that the attachment has to stop at its first lock.
    std::unique_lock<std::recursive_mutex> storeLock(KQLStoreMutex());
    std::atomic<bool> done {false};
    // Starts at 1, so that an attachment which did not run cannot pass for a success. It needs no
    // atomic, being read after the join.
    uint32_t result = 1;
    std::thread attach([&] {
        result = IKQLSetPreviousSequenceTLVInLastSequence("late", 5);
        done = true;
    });
    // Gives the thread time to run into the lock. A slow machine can make this check pass without
    // proof, but not fail wrongly.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(done) << "it waits for the store lock";
    // An appender holding the store lock still gets the writer lock: the
    // waiting attachment holds no reader lock yet.
    ASSERT_EQ(SMRWLWriteLockGet(piKQLGlobalsData->rwLock, 10000), SM_STATUS_SUCCESS);
    SMRWLWriteLockRelease(piKQLGlobalsData->rwLock);
    // The attachment can now take both locks in turn. Taking them in the opposite order would let
    // it and an appender wait for each other for ever.
    storeLock.unlock();
    attach.join();
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(previousOf(stored(seq)), withNul("late"));
}

TEST_F(Aggregation, TheAttachmentIsAnnouncedOnTheBus)
{
    // The bus must exist before the service and the listener connect, and the listener subscribes
    // before the attachment, since a signal is not kept for late subscribers.
    PrivateBus bus;
    ServiceLoop service;
    ASSERT_TRUE(service.waitServing(bus));
    BusClient listener;
    listener.subscribe(std::string("type='signal',path='") + KQL_MANAGER_PATH +
                       "',member='KQLEventPreviousSequenceLogsAdded'");

    arm("1", 15);
    const uint32_t seq = openAggregate("in", kT0);
    ASSERT_EQ(add(userEvent("USR0032", "out", kT0 + 1)), 0u);
    // Called on the test's thread, while the service loop carries the signal to the bus. Hence the
    // wait below.
    EXPECT_EQ(KQAggregationTimer_Handler(loop(), gtimerID, client()), 1);

    ASSERT_TRUE(listener.waitFor([&] { return !listener.named("KQLEventPreviousSequenceLogsAdded").empty(); }));
    auto received = listener.named("KQLEventPreviousSequenceLogsAdded");
    EventSignal signal = readEventSignal(received[0].message.get(), false);
    EXPECT_EQ(signal.seqNumber, seq);
    EXPECT_EQ(signal.messageID, "USR0036");
    // On the bus the value is a list, split at the line feeds and without the closing NUL.
    EXPECT_EQ(signal.items.at("PreviousSequenceOfLogs"),
              ItemValue(std::vector<std::string> {lineOf("USR0030", "in", kT0), lineOf("USR0032", "out", kT0 + 1)}));
}

// A line that comes in while the attachment runs (the file already read,
// the aggregate not yet replaced) is not removed with the attached ones: it
// stays in the file and opens the next aggregate.
TEST_F(Aggregation, ALineAddedDuringTheAttachmentIsKeptForTheNextAggregate)
{
    arm("1", 15);
    const uint32_t seq = openAggregate("in", kT0);
    ASSERT_EQ(add(userEvent("USR0032", "out", kT0 + 1)), 0u);
    const std::string attached = lineOf("USR0030", "in", kT0) + "\n" + lineOf("USR0032", "out", kT0 + 1);
    const std::string late = lineOf("USR0030", "late", kT0 + 2);

    // The writer lock stops the attachment after it read the file.
    ASSERT_EQ(SMRWLWriteLockGet(piKQLGlobalsData->rwLock, 10000), SM_STATUS_SUCCESS);
    // arm() has already created the client, so loop() and client() merely read the pointer from
    // this second thread.
    std::thread timer([this] { KQAggregationTimer_Handler(loop(), gtimerID, client()); });
    // The attachment logs this on entry, when the file has been read. It then cannot get past the
    // writer lock held here, which gives a window of known extent for the late line.
    const bool reading = eventually([this] { return logContains("IKQLSetPreviousSequenceTLVInLastSequence: Enter"); });
    EXPECT_TRUE(reading) << debugLog();
    // This thread holds the writer lock, and the attachment waits for that lock with the store
    // lock in hand. Adding a line must therefore need neither of the attachment's locks, or the
    // two would block each other.
    const uint32_t added = add(userEvent("USR0030", "late", kT0 + 2));
    SMRWLWriteLockRelease(piKQLGlobalsData->rwLock);
    timer.join();
    // Checked after the lock is released and the thread joined: an ASSERT returns from the test at
    // once, and destroying a thread that is still joinable ends the process.
    ASSERT_TRUE(reading);
    ASSERT_EQ(added, 0u);

    EXPECT_EQ(previousOf(stored(seq)), withNul(attached));
    EXPECT_EQ(pending(), late) << "the late line stays, without a line feed before it";
    auto queued = takeRecords();
    ASSERT_EQ(queued.size(), 1u) << "the late line opens a new aggregate";
    EXPECT_EQ(messageIDOf(queued[0]), "USR0036");
    EXPECT_EQ(previousOf(queued[0]), withNul(late));
    EXPECT_EQ(gaggregateeventnumber, 0u) << "the attached aggregate is closed";

    // The next period attaches it to the new aggregate.
    const uint32_t next = store(queued[0]);
    // The late line was kept in the file, so it goes through a normal period of its own once its
    // aggregate is stored.
    EXPECT_EQ(KQAggregationTimer_Handler(loop(), gtimerID, client()), 1);
    EXPECT_EQ(previousOf(stored(next)), withNul(late));
    EXPECT_FALSE(fileExists(pendingPath()));
}

// A timeout of 0 or less set while a timer runs: the timer fires once more,
// attaches, and is not re-armed; it must not stay recorded as running, or
// every later login would wait in the file for a timer that never comes.
TEST_F(Aggregation, ATimerThatExpiresWithoutRearmingIsNoLongerRecorded)
{
    for (int32_t timeout : {0, -5}) {
        SCOPED_TRACE(timeout);
        ::unlink(pendingPath().c_str());
        // The second round must start like the first, without a timer, so that arm() has to start
        // a new one.
        gtimerID = -1;
        arm("1", 15);
        ASSERT_GE(gtimerID, 0);
        const uint32_t seq = openAggregate("in", kT0);
        ASSERT_EQ(CfgSetAttributeInt(KQL_AGGREGATION_TIMEOUT_KEY, timeout, 0, 0), CFG_STATUS_SUCCESS);
        notify(kTimeoutTopic);
        // Unlike a change to a positive value, this one neither attaches the lines nor replaces
        // the timer; the open aggregate is finished when the timer expires.
        ASSERT_GE(gtimerID, 0) << "the running timer is left to expire";

        EXPECT_EQ(KQAggregationTimer_Handler(loop(), gtimerID, client()), 1);
        EXPECT_EQ(previousOf(stored(seq)), withNul(lineOf("USR0030", "in", kT0)));
        EXPECT_EQ(gtimerID, -1) << "no timer runs any more";

        // Without a timer every login is its own aggregate again.
        ASSERT_EQ(add(userEvent("USR0030", "after", kT0 + 1)), 0u);
        EXPECT_FALSE(fileExists(pendingPath())) << "nothing piles up in the file";
        auto queued = takeRecords();
        ASSERT_EQ(queued.size(), 1u);
        // The login goes out complete in its own aggregate, as with a timeout of 0 from the
        // beginning.
        EXPECT_EQ(previousOf(queued[0]), withNul(lineOf("USR0030", "after", kT0 + 1)));
    }
}

// A line cut short by a full disk is not left half in the file: the file
// keeps its length, and the next line follows the last whole one.
TEST_F(Aggregation, AShortWriteLeavesThePendingFileAsItWas)
{
    arm("1", 15);
    openAggregate("first", kT0);
    const std::string before = pending();
    ASSERT_EQ(before, lineOf("USR0030", "first", kT0));

    SMFaultArm(SM_FAULT_SHORT_WRITE, 0, 1);
    // An EXPECT rather than an ASSERT, so that the fault is disarmed whatever the result.
    EXPECT_NE(add(userEvent("USR0030", "second", kT0 + 1)), 0u);
    SMFaultDisarm();
    EXPECT_EQ(pending(), before);

    ASSERT_EQ(add(userEvent("USR0032", "third", kT0 + 2)), 0u);
    // The second line is lost as a whole, and the third follows the first after a single line
    // feed. The aggregate is still open, so no new one is queued.
    EXPECT_EQ(pending(), before + "\n" + lineOf("USR0032", "third", kT0 + 2));
    EXPECT_TRUE(takeRecords().empty());
}
