// The per-event pipeline with the test thread as the worker: checks and
// refusals, suppression, feature-usage, debug and re-parse routing,
// enrichment from the shipped registry, the sequence counter, storage and the
// signal on a private bus, test events and their alert bits, aggregation of
// logins, remote-support rows, and records that lie about their contents.
#include <gtest/gtest.h>

#include "side/kqleventdb.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "dbus/kqlentryinterface.hpp"
#include "dbus/kqlentrytree.h"
#include "engine/ikqlglobals.h"
#include "engine/kqleventseq.h"
#include "engine/kqlpipeline.h"
#include "platform/cfgstore.h"
#include "platform/smfault.h"
#include "store/kqlappend.h"
#include "tests/support/pipeline_fixture.hpp"

namespace {

using kqltest::Event;
using kqltest::eventSeqNumber;
using kqltest::itemText;
using kqltest::messageIDOf;
using kqltest::writeText;

using Pipeline = kqltest::PipelineTest;

TEST_F(Pipeline, StoresTheEnrichedEventNumberedAndAnnouncesItOnce)
{
    // A D-Bus signal reaches those listening when it is sent, so the bus has to be up before the
    // first event is processed.
    startBus();
    // After the agent come category 4 and severity 3. The registry has category 1 and severity 2
    // for FAN0001, and the stored record must carry those, along with the registry's wording in
    // place of the text given here.
    Event fan("FAN0001", "text the registry replaces", 66, 4, 3, "Fan.Embedded.2",
              {"FAN2", "1200", "3000"});
    fan.add(TLV_TAG_KQL_Jobid, "JID_001");
    ASSERT_EQ(ProcessKQLogEvent(fan.get()), 0u);

    auto records = storedRecords();
    ASSERT_EQ(records.size(), 1u);
    const auto &r = records[0];
    // Two numbers are in play: this one is the record's place in the log and starts again when the
    // log is cleared, while the EventSeqNumber item comes from a counter that goes on. Both are 1
    // here because the log and the counter are new.
    EXPECT_EQ(KQLRecSeqNumber(r.data()), 1u);
    EXPECT_EQ(KQLRecSeverity(r.data()), 2u) << "severity and category come from the registry";
    EXPECT_EQ(KQLRecCategory(r.data()), 1u);
    EXPECT_EQ(KQLRecAgentID(r.data()), 66u);
    EXPECT_EQ(KQLRecTimestamp(r.data()), KQLRecTimestamp(fan.get()));
    EXPECT_EQ(itemText(r, TLV_TAG_KQL_Message),
              "Fan FAN2 is running at 1200 RPM, below its 3000 RPM threshold.");
    // Message first, the other items in their incoming order, the number last.
    EXPECT_EQ(kqltest::itemTags(r), (std::vector<uint16_t>{TLV_TAG_KQL_Message, TLV_TAG_KQL_MessageArgs,
                                                TLV_TAG_KQL_FQDD, TLV_TAG_KQL_Jobid,
                                                TLV_TAG_KQL_EventSeqNumber}));
    EXPECT_EQ(eventSeqNumber(r), 1u);
    // The global holds the next number to give, not the last one given: after one event it is 2.
    EXPECT_EQ(geventseqnumber, 2u);
    EXPECT_GT(counterAttribute(), 1) << "within a pass the attribute lies above every number given";
    KQLSaveEventSeqNumber();
    EXPECT_EQ(counterAttribute(), 2) << "at the end of the pass it holds the next number";

    // Reads the record back by its log number, into a buffer large enough for the largest event.
    std::vector<uint8_t> entry(KQL_EVENT_BUF_SIZE);
    ASSERT_EQ(getKQLEntry(1, reinterpret_cast<KQLogEventHeader *>(entry.data()), KQL_EVENT_BUF_SIZE), 0u);
    EXPECT_EQ(eventSeqNumber(entry), 1u);

    // A second event, so that a stray second signal of the first would show.
    // Its argument needs escaping: the stored message holds it escaped once.
    Event psu("PSU0001", "", 66, 4, 3, "", {"PSU <1> & 2"});
    ASSERT_EQ(ProcessKQLogEvent(psu.get()), 0u);
    records = storedRecords();
    ASSERT_EQ(records.size(), 2u);
    // Were the argument escaped twice, the text would hold "&amp;lt;1" and this search would fail.
    EXPECT_NE(itemText(records[1], TLV_TAG_KQL_Message).find("PSU &lt;1&gt; &amp; 2"), std::string::npos)
        << itemText(records[1], TLV_TAG_KQL_Message);
    auto added = waitSignals("KQLEntryEventAdded", 2);
    ASSERT_EQ(added.size(), 2u);
    EXPECT_EQ(added[0].size, 36u);
    EXPECT_EQ(added[0].seqNumber, 1u);
    EXPECT_EQ(added[0].messageID, "FAN0001");
    EXPECT_EQ(added[0].filterActions, 0u) << "no filter-cache item: logged, no action due";
    EXPECT_EQ(added[0].eventID, 0u);
    // In the signal the number is decimal text, whereas the stored record holds it as a 4-byte
    // value.
    EXPECT_EQ(std::get<std::string>(added[0].items.at("EventSeqNumber")), "1");
    EXPECT_EQ(added[1].seqNumber, 2u);
    EXPECT_EQ(added[1].messageID, "PSU0001");
}

// One refusal: a valid event is built from the ID and message, shape then spoils one thing in it,
// and status is what the pipeline must answer. Cases that need an unknown ID or an empty message
// override the two defaults.
struct Refusal {
    const char *name;
    void (*shape)(Event &);
    uint32_t status;
    const char *messageID = "TST001";
    const char *message = "hello";
};

TEST_F(Pipeline, RefusedEventsTakeNoNumberAndLeaveNoTrace)
{
    // The limits sit just outside what other tests here accept: agent 77 passes and 78 does not,
    // severity ends at 3 and category at 6. A severity or category of 0 is refused for ZZZ0001
    // because no registry entry can supply it, and likewise a missing message when neither the
    // event nor the registry has wording.
    const Refusal cases[] = {
        {"size 0", [](Event &e) { KQLRecSetSize(e.get(), 0); }, 271},
        {"smaller than its header", [](Event &e) { KQLRecSetSize(e.get(), 20); }, 271},
        {"agent 0", [](Event &e) { KQLRecSetAgentID(e.get(), 0); }, 4297},
        {"agent 78", [](Event &e) { KQLRecSetAgentID(e.get(), 78); }, 4297},
        {"severity 4", [](Event &e) { KQLRecSetSeverity(e.get(), 4); }, 11282},
        {"category 7", [](Event &e) { KQLRecSetCategory(e.get(), 7); }, 11281},
        {"9-character ID", [](Event &e) { KQLRecSetMessageID(e.get(), "ABCD12345", 11); }, 11283},
        {"ID field without its NUL",
         [](Event &e) { std::memset(e.buffer.data() + KQL_HDR_OFF_MESSAGEID, 'A', 12); }, 11283},
        {"leading digit", [](Event &e) { KQLRecSetMessageID(e.get(), "1RAC", 11); }, 11284},
        {"five letters", [](Event &e) { KQLRecSetMessageID(e.get(), "ABCDE1", 11); }, 11284},
        {"33 items", [](Event &e) { KQLRecSetTlvCount(e.get(), 33); }, 11291},
        {"unknown ID with severity 0", [](Event &e) { KQLRecSetSeverity(e.get(), 0); }, 12902,
         "ZZZ0001"},
        {"unknown ID with category 0", [](Event &e) { KQLRecSetCategory(e.get(), 0); }, 12902,
         "ZZZ0001"},
        {"unknown ID without a message", [](Event &) {}, 12902, "ZZZ0001", ""},
        {"registry without wording, event without a message", [](Event &) {}, 12902, "CFG0001", ""},
    };
    EXPECT_EQ(ProcessKQLogEvent(nullptr), 271u);
    for (const auto &c : cases) {
        // A new event for each case, so that the damage of one does not reach the next.
        Event e(c.messageID, c.message);
        c.shape(e);
        EXPECT_EQ(ProcessKQLogEvent(e.get()), c.status) << c.name;
    }
    // All the refusals come before numbering and storage: the log is empty and the next number is
    // still 1.
    EXPECT_TRUE(storedRecords().empty());
    EXPECT_EQ(geventseqnumber, 1u);
}

TEST_F(Pipeline, AnIDTheRegistryLacksIsStoredAsSubmitted)
{
    Event e("ZZZ0001", "Disk 3 & 4 are gone", 12, 2, 1, "Disk.Bay.3");
    e.add(TLV_TAG_KQL_RawEventData, "\x01\x02\x03", false);
    ASSERT_EQ(ProcessKQLogEvent(e.get()), 0u);

    // The same bytes, numbered by the store and with the EventSeqNumber item.
    Event expected = e;
    // The expected record is rebuilt by hand from the submitted one: log number 1 in the header
    // and the counter's 1 as the last item, its four bytes in little-endian order.
    KQLRecSetSeqNumber(expected.get(), 1);
    uint8_t one[4] = {1, 0, 0, 0};
    ASSERT_EQ(KQLOGSUPTAddEventTLV(expected.get(), KQL_EVENT_BUF_SIZE, TLV_TAG_KQL_EventSeqNumber, 4, one), 0u);
    auto records = storedRecords();
    ASSERT_EQ(records.size(), 1u);
    // Comparing all bytes shows that category, severity, message and raw data passed through
    // unchanged.
    EXPECT_EQ(records[0], expected.bytes());

    // A registry entry without wording keeps the event's own message.
    Event own("CFG0001", "BIOS setting changed", 66, 1, 1);
    ASSERT_EQ(ProcessKQLogEvent(own.get()), 0u);
    records = storedRecords();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(itemText(records[1], TLV_TAG_KQL_Message), "BIOS setting changed");
    // The registry is applied field by field: CFG0001 was submitted with category 1 and severity 1
    // and is stored with 5 and 3 from its entry, while the message stays the event's own.
    EXPECT_EQ(KQLRecCategory(records[1].data()), 5u);
    EXPECT_EQ(KQLRecSeverity(records[1].data()), 3u);
}

TEST_F(Pipeline, SuppressedIDsAreDroppedWithoutNumberOrSignal)
{
    writeText(resolve(KQL_SUPPRESSION_FILE),
              "<IDAttributes><EventList><MessageGroup>"
              "<ConfigItem><ID>PSU0001</ID></ConfigItem>"
              "<ConfigItem><ID>TST001</ID></ConfigItem>"
              "</MessageGroup></EventList></IDAttributes>");
    // The list is built when this is called, so the file has to be written first.
    ASSERT_EQ(CreateEventSuppressionList(), 0u);
    startBus();
    Event suppressed("TST001");
    // The producer gets 0 for a suppressed event, the same as for a stored one.
    ASSERT_EQ(ProcessKQLogEvent(suppressed.get()), 0u);
    Event kept("FAN0001", "", 66, 4, 3, "", {"FAN1", "1", "2"});
    ASSERT_EQ(ProcessKQLogEvent(kept.get()), 0u);

    EXPECT_EQ(storedIDs(), std::vector<std::string>{"FAN0001"});
    EXPECT_EQ(eventSeqNumber(storedRecords().at(0)), 1u) << "the suppressed event used no number";
    auto added = waitSignals("KQLEntryEventAdded", 1);
    // The suppressed event was processed first, so a signal for it would have arrived first and
    // shown up as added[0].
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0].messageID, "FAN0001");
}

TEST_F(Pipeline, TheSuppressionListKeepsTheFirstThirtyIDsSorted)
{
    std::string xml = "<IDAttributes><EventList><MessageGroup>";
    std::vector<std::string> ids;
    // 7 and 40 have no common factor, so i * 7 % 40 gives each number from 0 to 39 once, in mixed
    // order: SUP0033, SUP0026, SUP0019 and so on down to SUP0000.
    for (int i = 39; i >= 0; i--) {
        char id[16];
        std::snprintf(id, sizeof id, "SUP%04d", i * 7 % 40);
        ids.push_back(id);
        xml += std::string("<ConfigItem><ID>") + id + "</ID></ConfigItem>";
    }
    xml += "<ConfigItem><ID>LONGERTHANELEVEN</ID></ConfigItem>";
    xml += "</MessageGroup></EventList></IDAttributes>";
    writeText(resolve(KQL_SUPPRESSION_FILE), xml);
    ASSERT_EQ(CreateEventSuppressionList(), 0u);

    // The cut to 30 comes before the sorting. SUP0000 is last in the file and is therefore
    // dropped, although it would come first in a sorted list.
    std::vector<std::string> expected(ids.begin(), ids.begin() + 30);
    std::sort(expected.begin(), expected.end());
    ASSERT_EQ(gSupressableMessageIDCount, 30u);
    std::vector<std::string> table;
    for (uint32_t i = 0; i < gSupressableMessageIDCount; i++) {
        table.emplace_back(pgSupressableMessageIDs[i]);
        // Rows are 12 bytes wide, and the last byte must be NUL however long the ID was.
        EXPECT_EQ(pgSupressableMessageIDs[i][11], '\0');
    }
    EXPECT_EQ(table, expected);

    // An ID of eleven characters at most; an unreadable file leaves the list empty.
    writeText(resolve(KQL_SUPPRESSION_FILE),
              "<IDAttributes><EventList><MessageGroup><ConfigItem><ID>LONGERTHANELEVEN</ID>"
              "</ConfigItem></MessageGroup></EventList></IDAttributes>");
    // The 16 characters are cut to 11, so the entry is kept as "LONGERTHANE" rather than skipped.
    ASSERT_EQ(CreateEventSuppressionList(), 0u);
    ASSERT_EQ(gSupressableMessageIDCount, 1u);
    EXPECT_STREQ(pgSupressableMessageIDs[0], "LONGERTHANE");
    writeText(resolve(KQL_SUPPRESSION_FILE), "<IDAttributes><EventList>");
    // Broken XML also returns 0, so the status does not reveal it. The entry loaded before is
    // gone: the count is 0 and the table pointer null, so a reader must look at the count first.
    EXPECT_EQ(CreateEventSuppressionList(), 0u);
    EXPECT_EQ(gSupressableMessageIDCount, 0u);
    EXPECT_EQ(pgSupressableMessageIDs, nullptr);
}

TEST_F(Pipeline, FeatureUsageEventsInAnyCaseAreOnlyTracked)
{
    // Even a filter that asks for everything does not make them stored.
    loadFilterCache({{"MUT001", 0xFFFF}, {"mut001", 0xFFFF}});
    setEventFilter("MUT_4_3", "0xFFFF");
    // The family is told by the first three letters in any case; what follows does not matter, so
    // "MUTA1" with its fourth letter belongs to it too.
    for (const char *id : {"MUT001", "mut001", "MuT0002", "MUTA1"}) {
        Event e(id);
        EXPECT_EQ(ProcessKQLogEvent(e.get()), 0u) << id;
    }
    EXPECT_TRUE(storedRecords().empty());
    EXPECT_EQ(geventseqnumber, 1u);
    kqltest::Bytes tracked = kqltest::readFile(resolve("/tmp/mut/MUT.DAT"));
    // One line per event in the order of processing, with the ID spelled as it was submitted.
    EXPECT_EQ(std::string(tracked.begin(), tracked.end()), "MUT001|\nmut001|\nMuT0002|\nMUTA1|\n");
}

TEST_F(Pipeline, DebugEventsGoToTheDebugLogUnlessFromTheTestAgent)
{
    // The same debug event is sent twice, first from agent 66 and then from agent 60, the test
    // agent. The sender alone decides between the debug log and the event log.
    Event debug("DBG001", "", 66, 4, 3, "", {"fan control", "duty 40%"});
    ASSERT_EQ(ProcessKQLogEvent(debug.get()), 0u);
    EXPECT_TRUE(storedRecords().empty());
    EXPECT_EQ(geventseqnumber, 1u);
    const kqltest::Bytes debugFile = kqltest::readFile(resolve("/mmc1/mas024/debuglog-1.json"));
    const std::string debugText(debugFile.begin(), debugFile.end());
    EXPECT_NE(debugText.find("\"DBG001\""), std::string::npos) << "written to the debug-log file";

    Event test("DBG001", "", 60, 4, 3, "", {"fan control", "duty 40%"});
    ASSERT_EQ(ProcessKQLogEvent(test.get()), 0u);
    auto records = storedRecords();
    ASSERT_EQ(records.size(), 1u);
    // Agent 60 is replaced by 66 in the stored record, so the log does not show that this was a
    // test.
    EXPECT_EQ(KQLRecAgentID(records[0].data()), 66u);
    EXPECT_EQ(itemText(records[0], TLV_TAG_KQL_Message), "Diagnostic trace of fan control: duty 40%");
    // Number 1, because the event that went to the debug log took none.
    EXPECT_EQ(eventSeqNumber(records[0]), 1u);
    EXPECT_EQ(kqltest::readFile(resolve("/mmc1/mas024/debuglog-1.json")), debugFile) << "the test event is not";
}

TEST_F(Pipeline, ReParseEventsArePostedForPreHandlingExceptFromAgent77)
{
    startBus();
    Event reparse("PRH001", "", 12, 4, 3, "", {"PCIe slot 3"});
    // Kept to show afterwards that the caller's record did not grow while the pipeline worked on
    // it.
    const uint16_t sizeBefore = KQLRecSize(reparse.get());
    ASSERT_EQ(ProcessKQLogEvent(reparse.get()), 0u);
    auto posted = waitSignals("KQLEventPreHandling", 1);
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].messageID, "PRH001");
    EXPECT_EQ(posted[0].agentID, 12u);
    // The event has not been stored, so it has no log number, and neither filter actions nor an
    // event ID have been worked out for it.
    EXPECT_EQ(posted[0].seqNumber, 0u);
    EXPECT_EQ(posted[0].filterActions, 0u);
    EXPECT_EQ(posted[0].eventID, 0u);
    EXPECT_EQ(std::get<std::vector<std::string>>(posted[0].items.at("MessageArgs")),
              std::vector<std::string>{"PCIe slot 3"});
    EXPECT_EQ(posted[0].items.count("Message"), 0u) << "the incoming record is posted, not the enriched";
    EXPECT_EQ(KQLRecSize(reparse.get()), sizeBefore) << "items are appended to a copy";
    EXPECT_TRUE(storedRecords().empty());
    EXPECT_EQ(geventseqnumber, 1u);

    // Agent 77 is exempt: its event is enriched, numbered and stored like an ordinary one, under
    // agent 64. Without the exemption it would be posted for pre-handling again instead of
    // reaching the log.
    Event fromAgent77("PRH001", "", 77, 4, 3, "", {"PCIe slot 3"});
    ASSERT_EQ(ProcessKQLogEvent(fromAgent77.get()), 0u);
    auto records = storedRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(KQLRecAgentID(records[0].data()), 64u);
    EXPECT_EQ(itemText(records[0], TLV_TAG_KQL_Message), "Diagnostic data of PCIe slot 3 is to be re-parsed.");
    auto added = waitSignals("KQLEntryEventAdded", 1);
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0].agentID, 64u);
    // Still the one signal from before. It is counted after the second event's own signal has
    // arrived, so the check does not run too early.
    EXPECT_EQ(signals("KQLEventPreHandling").size(), 1u);
}

TEST_F(Pipeline, TestEventsAreStoredAsAgent66WithoutThePefBits)
{
    // The filter forwards (0x0002) with PEF-controlled bits and event ID 77.
    loadFilterCache({{"TST001", 0xFFFF}});
    // The filter key joins the letters of the ID, the category and the severity, so TST_4_3
    // matches an event TST001 with category 4 and severity 3.
    setEventFilter("TST_4_3", "0x40E7", "77");
    startBus();
    Event ordinary("TST001", "", 66, 4, 3, "", {"ordinary"});
    ASSERT_EQ(ProcessKQLogEvent(ordinary.get()), 0u);
    Event test("TST001", "", 60, 4, 3, "", {"test"});
    ASSERT_EQ(ProcessKQLogEvent(test.get()), 0u);

    auto records = storedRecords();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(KQLRecAgentID(records[1].data()), 66u);
    EXPECT_EQ(eventSeqNumber(records[1]), 2u);
    auto added = waitSignals("KQLEntryEventAdded", 2);
    ASSERT_EQ(added.size(), 2u);
    EXPECT_EQ(added[0].filterActions, 0x40E7u);
    EXPECT_EQ(added[0].eventID, 77u);
    // 0x40E7 without 0x40E4 leaves 0x0003, that is forwarding (0x0002) and logging (0x0001). A
    // test event is thus still stored and forwarded, and it keeps its event ID.
    EXPECT_EQ(added[1].filterActions, 0x0003u) << "0x40E4 cleared";
    EXPECT_EQ(added[1].eventID, 77u);
    EXPECT_EQ(added[1].agentID, 66u);
}

TEST_F(Pipeline, AnEventWhoseFilterClearsLogIsNumberedAndForwardedButNotStored)
{
    loadFilterCache({{"PSU0001", 0xFFFF}});
    // 0x0002 asks for forwarding and lacks the log bit 0x0001.
    setEventFilter("PSU_1_1", "0x0002", "5");
    startBus();
    Event psu("PSU0001", "", 66, 1, 1, "", {"PSU1"});
    ASSERT_EQ(ProcessKQLogEvent(psu.get()), 0u);
    auto added = waitSignals("KQLEntryEventAdded", 1);
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0].filterActions, 0x0002u);
    EXPECT_EQ(added[0].eventID, 5u);
    EXPECT_EQ(added[0].seqNumber, 0u) << "never stored, so never given a log sequence number";
    EXPECT_EQ(std::get<std::string>(added[0].items.at("EventSeqNumber")), "1");
    EXPECT_TRUE(storedRecords().empty());
    // The number is used up even though nothing was stored, because the signal has already carried
    // it. An event lost to a failed write differs: it gives its number back and is announced
    // without one.
    EXPECT_EQ(geventseqnumber, 2u);
}

TEST_F(Pipeline, LoginsAndLogoutsGoToThePreviousSequenceLogWhenAggregating)
{
    gIsLoggingAggregationEnable = 1;
    Event login("USR0030", "", 8, 4, 3, "", {"root", "10.0.0.1", "SSH"});
    ASSERT_EQ(ProcessKQLogEvent(login.get()), 0u);
    Event logout("USR0032", "", 8, 4, 3, "", {"root", "10.0.0.1", "SSH"});
    ASSERT_EQ(ProcessKQLogEvent(logout.get()), 0u);
    EXPECT_TRUE(storedRecords().empty());
    // Both events were numbered before they were diverted, so the next number is 3 while the log
    // is still empty.
    EXPECT_EQ(geventseqnumber, 3u) << "the diverted events use their numbers";
    // Without an aggregation timer each one opens its own aggregate at once.
    auto aggregates = takeNotices();
    ASSERT_EQ(aggregates.size(), 2u);
    EXPECT_EQ(aggregates[0].messageID, "USR0036");
    EXPECT_EQ(aggregates[1].messageID, "USR0036");

    // The switch is looked at for each event, so the same login record, sent again, now goes to
    // the log.
    gIsLoggingAggregationEnable = 0;
    ASSERT_EQ(ProcessKQLogEvent(login.get()), 0u);
    auto records = storedRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(itemText(records[0], TLV_TAG_KQL_Message),
              "Successfully logged in using root, from 10.0.0.1 and SSH.");
}

TEST_F(Pipeline, OnlyStoredRemoteSupportEventsWithAJobIDMakeARow)
{
    // The job ID appears twice: as the argument it fills the wording, as the Jobid item it makes
    // the row. The second event has the item alone and still gets one.
    Event withJob("SRV001", "", 66, 4, 3, "", {"JID_42"});
    withJob.add(TLV_TAG_KQL_Jobid, "JID_42");
    Event lowerCase("srv001", "collection done", 66, 4, 3);
    lowerCase.add(TLV_TAG_KQL_Jobid, "JID_43");
    Event withoutJob("SRV001", "", 66, 4, 3, "", {"JID_44"});
    Event otherFamily("TST001", "", 66, 4, 3, "", {"x"});
    otherFamily.add(TLV_TAG_KQL_Jobid, "JID_45");
    for (Event *e : {&withJob, &lowerCase, &withoutJob, &otherFamily})
        ASSERT_EQ(ProcessKQLogEvent(e->get()), 0u);
    // The row is an addition to the log entry and not a replacement: all four events are stored.
    EXPECT_EQ(storedRecords().size(), 4u);
    uint32_t rows = 0;
    EXPECT_EQ(GetMatchingRowCount("JID_42", &rows), 0u);
    EXPECT_EQ(rows, 1u);
    EXPECT_EQ(GetMatchingRowCount("JID_43", &rows), 0u);
    EXPECT_EQ(rows, 1u) << "the family test ignores letter case";
    EXPECT_EQ(GetMatchingRowCount("JID_45", &rows), 0u);
    EXPECT_EQ(rows, 0u) << "not a remote-support event";
}

// A producer cannot number its event: an EventSeqNumber item it brings, from
// any spelling of the key that the conversion takes or from its own item
// list, is dropped before numbering, so that the stored event carries one
// number, the pipeline's, and the counter goes on from it.
TEST_F(Pipeline, AProducersEventSeqNumberIsDroppedBeforeNumbering)
{
    // With the switch at "1" equal events are stored one by one. The four in the loop are alike,
    // and at "0" they would be taken for repeats.
    setDuplicateSwitch("1");
    for (const char *key : {"EvtSeqNum", "evtseqnum", "EventSeqNumber", "EVENTSEQUENCE"}) {
        KQLEntry_gen entry;
        entry.category(4);
        entry.agentID(66);
        entry.severity(3);
        entry.messageID("TST001");
        // The value lies 5 below the largest 32-bit number, so a counter that took it over would
        // soon wrap around.
        entry.additionalData({{"Message", "numbered by its producer"}, {key, "4294967290"}});
        std::vector<uint8_t> record(KQL_EVENT_BUF_SIZE);
        auto *header = reinterpret_cast<KQLogEventHeader *>(record.data());
        ASSERT_EQ(BuildEventHeaderFromEntry(entry, header, KQL_EVENT_BUF_SIZE), 0u) << key;
        ASSERT_EQ(ProcessKQLogEvent(header), 0u) << key;
    }
    Event listed("TST001", "", 66, 4, 3, "", {"two of its own"});
    // Two items in one event, to show that removal does not stop at the first one found.
    for (uint32_t number : {4000000000u, 7u}) {
        uint8_t value[4];
        kql_put_u32(value, number);
        listed.add(TLV_TAG_KQL_EventSeqNumber, std::string(reinterpret_cast<char *>(value), 4), false);
    }
    ASSERT_EQ(ProcessKQLogEvent(listed.get()), 0u);

    const auto records = storedRecords();
    ASSERT_EQ(records.size(), 5u);
    for (size_t i = 0; i < records.size(); i++) {
        const auto tags = kqltest::itemTags(records[i]);
        EXPECT_EQ(std::count(tags.begin(), tags.end(), TLV_TAG_KQL_EventSeqNumber), 1) << i;
        // Numbers 1 to 5 without a gap: neither the large values nor the 7 moved the counter.
        EXPECT_EQ(eventSeqNumber(records[i]), i + 1);
    }
    EXPECT_EQ(KQLPeekEventSeqNumber(), 6u);
    EXPECT_TRUE(logContains("came with 1 EventSeqNumber item(s) of its own; dropped"));
    EXPECT_TRUE(logContains("came with 2 EventSeqNumber item(s) of its own; dropped"));
}

TEST_F(Pipeline, TheSequenceCounterIsPersistedAndSurvivesAClear)
{
    for (const char *arg : {"one", "two"}) {
        Event e("TST001", "", 66, 4, 3, "", {arg});
        ASSERT_EQ(ProcessKQLogEvent(e.get()), 0u);
    }
    ASSERT_EQ(IKQLClearKQLog(), 0u);
    EXPECT_TRUE(storedRecords().empty());
    Event after("TST001", "", 66, 4, 3, "", {"three"});
    ASSERT_EQ(ProcessKQLogEvent(after.get()), 0u);
    auto records = storedRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(KQLRecSeqNumber(records[0].data()), 1u) << "the log starts again at 1";
    EXPECT_EQ(eventSeqNumber(records[0]), 3u) << "the event counter does not";
    // The attribute is in the store's file, not only in this process.
    KQLSaveEventSeqNumber();
    // Closing the store makes the next read open the file again, so a value held in memory alone
    // would not be found. Three events were numbered, hence 4.
    CfgStoreClose();
    EXPECT_EQ(counterAttribute(), 4);
}

TEST_F(Pipeline, EventsLostToAFullDiskAreReportedOnceTheyCanBeStoredAgain)
{
    startBus();
    setDuplicateSwitch("1");
    // The producer is not told about a lost event: the status is 0 whether the write works or not.
    // The loss shows in the count and later in the LOG205 notice.
    auto process = [](const char *arg) {
        Event e("TST001", "", 66, 4, 3, "", {arg});
        ASSERT_EQ(ProcessKQLogEvent(e.get()), 0u) << "the status stays 0";
    };
    process("stored first");
    // Every write fails while the disk is full, the notice's as well.
    SMFaultArm(SM_FAULT_SHORT_WRITE, 0, 1000);
    for (const char *arg : {"lost 1", "lost 2", "lost 3"})
        process(arg);
    SMFaultDisarm();
    // The failed notices are not counted as lost events; the count covers the three from the
    // producer.
    EXPECT_EQ(KQLGetLostEventCount(), 3u);
    EXPECT_EQ(storedIDs(), (std::vector<std::string>{"TST001"}));
    // One event was stored, so the next number is 2, however many attempts failed after it.
    EXPECT_EQ(geventseqnumber, 2u) << "lost events give their number back";

    // The notice fails once more, then the next event: nothing is reported,
    // one more is lost.
    SMFaultArm(SM_FAULT_SHORT_WRITE, 0, 2);
    // A new event first brings on an attempt to store the notice, then its own write. Two failures
    // cover exactly these; with one, the notice would fail and this event would be stored.
    process("lost 4");
    SMFaultDisarm();
    EXPECT_EQ(KQLGetLostEventCount(), 4u);

    // The first event that can be stored again brings the notice with it: LOG205 is written ahead
    // of it and the count returns to 0.
    process("stored after");
    EXPECT_EQ(KQLGetLostEventCount(), 0u);
    auto records = storedRecords();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(messageIDOf(records[1]), "LOG205");
    EXPECT_NE(itemText(records[1], TLV_TAG_KQL_Message).find("4 events"), std::string::npos)
        << itemText(records[1], TLV_TAG_KQL_Message);
    EXPECT_EQ(KQLRecAgentID(records[1].data()), 66u);
    EXPECT_EQ(eventSeqNumber(records[0]), 1u);
    // The event gets 2 although the notice stands before it in the log. By log number it is third,
    // since the notice takes the second place there.
    EXPECT_EQ(eventSeqNumber(records[2]), 2u) << "no EventSeqNumber is given twice";
    EXPECT_EQ(KQLRecSeqNumber(records[2].data()), 3u);

    // The lost events were announced as events not logged: without either
    // number, so that neither is ever announced twice.
    auto added = waitSignals("KQLEntryEventAdded", 6);
    ASSERT_GE(added.size(), 6u);
    // Signal 0 belongs to the first stored event; 1 to 4 are the lost ones.
    for (size_t i = 1; i <= 4; i++) {
        EXPECT_EQ(added[i].seqNumber, 0u) << i;
        EXPECT_EQ(added[i].items.count("EventSeqNumber"), 0u) << i;
    }
}

TEST_F(Pipeline, ARepeatThatCannotBeCountedIsReportedAsLost)
{
    // With the switch at "0" an event equal to the one before it is counted instead of stored
    // again.
    setDuplicateSwitch("0");
    Event first("TST001", "", 66, 4, 3, "", {"same"});
    ASSERT_EQ(ProcessKQLogEvent(first.get()), 0u);
    // One failure is enough: a repeat writes its counter and no record.
    SMFaultArm(SM_FAULT_SHORT_WRITE, 0, 1);
    Event repeat("TST001", "", 66, 4, 3, "", {"same"});
    ASSERT_EQ(ProcessKQLogEvent(repeat.get()), 0u);
    SMFaultDisarm();
    EXPECT_FALSE(kqltest::fileExists(storePath("KQLogDupEventCounter")))
        << "no torn counter opens a run";
    // The repeat is neither in the log nor in a counter, so it counts as a lost event like any
    // other.
    EXPECT_EQ(KQLGetLostEventCount(), 1u);

    Event other("TST001", "", 66, 4, 3, "", {"other"});
    ASSERT_EQ(ProcessKQLogEvent(other.get()), 0u);
    // The next event that can be stored brings the notice ahead of it, as after a full disk.
    EXPECT_EQ(storedIDs(), (std::vector<std::string>{"TST001", "LOG205", "TST001"}));
}

// Records whose counts and lengths promise more than they hold, each in a
// block of exactly its size so that any read past it is caught.
TEST_F(Pipeline, RecordsThatOverstateTheirItemsAreNeverReadPastTheirEnd)
{
    // Copies just size bytes into a heap block of their own. The Event's buffer is larger than the
    // record, so a read past the end would go unnoticed there, while a sanitizer build reports it
    // here.
    auto exact = [](Event &e, uint16_t size) {
        KQLRecSetSize(e.get(), size);
        return std::vector<uint8_t>(e.buffer.begin(), e.buffer.begin() + size);
    };
    setDuplicateSwitch("1");
    {
        // Five items announced, one present.
        Event e("ZZZ0001", "only item");
        // The count is within what the checks accept, so the event is not refused; the walk over
        // the items has to stop at the record's size.
        KQLRecSetTlvCount(e.get(), 5);
        auto block = exact(e, KQLRecSize(e.get()));
        EXPECT_EQ(ProcessKQLogEvent(reinterpret_cast<KQLogEventHeader *>(block.data())), 0u);
    }
    {
        // The last item's length runs past the record.
        Event e("FAN0001", "", 66, 4, 3, "Fan.1", {"FAN1", "1", "2"});
        uint16_t size = KQLRecSize(e.get());
        // FQDD is the last item and its value takes 6 bytes, so the 2-byte length starts 8 bytes
        // before the end. It now claims 400 bytes where 6 are left.
        kql_put_u16(e.buffer.data() + size - 6 - 2, 400);  // the length of FQDD "Fan.1", NUL
        auto block = exact(e, size);
        EXPECT_EQ(ProcessKQLogEvent(reinterpret_cast<KQLogEventHeader *>(block.data())), 0u);
    }
    {
        // Message arguments without their final NULs, at the very end.
        Event e("FAN0001", "");
        const char args[] = {'F', 'A', 'N', '9'};
        // The size given is 4, so neither the NUL of the argument nor the one that closes the list
        // is in the record.
        ASSERT_EQ(KQLOGSUPTAddEventTLV(e.get(), KQL_EVENT_BUF_SIZE, TLV_TAG_KQL_MessageArgs, 4, args), 0u);
        auto block = exact(e, KQLRecSize(e.get()));
        EXPECT_EQ(ProcessKQLogEvent(reinterpret_cast<KQLogEventHeader *>(block.data())), 0u);
    }
    {
        // Arguments far longer than a message may be.
        std::string longArg(255, 'x');
        // The three arguments alone come to 765 characters, above the 511 that a message can hold.
        Event e("FAN0001", "", 66, 4, 3, "", {longArg, longArg, longArg});
        auto block = exact(e, KQLRecSize(e.get()));
        EXPECT_EQ(ProcessKQLogEvent(reinterpret_cast<KQLogEventHeader *>(block.data())), 0u);
    }
    auto records = storedRecords();
    // Overstated records are accepted and not refused: whatever lies within their size is used.
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(itemText(records[0], TLV_TAG_KQL_Message), "only item");
    // The arguments stand before the item with the false length, so they still fill the slots.
    EXPECT_EQ(itemText(records[1], TLV_TAG_KQL_Message),
              "Fan FAN1 is running at 1 RPM, below its 2 RPM threshold.");
    EXPECT_EQ(itemText(records[2], TLV_TAG_KQL_Message),
              "Fan FAN9 is running at  RPM, below its  RPM threshold.");
    // Cut to the message's limit, just as the registry cuts it.
    EXPECT_EQ(itemText(records[3], TLV_TAG_KQL_Message).size(), 511u);
}

}  // namespace
