// The duplicate filter: what counts as a repeat of the latest stored event,
// the switch, runs of repeats counted in the file and summarised by "LOG007"
// (before the next event, at the limit, at the load), the counter file's
// failures, and the queue bypass with its alert and syslog decisions.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>
#include <string>
#include <vector>

#include "dbus/kqlentrytree.h"
#include "engine/kqlduplicate.h"
#include "engine/kqlpipeline.h"
#include "store/kqlappend.h"
#include "store/kqlload.h"
#include "tests/support/pipeline_fixture.hpp"

namespace {

using kqltest::Event;
using kqltest::eventSeqNumber;
using kqltest::itemText;
using kqltest::itemValue;
using kqltest::messageIDOf;

// Tests the filter at two levels: directly, by storing a latest event and asking whether another
// repeats it, and through the pipeline, by processing events and looking at the store, the counter
// file and the bus signals. The counter file is the state that links the steps: its presence means
// a run is open, and its four bytes hold the number of repeats so far. Closing a run removes the
// file and normally stores a summary, which then becomes the latest event itself. The order of
// stored events therefore decides most results. kT is an ordinary time from which the window cases
// are measured.
constexpr int64_t kT = 1700000000;

class Duplicate : public kqltest::PipelineTest {
protected:
    std::string counterFile() const { return storePath("KQLogDupEventCounter"); }
    std::vector<uint8_t> counterBytes() const { return kqltest::readFile(counterFile()); }
    // Gives the expected file content through the same encoder as the records, so the comparison
    // covers all four bytes and also the length.
    std::vector<uint8_t> countOf(uint32_t n) const
    {
        std::vector<uint8_t> bytes(4);
        kql_put_u32(bytes.data(), n);
        return bytes;
    }
    // Stores an event as the latest one, straight into the store.
    static void storeLatest(Event &e) { ASSERT_EQ(AddKQLogEvent(e.get()), 0u); }
    // The item holds strings that each end in a zero byte, and an empty string or the end of the
    // value stops the walk. For "a\0bc\0" the position goes 0, 2, 5 and yields "a" and "bc". A
    // record without the item gives an empty list.
    static std::vector<std::string> argumentsOf(const std::vector<uint8_t> &record)
    {
        std::vector<std::string> args;
        auto value = itemValue(record, TLV_TAG_KQL_MessageArgs);
        if (!value)
            return args;
        for (size_t at = 0; at < value->size() && (*value)[at] != 0;) {
            std::string arg(reinterpret_cast<const char *>(value->data() + at));
            args.push_back(arg);
            at += arg.size() + 1;
        }
        return args;
    }
};

TEST_F(Duplicate, TheWindowIsADayAndOlderEventsLieInsideIt)
{
    struct Case {
        int64_t latest;
        int64_t incoming;
        uint32_t expected;
    };
    // The window has an upper end only: 86400 seconds later is still a repeat, 86401 is not, and
    // an older event is one however far back it lies. The extreme values catch a plain 64-bit
    // subtraction: kT minus INT64_MIN would wrap to a negative number and look like an older
    // event, though it lies far outside the window.
    const Case cases[] = {
        {kT, kT, 0},
        {kT, kT + 86400, 0},
        {kT, kT + 86401, KQL_STATUS_FAILURE},
        {kT, kT - 5000000, 0},
        {kT, INT64_MIN, 0},
        {INT64_MIN, kT, KQL_STATUS_FAILURE},
        {INT64_MAX, INT64_MIN, 0},
    };
    Event probe("TST001");
    EXPECT_EQ(CheckDuplicateKQLogEvent(probe.get()), KQL_STATUS_FAILURE) << "nothing stored yet";
    EXPECT_EQ(CheckDuplicateKQLogEvent(nullptr), KQL_STATUS_FAILURE);
    for (const auto &c : cases) {
        // Every pass stores one more event. Only the latest is compared, so earlier passes don't
        // affect the result.
        Event latest("TST001");
        latest.timestamp(c.latest);
        storeLatest(latest);
        Event incoming("TST001");
        incoming.timestamp(c.incoming);
        EXPECT_EQ(CheckDuplicateKQLogEvent(incoming.get()), c.expected)
            << c.latest << " then " << c.incoming;
    }
}

TEST_F(Duplicate, ItemsDecideWhatIsARepeat)
{
    struct Case {
        const char *name;
        // Plain function pointers are enough because none of the lambdas below captures anything.
        void (*latest)(Event &);
        void (*incoming)(Event &);
        uint32_t expected;
        const char *incomingID = "TST001";
    };
    auto none = [](Event &) {};
    auto fqdd = [](Event &e) { e.add(TLV_TAG_KQL_FQDD, "Disk.Bay.1"); };
    // The explicit length keeps the embedded zero bytes, which would otherwise end the string
    // after "a".
    auto args = [](Event &e) { e.add(TLV_TAG_KQL_MessageArgs, std::string("a\0bc\0", 5)); };
    auto raw = [](Event &e) { e.add(TLV_TAG_KQL_RawEventData, "\x01\x02\x03", false); };
    auto job = [](Event &e) { e.add(TLV_TAG_KQL_Jobid, "JID_1"); };
    // The comparison is one-sided: what the incoming event carries must match the latest, while
    // items only the latest has are ignored, and so is the message text. Category 6 and
    // configuration results rule out a repeat even when both sides agree. The last case raises
    // only the count in the header to 33, and the check answers with a status of its own instead
    // of the ordinary "no repeat".
    const Case cases[] = {
        {"no items on either side", none, none, 0},
        {"items only the latest carries", [](Event &e) { e.add(TLV_TAG_KQL_FQDD, "X").add(TLV_TAG_KQL_Jobid, "J"); }, none, 0},
        {"another message text", [](Event &e) { e.add(TLV_TAG_KQL_Message, "one"); },
         [](Event &e) { e.add(TLV_TAG_KQL_Message, "two"); }, 0},
        {"another message ID", none, none, KQL_STATUS_FAILURE, "TST002"},
        {"work notes", none, [](Event &e) { KQLRecSetCategory(e.get(), 6); }, KQL_STATUS_FAILURE},
        {"configuration results", [](Event &e) { e.add(TLV_TAG_KQL_ConfigResults, "<r/>"); },
         [](Event &e) { e.add(TLV_TAG_KQL_ConfigResults, "<r/>"); }, KQL_STATUS_FAILURE},
        {"same FQDD", fqdd, fqdd, 0},
        {"FQDD missing in the latest", none, fqdd, KQL_STATUS_FAILURE},
        {"another FQDD", fqdd, [](Event &e) { e.add(TLV_TAG_KQL_FQDD, "Disk.Bay.2"); }, KQL_STATUS_FAILURE},
        {"same arguments", args, args, 0},
        {"arguments missing in the latest", none, args, KQL_STATUS_FAILURE},
        {"another argument", args, [](Event &e) { e.add(TLV_TAG_KQL_MessageArgs, std::string("a\0bd\0", 5)); },
         KQL_STATUS_FAILURE},
        {"one argument more", args,
         [](Event &e) { e.add(TLV_TAG_KQL_MessageArgs, std::string("a\0bc\0d\0", 7)); }, KQL_STATUS_FAILURE},
        {"same raw data", raw, raw, 0},
        {"other raw data", raw, [](Event &e) { e.add(TLV_TAG_KQL_RawEventData, "\x01\x02\x04", false); },
         KQL_STATUS_FAILURE},
        {"same job ID", job, job, 0},
        {"job ID missing in the latest", none, job, KQL_STATUS_FAILURE},
        {"another job ID", job, [](Event &e) { e.add(TLV_TAG_KQL_Jobid, "JID_2"); }, KQL_STATUS_FAILURE},
        {"more than 32 items", none, [](Event &e) { KQLRecSetTlvCount(e.get(), 33); }, KQL_STATUS_TOO_MANY_TLVS},
    };
    for (const auto &c : cases) {
        Event latest("TST001", "");
        c.latest(latest);
        storeLatest(latest);
        Event incoming(c.incomingID, "");
        c.incoming(incoming);
        EXPECT_EQ(CheckDuplicateKQLogEvent(incoming.get()), c.expected) << c.name;
    }
}

TEST_F(Duplicate, OnlyTheSwitchValueOneLetsRepeatsThrough)
{
    struct Case {
        const char *value;
        uint8_t enabled;
    };
    // The value must be exactly "1": a longer string that begins with it, such as "11" or "1 ",
    // leaves the filter on.
    const Case cases[] = {{"1", 1}, {"0", 0}, {"", 0}, {"11", 0}, {"1 ", 0}, {"yes", 0}};
    // The result reads the other way round from the filter: 1 means repeats are stored, 0 means
    // they are filtered.
    EXPECT_EQ(IsDuplicateEventEnabled(), 0u) << "a switch that cannot be read turns the filter on";
    for (const auto &c : cases) {
        setDuplicateSwitch(c.value);
        EXPECT_EQ(IsDuplicateEventEnabled(), c.enabled) << '"' << c.value << '"';
    }
    // The loop ended with "yes", which filters repeats, so the switch has to be set again.
    setDuplicateSwitch("1");
    for (int i = 0; i < 3; i++) {
        Event e("TST001", "", 66, 4, 3, "", {"same"});
        ASSERT_EQ(ProcessKQLogEvent(e.get()), 0u);
    }
    EXPECT_EQ(storedIDs(), (std::vector<std::string>{"TST001", "TST001", "TST001"}));
    EXPECT_FALSE(kqltest::fileExists(counterFile()));
}

TEST_F(Duplicate, ARunOfRepeatsIsCountedAndSummarisedBeforeTheNextEvent)
{
    // The bus starts before the first event, so that the signal for it is seen too.
    startBus();
    auto repeat = [] { return Event("TST001", "", 66, 4, 3, "System.Embedded.1", {"fan"}); };
    Event first = repeat();
    ASSERT_EQ(ProcessKQLogEvent(first.get()), 0u);
    EXPECT_FALSE(kqltest::fileExists(counterFile()));
    Event second = repeat();
    // The first repeat opens the run with a count of 1. The original event is not counted, so
    // three equal events give 2.
    ASSERT_EQ(ProcessKQLogEvent(second.get()), 0u);
    EXPECT_EQ(counterBytes(), countOf(1));
    Event third = repeat();
    ASSERT_EQ(ProcessKQLogEvent(third.get()), 0u);
    EXPECT_EQ(counterBytes(), countOf(2));
    EXPECT_EQ(storedIDs(), std::vector<std::string>{"TST001"});

    // A different event closes the run first and is stored afterwards, which puts the summary
    // between the two.
    Event other("PSU0001", "", 66, 4, 3, "", {"PSU1"});
    ASSERT_EQ(ProcessKQLogEvent(other.get()), 0u);
    EXPECT_FALSE(kqltest::fileExists(counterFile()));
    auto records = storedRecords();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(messageIDOf(records[1]), "LOG007");
    EXPECT_EQ(argumentsOf(records[1]), std::vector<std::string>{"2"});
    EXPECT_EQ(itemText(records[1], TLV_TAG_KQL_Message), "The previous log entry was repeated 2 times.");
    EXPECT_EQ(KQLRecAgentID(records[1].data()), 66u);
    EXPECT_EQ(KQLRecCategory(records[1].data()), 4u);
    EXPECT_EQ(KQLRecSeverity(records[1].data()), 3u);
    EXPECT_FALSE(eventSeqNumber(records[1])) << "the bypass gives no EventSeqNumber";
    EXPECT_EQ(messageIDOf(records[2]), "PSU0001");
    // The original took number 1, and neither the two repeats nor the summary took one, so this
    // event gets 2.
    EXPECT_EQ(eventSeqNumber(records[2]), 2u) << "the repeats used no numbers";

    auto added = waitSignals("KQLEntryEventAdded", 2);
    // Signals are compared in order: an announced summary would stand at index 1, where PSU0001 is
    // expected.
    ASSERT_EQ(added.size(), 2u) << "the summary is not announced";
    EXPECT_EQ(added[0].messageID, "TST001");
    EXPECT_EQ(added[1].messageID, "PSU0001");
    // This is the record's sequence number in the store, which the summary does use: TST001 is 1,
    // LOG007 is 2 and PSU0001 is 3.
    EXPECT_EQ(added[1].seqNumber, 3u);
}

TEST_F(Duplicate, LoginAggregatesDebugAndReParseEventsAreNeverRepeats)
{
    struct Case {
        const char *id;
        uint16_t agent;
    };
    // Debug and re-parse events from agents whose events are stored.
    const Case cases[] = {{"USR0036", 65}, {"DBG001", 60}, {"PRH001", 77}};
    size_t expected = 0;
    for (const auto &c : cases) {
        // Both events of a pair are identical and the switch is not set, so the second would be
        // filtered if its ID were not exempt.
        for (int i = 0; i < 2; i++) {
            Event e(c.id, "", c.agent, 4, 3, "", {"Tamrel.Embedded.1"});
            ASSERT_EQ(ProcessKQLogEvent(e.get()), 0u) << c.id;
        }
        expected += 2;
        EXPECT_EQ(storedRecords().size(), expected) << c.id;
    }
    EXPECT_FALSE(kqltest::fileExists(counterFile()));
}

TEST_F(Duplicate, TheThousandthRepeatIsSummarisedAtOnce)
{
    // One stored event and 1000 repeats. The last repeat closes the run by itself, with no
    // different event needed.
    for (int i = 0; i < 1001; i++) {
        Event e("TST001", "", 66, 4, 3, "", {"storm"});
        ASSERT_EQ(ProcessKQLogEvent(e.get()), 0u);
    }
    EXPECT_FALSE(kqltest::fileExists(counterFile()));
    auto records = storedRecords();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(messageIDOf(records[1]), "LOG007");
    EXPECT_EQ(argumentsOf(records[1]), std::vector<std::string>{"1000"});

    // The summary is now the latest event: the next repeat is stored.
    Event next("TST001", "", 66, 4, 3, "", {"storm"});
    ASSERT_EQ(ProcessKQLogEvent(next.get()), 0u);
    EXPECT_EQ(storedIDs(), (std::vector<std::string>{"TST001", "LOG007", "TST001"}));
}

TEST_F(Duplicate, TheLoadSummarisesARunLeftOpenByARestart)
{
    writeStore("event.log", kqltest::eventLogOf({kqltest::eventRecord(1, "TST001", "before")}));
    writeStore("comments.log", {});
    // A counter file beside a stored event is what a stop in the middle of a run leaves behind.
    writeStore("KQLogDupEventCounter", countOf(7));
    ASSERT_EQ(IKQLLoad(), 0u);
    EXPECT_FALSE(kqltest::fileExists(counterFile()));
    // The load itself appends the summary, so the log ends at 2 although only one event was in the
    // file.
    EXPECT_EQ(IKQLGetEndSeqNum(), 2u);
    std::vector<uint8_t> entry(KQL_EVENT_BUF_SIZE);
    ASSERT_EQ(getKQLEntry(2, reinterpret_cast<KQLogEventHeader *>(entry.data()), KQL_EVENT_BUF_SIZE), 0u);
    EXPECT_EQ(messageIDOf(entry), "LOG007");
    EXPECT_EQ(argumentsOf(entry), std::vector<std::string>{"7"});
    EXPECT_EQ(storedIDs(), (std::vector<std::string>{"TST001", "LOG007"}));
}

TEST_F(Duplicate, TheCounterFileCountsAndItsFailuresCloseOrKeepTheRun)
{
    EXPECT_EQ(CheckKQLDuplicateEventCounterFile(), 0u);
    // 99 matches no count expected below, so a call that left the variable untouched would show.
    uint32_t count = 99;
    EXPECT_EQ(IncrementKQLDuplicateEventCounter(&count), KQL_STATUS_FAILURE) << "no run open";
    EXPECT_EQ(ReadAndCleanKQLDuplicateEventCounter(&count), KQL_STATUS_FAILURE);
    // Creating the file already counts the first repeat, which is why the first increment returns
    // 2.
    ASSERT_EQ(CreateKQLDuplicateEventCounter(), 0u);
    EXPECT_EQ(CheckKQLDuplicateEventCounterFile(), 1u);
    EXPECT_EQ(counterBytes(), countOf(1));
    ASSERT_EQ(IncrementKQLDuplicateEventCounter(&count), 0u);
    EXPECT_EQ(count, 2u);
    ASSERT_EQ(IncrementKQLDuplicateEventCounter(&count), 0u);
    EXPECT_EQ(count, 3u);
    // Reading hands out the final count and removes the file in one step, so a run cannot be
    // summarised twice.
    ASSERT_EQ(ReadAndCleanKQLDuplicateEventCounter(&count), 0u);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(CheckKQLDuplicateEventCounterFile(), 0u);

    // A file cut short by a power loss can never be read: it is removed and
    // the run closes without a summary.
    Event latest("TST001");
    storeLatest(latest);
    // Two bytes where four are needed: the file opens but yields no count.
    writeStore("KQLogDupEventCounter", {1, 0});
    LogDuplicateEvent();
    EXPECT_FALSE(kqltest::fileExists(counterFile()));
    EXPECT_EQ(storedIDs(), std::vector<std::string>{"TST001"});

    // One that cannot be read at all stays, and the run stays open.
    ASSERT_EQ(::mkdir(counterFile().c_str(), 0755), 0);
    LogDuplicateEvent();
    EXPECT_TRUE(kqltest::fileExists(counterFile()));
    EXPECT_EQ(storedIDs(), std::vector<std::string>{"TST001"});
    ::rmdir(counterFile().c_str());
}

TEST_F(Duplicate, TheBypassStoresAtOnceAndSyslogFollowsTheLatestEvent)
{
    std::vector<std::string> lines;
    // The writer is a plain function pointer, so the lambda captures nothing and receives the
    // vector through the context pointer.
    KQLSetSyslogWriter([](int, const char *line, void *context) {
        static_cast<std::vector<std::string> *>(context)->push_back(line);
    }, &lines);
    loadFilterCache({{"TST001", 0xFFFF}, {"SRV001", 0xFFFF}, {"LOG008", 0x0100}});
    // The key joins the letters of the ID with category and severity, so this filter applies to
    // TST001 sent with 4 and 3. LOG008 and the ZZZ events get no such entry.
    setEventFilter("TST_4_3", "0x0101");
    setEventFilter("SRV_4_3", "0x0000");
    startBus();

    EXPECT_EQ(GetEventFilterOfLatestEventInCache(), 0u) << "nothing stored";
    // An agent ID of 0 is turned down with a status of its own, before anything is stored.
    EXPECT_EQ(KQLOGSubmitEventByPassQueue(0, 4, 3, "ZZZ0001", "x", nullptr, nullptr), 4297u);

    // The latest event's filter asks for syslog.
    Event syslogged("TST001", "", 66, 4, 3, "", {"latest"});
    ASSERT_EQ(ProcessKQLogEvent(syslogged.get()), 0u);
    EXPECT_EQ(GetEventFilterOfLatestEventInCache(), 0x0101u);
    // Drops what the pipeline may have written for TST001, so that only lines from the bypass are
    // counted below.
    lines.clear();

    // An event filter that yields nothing: neither stored nor syslogged,
    // although the latest event asks for syslog.
    EXPECT_EQ(KQLOGSubmitEventByPassQueue(66, 4, 3, "SRV001", "x", nullptr, nullptr), 0u);
    // No event filter, and the cache does not permit storing.
    EXPECT_EQ(KQLOGSubmitEventByPassQueue(66, 4, 3, "LOG008", "x", nullptr, nullptr), 0u);
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(storedIDs(), std::vector<std::string>{"TST001"});

    // Without a filter-cache item: stored; the syslog line follows the latest event.
    EXPECT_EQ(KQLOGSubmitEventByPassQueue(66, 2, 2, "ZZZ0001", "Disk gone", "Disk.Bay.0", nullptr), 0u);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("MessageID: ZZZ0001"), std::string::npos) << lines[0];
    EXPECT_EQ(GetEventFilterOfLatestEventInCache(), 0u) << "the bypassed event is the latest now";
    EXPECT_EQ(KQLOGSubmitEventByPassQueue(66, 2, 2, "ZZZ0002", "Disk gone", nullptr, nullptr), 0u);
    EXPECT_EQ(lines.size(), 1u);
    // The context points to a local vector, so the writer must not stay registered once this
    // function returns.
    KQLSetSyslogWriter(nullptr, nullptr);

    auto records = storedRecords();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(messageIDOf(records[1]), "ZZZ0001");
    // Bypassed events take the next sequence number of the store, though they carry no
    // EventSeqNumber item.
    EXPECT_EQ(KQLRecSeqNumber(records[1].data()), 2u);
    EXPECT_EQ(itemText(records[1], TLV_TAG_KQL_FQDD), "Disk.Bay.0");
    EXPECT_FALSE(eventSeqNumber(records[1]));

    // A pipeline event after the bypass: the only other signal.
    Event sentinel("PSU0001", "", 66, 4, 3, "", {"PSU2"});
    ASSERT_EQ(ProcessKQLogEvent(sentinel.get()), 0u);
    auto added = waitSignals("KQLEntryEventAdded", 2);
    // Had either bypassed event been announced, its signal would have come before the one for
    // PSU0001 and taken index 1.
    ASSERT_EQ(added.size(), 2u);
    EXPECT_EQ(added[0].messageID, "TST001");
    EXPECT_EQ(added[1].messageID, "PSU0001");
}

}  // namespace
