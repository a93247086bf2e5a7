// Loading the store: repairs, the sequence-number restore, the comment merge,
// the comment-file rewrite and the spool replay.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>

#include "archive/kqlarchive.h"
#include "dbus/kqlentryinterface.hpp"
#include "engine/ikqlglobals.h"
#include "engine/ikqlthreads.h"
#include "engine/kqlalert.h"
#include "engine/kqlpipeline.h"
#include "platform/cfgstore.h"
#include "platform/datacache.hpp"
#include "records/kqlogsupt.h"
#include "records/kqlstatus.h"
#include "store/kqlappend.h"
#include "store/kqlcounter.h"
#include "store/kqlfiles.h"
#include "store/kqlload.h"
#include "tests/support/filter_cache.hpp"
#include "tests/support/store_fixture.hpp"

using namespace kqltest;

namespace {

class StoreLoad : public StoreTest {
protected:
    void SetUp() override
    {
        StoreTest::SetUp();
        geventseqnumber = 1;
    }

    std::vector<uint32_t> heldSeqs()
    {
        std::map<std::string, KQLEntry_gen> entries;
        datacache_kqlentry_get_map({}, entries, kqldbusmodel::kKQLEntryTreePath);
        std::vector<uint32_t> seqs;
        for (const auto &[path, entry] : entries)
            seqs.push_back(entry.seqNumber());
        return seqs;
    }

    KQLEntry_gen entry(uint32_t seq)
    {
        KQLEntry_gen e;
        EXPECT_EQ(datacache_kqlentry_get_object(BuildKQLEntryPath(seq), e), 0) << "seq " << seq;
        return e;
    }

    void resetEngineRange()
    {
        datacache_kqlentry_destroy();
        IKQLSetStartSeqNum(0);
        IKQLSetEndSeqNum(0);
    }
};

std::string commentText(const KQLEntry_gen &e)
{
    auto it = e.additionalData().find("Comment");
    return it == e.additionalData().end() ? "" : it->second;
}

// A record with an EventSeqNumber item, as the pipeline stores it.
// A stored event with its EventSeqNumber item, after one a producer gave it
// when producer is not 0.
Bytes numberedEvent(uint32_t seq, uint32_t eventSeqNumber, const std::string &message = "hello",
                    uint32_t producer = 0)
{
    Bytes record = eventRecord(seq, "TST001", message);
    record.resize(KQL_EVENT_BUF_SIZE);
    for (uint32_t number : {producer, eventSeqNumber}) {
        if (number == 0)
            continue;
        uint8_t value[4];
        kql_put_u32(value, number);
        EXPECT_EQ(KQLOGSUPTAddEventTLV(reinterpret_cast<KQLogEventHeader *>(record.data()),
                                       KQL_EVENT_BUF_SIZE, TLV_TAG_KQL_EventSeqNumber, 4, value),
                  0u);
    }
    record.resize(KQLRecSize(record.data()));
    return record;
}

bool endsWith(const std::string &s, const std::string &tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

TEST_F(StoreLoad, AFirstStartCreatesAnEmptyLogAndKeepsTheCounter)
{
    ASSERT_EQ(CfgSetAttributeInt(KQL_EVENT_SEQUENCE_NUMBER_KEY, 42, 0, 0), 0u);
    EXPECT_EQ(DeSerializeKQLog(), 0u);
    EXPECT_EQ(readStore("event.log"), (Bytes{1, 0, 0, 0}));
    EXPECT_EQ(fileSize(storePath("comments.log")), 0);
    EXPECT_EQ(geventseqnumber, 42u) << "a lost log does not give numbers out again";
    EXPECT_EQ(IKQLGetStartSeqNum(), 0u);
    EXPECT_EQ(IKQLGetEndSeqNum(), 0u);

    // An empty log takes the hand-over file too, and consumes it.
    writeStore("eventseqnum.log", {0xF4, 0x01, 0, 0});
    EXPECT_EQ(DeSerializeKQLog(), 0u);
    EXPECT_EQ(geventseqnumber, 500u);
    EXPECT_FALSE(fileExists(storePath("eventseqnum.log")));
}

TEST_F(StoreLoad, TheCounterFileWinsOverTheAttributeAndIsConsumed)
{
    writeStore("event.log", eventLogOf({eventRecord(1)}));
    writeStore("comments.log", {});
    writeStore("eventseqnum.log", {0xF4, 0x01, 0, 0});  // 500
    ASSERT_EQ(CfgSetAttributeInt(KQL_EVENT_SEQUENCE_NUMBER_KEY, 42, 0, 0), 0u);
    ASSERT_EQ(DeSerializeKQLog(), 0u);
    EXPECT_EQ(geventseqnumber, 500u);
    int32_t attribute = 0;
    ASSERT_EQ(CfgGetAttributeInt(KQL_EVENT_SEQUENCE_NUMBER_KEY, &attribute), 0u);
    EXPECT_EQ(attribute, 500);
    EXPECT_FALSE(fileExists(storePath("eventseqnum.log")));

    resetEngineRange();
    ASSERT_EQ(CfgSetAttributeInt(KQL_EVENT_SEQUENCE_NUMBER_KEY, 42, 0, 0), 0u);
    ASSERT_EQ(DeSerializeKQLog(), 0u);
    EXPECT_EQ(geventseqnumber, 42u) << "without the file the attribute holds the counter";

    // A torn counter file is dropped; the attribute's counter stays.
    for (const Bytes &torn : {Bytes{}, Bytes{0xF4, 0x01}}) {
        resetEngineRange();
        geventseqnumber = 1;  // as at start-up
        writeStore("eventseqnum.log", torn);
        ASSERT_EQ(DeSerializeKQLog(), 0u);
        EXPECT_EQ(geventseqnumber, 42u) << torn.size();
        ASSERT_EQ(CfgGetAttributeInt(KQL_EVENT_SEQUENCE_NUMBER_KEY, &attribute), 0u);
        EXPECT_EQ(attribute, 42);
        EXPECT_FALSE(fileExists(storePath("eventseqnum.log")));
    }

    geventseqnumber = 77;
    ASSERT_EQ(updateEventSequenceNumber(), 0u);
    EXPECT_EQ(readStore("eventseqnum.log"), (Bytes{77, 0, 0, 0}));
}

TEST_F(StoreLoad, HoldsEveryEventWithItsNewestComment)
{
    const Bytes older = commentRecord(2, "first note");
    const Bytes newer = commentRecord(2, "second note", "admin");
    writeStore("event.log", eventLogOf({eventRecord(1), eventRecord(2), eventRecord(3)}));
    writeStore("comments.log", concat({commentFileRecord(older), commentFileRecord(commentRecord(9, "gone")),
                                       commentFileRecord(newer)}));
    ASSERT_EQ(DeSerializeKQLog(), 0u);
    EXPECT_EQ(heldSeqs(), (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_EQ(IKQLGetStartSeqNum(), 1u);
    EXPECT_EQ(IKQLGetEndSeqNum(), 3u);

    KQLEntry_gen two = entry(2);
    EXPECT_TRUE(endsWith(commentText(two), "\",\"admin\",\"second note\"]")) << commentText(two);
    EXPECT_EQ(two.tlvCount(), 2) << "Message, then the merged comment";
    EXPECT_EQ(commentText(entry(1)), "");

    // The rewritten comment file holds one comment per held event.
    EXPECT_EQ(readStore("comments.log"), commentFileRecord(newer));
}

TEST_F(StoreLoad, ACommentReplacesAnOlderCommentItemInTheRecord)
{
    Bytes withOld = eventRecord(1);
    const Bytes old = commentRecord(1, "old");
    withOld.insert(withOld.end(), old.begin() + KQL_HDR_LEN, old.end());
    KQLRecSetSize(withOld.data(), static_cast<uint16_t>(withOld.size()));
    KQLRecSetTlvCount(withOld.data(), 2);
    writeStore("event.log", eventLogOf({withOld, eventRecord(2)}));
    writeStore("comments.log", concat({commentFileRecord(commentRecord(1, "new")),
                                       commentFileRecord(commentRecord(2, "also"))}));
    ASSERT_EQ(DeSerializeKQLog(), 0u);
    EXPECT_TRUE(endsWith(commentText(entry(1)), "\"new\"]"));
    EXPECT_EQ(entry(1).tlvCount(), 2) << "tlvCount unchanged";
    EXPECT_EQ(entry(2).tlvCount(), 2) << "one item added";
}

TEST_F(StoreLoad, ACommentedRecordWithTooManyItemsIsDroppedAndTheRestLoads)
{
    Bytes crowded = eventRecord(2);
    KQLRecSetTlvCount(crowded.data(), 33);
    writeStore("event.log", eventLogOf({eventRecord(1), crowded, eventRecord(3)}));
    writeStore("comments.log", concat({commentFileRecord(commentRecord(2, "x")),
                                       commentFileRecord(commentRecord(3, "kept"))}));
    EXPECT_EQ(DeSerializeKQLog(), 0u);
    EXPECT_EQ(heldSeqs(), (std::vector<uint32_t>{1, 3}));
    EXPECT_TRUE(endsWith(commentText(entry(3)), "\"kept\"]"));
    EXPECT_TRUE(logContains("seq 2 dropped")) << debugLog();

    // Every later load does the same: the log never closes over it.
    resetEngineRange();
    EXPECT_EQ(DeSerializeKQLog(), 0u);
    EXPECT_EQ(heldSeqs(), (std::vector<uint32_t>{1, 3}));
}

TEST_F(StoreLoad, APowerLossLosesOnlyTheTornRecord)
{
    const std::vector<Bytes> records = {eventRecord(1), eventRecord(2, "FAN0001", "fan"),
                                        eventRecord(3, "PSU0001", "power")};
    const Bytes log = eventLogOf(records);
    const size_t lastStart = log.size() - records[2].size();
    for (size_t cut = lastStart + 1; cut < log.size(); cut++) {
        resetEngineRange();
        writeStore("event.log", Bytes(log.begin(), log.begin() + cut));
        writeStore("comments.log", {});
        ASSERT_EQ(DeSerializeKQLog(), 0u) << "cut at " << cut;
        EXPECT_EQ(heldSeqs(), (std::vector<uint32_t>{1, 2})) << "cut at " << cut;
        EXPECT_EQ(readStore("event.log"), eventLogOf({records[0], records[1]})) << "cut at " << cut;
    }

    const std::vector<Bytes> comments = {commentFileRecord(commentRecord(1, "one")),
                                         commentFileRecord(commentRecord(2, "two")),
                                         commentFileRecord(commentRecord(3, "three"))};
    const Bytes file = concat(comments);
    const size_t lastComment = file.size() - comments[2].size();
    for (size_t cut = lastComment + 1; cut < file.size(); cut++) {
        resetEngineRange();
        writeStore("event.log", log);
        writeStore("comments.log", Bytes(file.begin(), file.begin() + cut));
        ASSERT_EQ(DeSerializeKQLog(), 0u) << "cut at " << cut;
        EXPECT_EQ(readStore("comments.log"), concat({comments[0], comments[1]})) << "cut at " << cut;
        EXPECT_EQ(commentText(entry(3)), "");
        EXPECT_TRUE(endsWith(commentText(entry(2)), "\"two\"]"));
        EXPECT_EQ(readStore("event.log"), log) << "the event log is untouched";
    }
}

TEST_F(StoreLoad, HostileFilesNeverCrashTheLoad)
{
    std::mt19937 random(1234);
    // The same files before the damage in every run, their times included,
    // so that each round meets the same bytes.
    Bytes first = eventRecord(1);
    Bytes second = eventRecord(2);
    KQLRecSetTimestamp(first.data(), 1700000000);
    KQLRecSetTimestamp(second.data(), 1700000001);
    Bytes commentA = commentFileRecord(commentRecord(1, "a"));
    Bytes commentB = commentFileRecord(commentRecord(2, "b"));
    kql_put_u64(commentA.data() + 8, 1700000002);  // after the number, tag and length
    kql_put_u64(commentB.data() + 8, 1700000003);
    const Bytes soundEvents = eventLogOf({first, second});
    const Bytes soundComments = concat({commentA, commentB});
    int loaded = 0;
    for (int round = 0; round < 300; round++) {
        resetEngineRange();
        // Each round is a store of its own: no archive of an earlier round
        // holds its events.
        std::error_code error;
        for (const auto &file : std::filesystem::directory_iterator(archivePath(""), error))
            std::filesystem::remove(file.path(), error);
        Bytes events = soundEvents;
        Bytes comments = soundComments;
        for (Bytes *target : {&events, &comments}) {
            int flips = 1 + static_cast<int>(random() % 6);
            for (int i = 0; i < flips && target->size() > 4; i++)
                (*target)[4 + random() % (target->size() - 4)] = static_cast<uint8_t>(random());
            if (random() % 4 == 0)
                target->resize(random() % (target->size() + 1));
        }
        writeStore("event.log", events);
        writeStore("comments.log", comments);
        // Any status; it must not crash or read out of bounds, and what a
        // successful load leaves is a store the next load takes unchanged.
        if (DeSerializeKQLog() != 0)
            continue;
        loaded++;
        const Bytes repaired = readStore("event.log");
        resetEngineRange();
        EXPECT_EQ(DeSerializeKQLog(), 0u) << "round " << round;
        EXPECT_EQ(readStore("event.log"), repaired) << "round " << round;
    }
    EXPECT_GT(loaded, 100) << "most damaged stores are repaired and loaded";
}

TEST_F(StoreLoad, TheSpoolIsReplayedIntoTheQueueAndDeleted)
{
    Bytes spool;
    for (uint32_t length : {120u, 80u}) {
        Bytes command(length, 0);
        kql_put_u32(command.data(), 0);
        Bytes record = eventRecord(0);
        std::copy(record.begin(), record.begin() + std::min<size_t>(record.size(), length - 4),
                  command.begin() + 4);
        uint8_t header[4];
        kql_put_u32(header, length);
        spool.insert(spool.end(), header, header + 4);
        spool.insert(spool.end(), command.begin(), command.end());
    }
    spool.insert(spool.end(), {200, 0, 0, 0, 1, 2});  // a block running past the end ends the walk
    writeFile(runtimePath("DMDownKQLog"), spool);
    EXPECT_EQ(DeSerializeDMDownKQLog(), 0u);
    EXPECT_FALSE(fileExists(runtimePath("DMDownKQLog")));

    std::vector<uint32_t> lengths;
    for (const Bytes &command : takeCommands())
        lengths.push_back(static_cast<uint32_t>(command.size()));
    EXPECT_EQ(lengths, (std::vector<uint32_t>{120, 80}));
    EXPECT_EQ(DeSerializeDMDownKQLog(), KQL_STATUS_FAILURE) << "no spool file";
}

TEST_F(StoreLoad, TheCounterSurvivesAClearAndARestart)
{
    ASSERT_EQ(CfgSetAttributeInt(KQL_EVENT_SEQUENCE_NUMBER_KEY, 731, 0, 0), 0u);
    writeStore("event.log", eventLogOf({eventRecord(1)}));
    writeStore("comments.log", {});
    ASSERT_EQ(IKQLClearKQLog(), 0u);
    geventseqnumber = 1;  // a new process
    resetEngineRange();
    ASSERT_EQ(DeSerializeKQLog(), 0u);
    EXPECT_EQ(geventseqnumber, 731u);
}

// One stored number that breaks the sequence (a flipped bit, a repeat, a
// step back) costs no other record: every record is held, and a record
// whose number alone is off takes back the number its place gives it.
TEST_F(StoreLoad, ABrokenSequenceNumberCostsNoOtherRecord)
{
    constexpr uint32_t kFirst = 6000;
    constexpr uint32_t kCount = 60;
    struct Case {
        const char *name;
        uint32_t index;   // the damaged record
        uint32_t stored;  // the number it holds
    };
    const Case cases[] = {
        {"high bit in the middle", 35, 6035u | 0x1000000u},
        {"high bit in the first", 0, 6000u | 0x1000000u},
        {"high bit in the last", kCount - 1, (kFirst + kCount - 1) | 0x80000000u},
        {"a jump inside the cache", 20, 6020u + 1024u},
        {"low bit in the first", 0, 6001u},
        {"low bit in the middle, up", 36, 6037u},
        {"low bit in the middle, down", 37, 6036u},
        {"a repeat", 30, 6029u},
        {"a step back", 40, 17u},
        {"zero in the middle", 10, 0u},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        resetEngineRange();
        std::vector<Bytes> records;
        for (uint32_t i = 0; i < kCount; i++)
            records.push_back(eventRecord(i == c.index ? c.stored : kFirst + i));
        writeStore("event.log", eventLogOf(records));
        writeStore("comments.log", commentFileRecord(commentRecord(kFirst + 50, "after the damage")));
        ASSERT_EQ(DeSerializeKQLog(), 0u);
        std::vector<uint32_t> expected;
        for (uint32_t i = 0; i < kCount; i++)
            expected.push_back(kFirst + i);
        EXPECT_EQ(heldSeqs(), expected);
        EXPECT_EQ(IKQLGetStartSeqNum(), kFirst);
        EXPECT_EQ(IKQLGetEndSeqNum(), kFirst + kCount - 1) << "the next event takes the next number";
        EXPECT_TRUE(endsWith(commentText(entry(kFirst + 50)), "\"after the damage\"]"));
    }
}

// A record dropped for damage leaves a gap; a broken number right after the
// gap must not pull the record before it into the gap.
TEST_F(StoreLoad, AGapThenABrokenNumberCostsNoOtherRecord)
{
    std::vector<Bytes> records;
    for (uint32_t i = 0; i < 12; i++)
        records.push_back(eventRecord(100 + i, "TST001", "event " + std::to_string(i)));
    KQLRecSetSeverity(records[5].data(), 9);    // dropped alone
    KQLRecSetSeqNumber(records[7].data(), 106);  // 107 with its low bit flipped
    writeStore("event.log", eventLogOf(records));
    writeStore("comments.log", {});
    ASSERT_EQ(DeSerializeKQLog(), 0u);
    EXPECT_EQ(heldSeqs(), (std::vector<uint32_t>{100, 101, 102, 103, 104, 106, 107, 108, 109, 110, 111}));
    for (uint32_t i : {6u, 7u, 8u})
        EXPECT_EQ(entry(100 + i).additionalData().at("Message"), "event " + std::to_string(i));
}

namespace {

// A record whose raw data holds the image of another, whole record: text
// inside a record that looks like a record.
Bytes recordHoldingARecord(uint32_t seq, uint32_t innerSeq)
{
    Bytes record = eventRecord(seq, "TST001", "holds a record");
    const Bytes inner = eventRecord(innerSeq, "FAK001", "inner");
    record.resize(KQL_EVENT_BUF_SIZE);
    EXPECT_EQ(KQLOGSUPTAddEventTLV(reinterpret_cast<KQLogEventHeader *>(record.data()), KQL_EVENT_BUF_SIZE,
                                   TLV_TAG_KQL_RawEventData, static_cast<uint16_t>(inner.size()), inner.data()),
              0u);
    record.resize(KQLRecSize(record.data()));
    return record;
}

}  // namespace

// One damaged size field costs its own record: the load finds the next whole
// record again and keeps it, every record after it and their comments, and
// never takes a record image inside a record's data for a record.
TEST_F(StoreLoad, ADamagedSizeFieldCostsOnlyItsRecord)
{
    constexpr uint32_t kFirst = 100;
    constexpr uint32_t kCount = 30;
    std::vector<Bytes> records;
    for (uint32_t i = 0; i < kCount; i++)
        records.push_back(i == 12 ? recordHoldingARecord(kFirst + i, kFirst + 13)
                                  : eventRecord(kFirst + i, "TST001", "event " + std::to_string(i)));
    const std::vector<uint32_t> commented = {kFirst + 5, kFirst + 11, kFirst + 13, kFirst + 20, kFirst + 29};
    std::vector<Bytes> comments;
    for (uint32_t seq : commented)
        comments.push_back(commentFileRecord(commentRecord(seq, "note " + std::to_string(seq))));

    struct Case {
        const char *name;
        uint32_t index;                          // the record whose size is changed
        std::function<uint16_t(uint16_t)> size;  // its new size from the old
        uint32_t tlvCount = 0;                   // and its item count, when not 0
    };
    const uint16_t nextSize = static_cast<uint16_t>(records[11].size());
    const Case cases[] = {
        {"larger than the file", 10, [](uint16_t) { return uint16_t{65535}; }},
        {"lowered by 9", 10, [](uint16_t s) { return static_cast<uint16_t>(s - 9); }},
        {"raised by 3", 10, [](uint16_t s) { return static_cast<uint16_t>(s + 3); }},
        {"raised by the next record's size", 10, [&](uint16_t s) { return static_cast<uint16_t>(s + nextSize); }},
        {"zero", 10, [](uint16_t) { return uint16_t{0}; }},
        {"below a header", 10, [](uint16_t) { return uint16_t{20}; }},
        {"a high bit", 10, [](uint16_t s) { return static_cast<uint16_t>(s | 0x4000); }},
        {"in the first record", 0, [](uint16_t s) { return static_cast<uint16_t>(s + 3); }},
        {"in the last record", kCount - 1, [](uint16_t s) { return static_cast<uint16_t>(s + 3); }},
        {"in the record before one holding a record", 11, [](uint16_t s) { return static_cast<uint16_t>(s - 9); }},
        {"in a record holding a record", 12, [](uint16_t s) { return static_cast<uint16_t>(s + 3); }},
        {"in a record holding a record, lowered", 12, [](uint16_t s) { return static_cast<uint16_t>(s - 40); }},
        {"and its item count, in a record holding a record", 12, [](uint16_t s) { return static_cast<uint16_t>(s - 40); },
         40},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        resetEngineRange();
        std::vector<Bytes> damaged = records;
        KQLRecSetSize(damaged[c.index].data(), c.size(KQLRecSize(damaged[c.index].data())));
        if (c.tlvCount != 0)
            KQLRecSetTlvCount(damaged[c.index].data(), c.tlvCount);
        writeStore("event.log", eventLogOf(damaged));
        writeStore("comments.log", concat(comments));
        ASSERT_EQ(DeSerializeKQLog(), 0u);

        std::vector<uint32_t> expected;
        std::vector<Bytes> kept;
        for (uint32_t i = 0; i < kCount; i++) {
            if (i == c.index)
                continue;
            expected.push_back(kFirst + i);
            kept.push_back(records[i]);
        }
        EXPECT_EQ(heldSeqs(), expected);
        for (uint32_t seq : commented) {
            if (seq == kFirst + c.index)
                continue;
            EXPECT_TRUE(endsWith(commentText(entry(seq)), "\"note " + std::to_string(seq) + "\"]"))
                << "seq " << seq << ": " << commentText(entry(seq));
        }
        EXPECT_EQ(entry(kFirst + 13).messageID(), "TST001") << "the record image is not taken for a record";
        EXPECT_EQ(readStore("event.log"), eventLogOf(kept)) << "event.log keeps every whole record";
        size_t at = 4;
        for (uint32_t i = 0; i < c.index; i++)
            at += records[i].size();
        EXPECT_TRUE(logContains("event.log bytes " + std::to_string(at) + " to " +
                                std::to_string(at + records[c.index].size()) + " dropped"))
            << debugLog();
    }
}

// The counter never goes backwards: the load takes the highest of the
// attribute, the hand-over file and the EventSeqNumber items of the log,
// whatever state event.log is in. A record's number is its last item, the
// pipeline's. A place that holds a value far above all the others (a flipped
// high bit) is taken as damaged, said so at error level, and the counter goes
// on a block above the others; with nothing to compare it with, a value is
// believed.
TEST_F(StoreLoad, TheCounterIsTheHighestOfAttributeHandOverAndLog)
{
    const Bytes logged = eventLogOf({numberedEvent(1, 300), numberedEvent(2, 301)});
    // Stored before producers' numbers were dropped: the producer's item first.
    const Bytes producerNumbered = eventLogOf({numberedEvent(1, 300, "hello", 4294967290u),
                                               numberedEvent(2, 301, "hello", 4000000000u)});
    constexpr uint32_t kHigh = 0x80000000u;
    struct Case {
        const char *name;
        std::optional<Bytes> eventLog;  // none: missing
        int32_t attribute;              // 0: not set
        std::optional<uint32_t> handOver;
        uint32_t expected;
        bool damaged = false;
    };
    const Case cases[] = {
        {"no log, attribute", std::nullopt, 731, std::nullopt, 731},
        {"empty file, attribute", Bytes{}, 731, std::nullopt, 731},
        {"torn version word, attribute", Bytes{1, 0}, 731, std::nullopt, 731},
        {"no log, hand-over above the attribute", std::nullopt, 40, 500u, 500},
        {"empty log, hand-over above the attribute", Bytes{1, 0, 0, 0}, 40, 500u, 500},
        {"empty log, hand-over below the attribute", Bytes{1, 0, 0, 0}, 731, 500u, 731},
        {"records above the attribute", logged, 40, std::nullopt, 302},
        {"records above attribute and hand-over", logged, 40, 100u, 302},
        {"records below the attribute", logged, 731, std::nullopt, 731},
        {"records, no attribute", logged, 0, std::nullopt, 302},
        {"records with a producer's number before the pipeline's", producerNumbered, 40,
         std::nullopt, 302},
        {"records, attribute just within the lead", logged, 302 + KQL_COUNTER_MAX_LEAD,
         std::nullopt, 302 + KQL_COUNTER_MAX_LEAD},
        {"records, attribute with its high bit flipped", logged, static_cast<int32_t>(731 | kHigh),
         std::nullopt, 302 + KQL_EVENT_SEQ_RESERVE, true},
        {"records, hand-over with a high bit flipped", logged, 40, 302u | 0x40000000u,
         302 + KQL_EVENT_SEQ_RESERVE, true},
        {"no log, hand-over with its high bit flipped", std::nullopt, 731, 731u | kHigh,
         731 + KQL_EVENT_SEQ_RESERVE, true},
        {"no log, attribute with its high bit flipped", std::nullopt,
         static_cast<int32_t>(500 | kHigh), 500u, 500 + KQL_EVENT_SEQ_RESERVE, true},
        {"no log, the attribute alone", std::nullopt, static_cast<int32_t>(731 | kHigh),
         std::nullopt, 731 | kHigh},
        {"no log, attribute and hand-over agree", std::nullopt, static_cast<int32_t>(731 | kHigh),
         735u | kHigh, 735 | kHigh},
    };
    auto damageLines = [this] {
        const std::string log = debugLog();
        size_t n = 0;
        for (size_t at = log.find("taken as damaged"); at != std::string::npos;
             at = log.find("taken as damaged", at + 1))
            n++;
        return n;
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const size_t damagedBefore = damageLines();
        resetEngineRange();
        geventseqnumber = 1;  // a new process
        ::unlink(storePath("event.log").c_str());
        ::unlink(storePath("comments.log").c_str());
        ::unlink(storePath("eventseqnum.log").c_str());
        if (c.eventLog)
            writeStore("event.log", *c.eventLog);
        if (c.handOver) {
            Bytes word(4);
            kql_put_u32(word.data(), *c.handOver);
            writeStore("eventseqnum.log", word);
        }
        ASSERT_EQ(CfgSetAttributeInt(KQL_EVENT_SEQUENCE_NUMBER_KEY, c.attribute, 0, 0), 0u);
        ASSERT_EQ(DeSerializeKQLog(), 0u);
        EXPECT_EQ(geventseqnumber, c.expected);
        int32_t attribute = 0;
        ASSERT_EQ(CfgGetAttributeInt(KQL_EVENT_SEQUENCE_NUMBER_KEY, &attribute), 0u);
        EXPECT_EQ(static_cast<uint32_t>(attribute), c.expected)
            << "the attribute holds it for the next start";
        EXPECT_FALSE(fileExists(storePath("eventseqnum.log"))) << "the hand-over is consumed";
        EXPECT_EQ(damageLines() - damagedBefore, c.damaged ? 1u : 0u);
    }
}

// A clear deletes the log that holds the numbers given out; when the
// attribute fell behind (its writes failed), the clear saves the counter so
// that the next start does not give them out again.
TEST_F(StoreLoad, AClearKeepsACounterTheAttributeFellBehind)
{
    ASSERT_EQ(CfgSetAttributeInt(KQL_EVENT_SEQUENCE_NUMBER_KEY, 10, 0, 0), 0u);
    writeStore("event.log", eventLogOf({numberedEvent(1, 48), numberedEvent(2, 49)}));
    writeStore("comments.log", {});
    ASSERT_EQ(DeSerializeKQLog(), 0u);
    ASSERT_EQ(geventseqnumber, 50u);
    ASSERT_EQ(CfgSetAttributeInt(KQL_EVENT_SEQUENCE_NUMBER_KEY, 10, 0, 0), 0u);  // a lost write
    ASSERT_EQ(IKQLClearKQLog(), 0u);
    geventseqnumber = 1;  // a new process
    resetEngineRange();
    ASSERT_EQ(DeSerializeKQLog(), 0u);
    EXPECT_EQ(geventseqnumber, 50u);
}

namespace {

// One store file as written, and the damage done to it: flipped bits at
// some offsets, a cut at another.
struct Damage {
    std::set<size_t> flipped;  // byte offsets
    size_t cut = SIZE_MAX;     // the file keeps this many bytes
};

// Flips, a cut, both, or (when aims are given) a flip in one of the aimed
// bytes, such as the sequence numbers of event.log, or a changed 2-byte
// length field (sizes of event.log, lengths of comments.log): a flipped bit,
// larger than the file, lowered by 9 or raised by 3.
Damage damage(Bytes &bytes, std::mt19937 &random, const std::vector<size_t> &aims = {},
              const std::vector<size_t> &lengthFields = {})
{
    Damage done;
    if (bytes.empty())
        return done;
    int kind = static_cast<int>(random() % 5);
    if (kind == 3 && !aims.empty()) {
        size_t at = aims[random() % aims.size()];
        bytes[at] ^= static_cast<uint8_t>(1u << (random() % 8));
        done.flipped.insert(at);
        return done;
    }
    if (kind == 4 && !lengthFields.empty()) {
        size_t at = lengthFields[random() % lengthFields.size()];
        uint16_t value = kql_get_u16(bytes.data() + at);
        switch (random() % 4) {
        case 0: value ^= static_cast<uint16_t>(1u << (random() % 16)); break;
        case 1: value = 65535; break;
        case 2: value = static_cast<uint16_t>(value - 9); break;
        default: value = static_cast<uint16_t>(value + 3); break;
        }
        kql_put_u16(bytes.data() + at, value);
        done.flipped.insert({at, at + 1});
        return done;
    }
    kind %= 3;
    if (kind != 1) {
        int flips = 1 + static_cast<int>(random() % 3);
        for (int i = 0; i < flips; i++) {
            size_t at = random() % bytes.size();
            bytes[at] ^= static_cast<uint8_t>(1u << (random() % 8));
            done.flipped.insert(at);
        }
    }
    if (kind != 0) {
        done.cut = random() % bytes.size();
        bytes.resize(done.cut);
    }
    return done;
}

// Records back to back from base, as [begin, end) offsets.
std::vector<std::pair<size_t, size_t>> layout(const std::vector<Bytes> &records, size_t base)
{
    std::vector<std::pair<size_t, size_t>> spans;
    for (const Bytes &r : records) {
        spans.emplace_back(base, base + r.size());
        base += r.size();
    }
    return spans;
}

// Whether the damage touched the bytes from .. to (a flip among them, or the
// cut before their end).
bool touched(const Damage &d, size_t from, size_t to)
{
    auto it = d.flipped.lower_bound(from);
    return (it != d.flipped.end() && *it < to) || d.cut < to;
}

// The store files' records the load keeps: every one the damage left whole,
// wherever it lies; the load finds the next whole record again after damage.
std::vector<bool> untouched(const std::vector<std::pair<size_t, size_t>> &spans, const Damage &d)
{
    std::vector<bool> keep;
    for (auto [begin, end] : spans)
        keep.push_back(!touched(d, begin, end));
    return keep;
}

// The spool's commands the replay queues: each one untouched by the damage,
// up to the first damaged one after which nothing can be found again (its
// length field hit, its successor damaged too, or the cut inside it).
// lengthAt is the offset and lengthWidth the width of the field that leads
// to the next command.
std::vector<bool> keepable(const std::vector<std::pair<size_t, size_t>> &spans, const Damage &d,
                           size_t lengthAt, size_t lengthWidth)
{
    std::vector<bool> keep(spans.size(), false);
    for (size_t i = 0; i < spans.size(); i++) {
        auto [begin, end] = spans[i];
        if (!touched(d, begin, end)) {
            keep[i] = true;
            continue;
        }
        bool lengthHit = touched(d, begin + lengthAt, begin + lengthAt + lengthWidth) || d.cut < end;
        bool nextHit = i + 1 < spans.size() && touched(d, spans[i + 1].first, spans[i + 1].second);
        if (lengthHit || nextHit)
            break;
    }
    return keep;
}

long envNumber(const char *name, long fallback)
{
    const char *text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::strtol(text, nullptr, 10) : fallback;
}

}  // namespace

// Bit flips, cuts and changed size and length fields in every store file,
// loaded as the worker loads (spool replay, filter cache, store) and then
// archived: no crash, the load opens the log, every record of event.log and
// comments.log that the damage left whole is kept with its comment, and every
// spooled command wherever the spool's format can still find it. Each round is numbered and its
// number picks its damage: a failure names the round; KQL_DAMAGE_START and KQL_DAMAGE_ROUNDS (the long
// mode, run by hand: KQL_DAMAGE_ROUNDS=20000) replay or extend them.
TEST_F(StoreLoad, DamagedStoresLoadAndKeepEveryRecordTheFormatCanFind)
{
    const long rounds = envNumber("KQL_DAMAGE_ROUNDS", 210);
    const long firstRound = envNumber("KQL_DAMAGE_START", 1);
    constexpr uint32_t kFirst = 100;
    constexpr uint32_t kEvents = 24;
    constexpr uint32_t kAttribute = 650;
    const char *const targets[] = {"event.log", "comments.log", "eventseqnum.log", "DMDownKQLog",
                                   "KQLogDupEventCounter", "history.log", "filter cache"};

    std::vector<Bytes> events;
    for (uint32_t i = 0; i < kEvents; i++)
        events.push_back(numberedEvent(kFirst + i, 800 + i, "event " + std::to_string(i)));
    // Fixed times, as every other byte: a round's damage then meets the same
    // files in every run.
    for (uint32_t i = 0; i < kEvents; i++)
        KQLRecSetTimestamp(events[i].data(), 1700000000 + i);
    std::vector<uint32_t> commented = {kFirst + 3, kFirst + 10, kFirst + 11, kFirst + 20};
    std::vector<Bytes> comments;
    for (uint32_t seq : commented) {
        Bytes comment = commentFileRecord(commentRecord(seq, "note " + std::to_string(seq)));
        kql_put_u64(comment.data() + 8, 1700000000 + seq);  // after the number, tag and length
        comments.push_back(comment);
    }
    std::vector<Bytes> spooled;
    for (uint32_t i = 0; i < 4; i++) {
        Bytes record = eventRecord(0, "TST001", "spooled " + std::to_string(i));
        KQLRecSetTimestamp(record.data(), 1700000100 + i);
        Bytes command(4, 0);
        command.insert(command.end(), record.begin(), record.end());
        Bytes block(4);
        kql_put_u32(block.data(), static_cast<uint32_t>(command.size()));
        block.insert(block.end(), command.begin(), command.end());
        spooled.push_back(block);
    }
    const Bytes filterCache = filterCacheFile({{"USR0030", 1, 1}, {"LOG007", 1, 1}, {"RAC1287", 1, 1}});
    const Bytes history = {3, 0, 0x58, 0x02, 2, 0, 0x58, 0x02, 1, 0, 0x58, 0x02};

    for (long round = 0; round < rounds; round++) {
        const long number = firstRound + round;
        const std::string target = targets[number % 7];
        SCOPED_TRACE("round " + std::to_string(number) + ", " + target);
        std::mt19937 random(static_cast<uint32_t>(number));
        resetEngineRange();
        takeCommands();
        geventseqnumber = 1;
        std::filesystem::remove_all(root().path() + "/mmc1");
        std::filesystem::create_directories(archivePath(""));
        ASSERT_EQ(CfgSetAttributeInt(KQL_EVENT_SEQUENCE_NUMBER_KEY, kAttribute, 0, 0), 0u);

        std::map<std::string, Bytes> files = {
            {"event.log", eventLogOf(events)},
            {"comments.log", concat(comments)},
            {"eventseqnum.log", {0xBC, 0x02, 0, 0}},  // 700
            {"DMDownKQLog", concat(spooled)},
            {"KQLogDupEventCounter", {5, 0, 0, 0}},
            {"history.log", history},
            {"filter cache", filterCache},
        };
        std::vector<size_t> seqBytes;
        std::vector<size_t> sizeFields;
        for (auto [begin, end] : layout(events, 4)) {
            for (size_t b = 0; b < 4; b++)
                seqBytes.push_back(begin + KQL_HDR_OFF_SEQNUMBER + b);
            sizeFields.push_back(begin + KQL_HDR_OFF_SIZE);
        }
        std::vector<size_t> commentLengths;
        for (auto [begin, end] : layout(comments, 0))
            commentLengths.push_back(begin + 6);
        const Damage done = target == "event.log"      ? damage(files[target], random, seqBytes, sizeFields)
                            : target == "comments.log" ? damage(files[target], random, {}, commentLengths)
                                                       : damage(files[target], random);
        writeStore("event.log", files["event.log"]);
        writeStore("comments.log", files["comments.log"]);
        writeStore("eventseqnum.log", files["eventseqnum.log"]);
        writeStore("KQLogDupEventCounter", files["KQLogDupEventCounter"]);
        writeFile(runtimePath("DMDownKQLog"), files["DMDownKQLog"]);
        writeFile(archivePath("history.log"), files["history.log"]);
        writeFile(resolve(KQL_MSGID_FILTER_FILE), files["filter cache"]);

        DeSerializeDMDownKQLog();
        ASSERT_EQ(IKQLLoad(), 0u) << "damage never closes the log";

        // The events the damage left whole, with their numbers, text and comments.
        const Damage none;
        std::vector<bool> keepEvents = untouched(layout(events, 4), target == "event.log" ? done : none);
        std::vector<bool> keepComments = untouched(layout(comments, 0), target == "comments.log" ? done : none);
        // A damaged comment that the load still takes may now name another event.
        std::set<uint32_t> retargeted;
        if (target == "comments.log") {
            const Bytes &damaged = files["comments.log"];
            auto spans = layout(comments, 0);
            for (size_t i = 0; i < spans.size(); i++)
                if (!keepComments[i] && spans[i].first + 4 <= damaged.size())
                    retargeted.insert(kql_get_u32(damaged.data() + spans[i].first));
        }
        uint32_t counterFloor = kAttribute;
        for (uint32_t i = 0; i < kEvents; i++) {
            if (!keepEvents[i])
                continue;
            const uint32_t seq = kFirst + i;
            counterFloor = std::max(counterFloor, 800 + i + 1);
            KQLEntry_gen e;
            ASSERT_EQ(datacache_kqlentry_get_object(BuildKQLEntryPath(seq), e), 0) << "seq " << seq;
            EXPECT_EQ(e.additionalData().at("Message"), "event " + std::to_string(i)) << "seq " << seq;
            auto c = std::find(commented.begin(), commented.end(), seq);
            if (c == commented.end() || retargeted.count(seq) != 0 ||
                !keepComments[static_cast<size_t>(c - commented.begin())])
                continue;
            EXPECT_TRUE(endsWith(commentText(e), "\"note " + std::to_string(seq) + "\"]"))
                << "seq " << seq << ": " << commentText(e);
        }
        EXPECT_GE(geventseqnumber, counterFloor) << "the counter never goes back";

        // The spooled commands are queued in order, each one the damage left
        // whole exactly as spooled (a damaged one whose length holds is
        // queued too, for the worker's checks).
        std::vector<Bytes> queued = takeCommands();
        Damage spoolDamage = target == "DMDownKQLog" ? done : none;
        std::vector<bool> keepSpool = keepable(layout(spooled, 0), spoolDamage, 0, 4);
        for (size_t i = 0; i < spooled.size(); i++) {
            if (!keepSpool[i])
                continue;
            ASSERT_GT(queued.size(), i);
            EXPECT_EQ(queued[i], Bytes(spooled[i].begin() + 4, spooled[i].end())) << "command " << i;
        }
        if (target != "filter cache") {
            EXPECT_EQ(msgIDEventFiltersCount, 3u);
        }

        // What the load left is a store the archive can work on.
        ArchiveKQLog(1);
    }
}

namespace {

// An entry made straight in the tree, with the given AdditionalData.
void putEntry(uint32_t seq, const KQLEntry_gen::AdditionalData &data)
{
    KQLEntry_gen e;
    e.seqNumber(seq);
    e.severity(3);
    e.category(4);
    e.agentID(66);
    e.messageID("TST001");
    e.additionalData(data);
    ASSERT_EQ(kqldbusmodel::KQLEntryInterface::AddKQLEntry(kqldbusmodel::kKQLEntryTreePath, std::move(e)), 0);
}

}  // namespace

// Whatever the rewrite writes from the tree, the next load accepts: records
// without any item (only unknown keys, an empty argument list) included.
TEST_F(StoreLoad, EveryRecordTheRewriteWritesLoadsAgain)
{
    putEntry(1, {{"Message", "plain"}});
    putEntry(2, {{"NotAKey", "x"}});
    putEntry(3, {});
    putEntry(4, {{"MessageArguments", "[]"}});
    putEntry(5, {{"Message", "last"}});
    IKQLSetStartSeqNum(1);
    IKQLSetEndSeqNum(5);
    ASSERT_EQ(ReWriteEventLogFile(), 0u);
    const Bytes written = readStore("event.log");

    resetEngineRange();
    ASSERT_EQ(DeSerializeKQLog(), 0u);
    EXPECT_EQ(heldSeqs(), (std::vector<uint32_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(readStore("event.log"), written) << "no repair was needed";
    EXPECT_FALSE(logContains("Detected event.log corruption")) << debugLog();
}

// An entry that cannot become a record again fails the rewrite: event.log
// stays as it was, holding that event, instead of losing it.
TEST_F(StoreLoad, ARewriteThatCannotConvertAnEntryKeepsTheOldFile)
{
    writeStore("event.log", eventLogOf({eventRecord(1), eventRecord(2), eventRecord(3)}));
    writeStore("comments.log", {});
    ASSERT_EQ(DeSerializeKQLog(), 0u);
    const Bytes before = readStore("event.log");
    datacache_kqlentry_remove(BuildKQLEntryPath(2));
    putEntry(2, {{"Message", "m"}, {"Comment", "not json"}});
    ASSERT_EQ(ReWriteEventLogFile(), KQL_STATUS_FAILURE);
    EXPECT_EQ(readStore("event.log"), before);
    EXPECT_TRUE(logContains("rewriteAllKQLEntriesToFile: BuildEventHeaderFromEntry failed seq=2")) << debugLog();
    std::error_code ec;
    for (const auto &file : std::filesystem::directory_iterator(std::filesystem::path(runtimePath("event.log")).parent_path(), ec))
        EXPECT_EQ(file.path().filename().string().find("event.log."), std::string::npos)
            << "work file left: " << file.path();
}

// A spool larger than the queue: what the queue refuses for now stays in the
// spool, in order, and later replays queue it; nothing is lost or doubled. A
// command refused for good (too short to be one) is not kept.
TEST_F(StoreLoad, ASpoolLargerThanTheQueueKeepsWhatWasNotQueued)
{
    const uint32_t bound = gGetNumEventQueueFull;
    gGetNumEventQueueFull = 2;
    Bytes spool;
    auto add = [&spool](const Bytes &command) {
        uint8_t header[4];
        kql_put_u32(header, static_cast<uint32_t>(command.size()));
        spool.insert(spool.end(), header, header + 4);
        spool.insert(spool.end(), command.begin(), command.end());
    };
    for (uint32_t seq = 1; seq <= 10; seq++) {
        if (seq == 2)
            add(Bytes{1, 0});
        Bytes command(KQL_CMD_HDR_LEN, 0);
        Bytes record = eventRecord(seq);
        command.insert(command.end(), record.begin(), record.end());
        add(command);
    }
    spool.insert(spool.end(), {200, 0, 0, 0, 1, 2});  // a cut-off block at the end
    writeFile(runtimePath("DMDownKQLog"), spool);

    std::vector<uint32_t> seqs;
    int rounds = 0;
    for (; rounds < 10 && fileExists(runtimePath("DMDownKQLog")); rounds++) {
        uint32_t status = DeSerializeDMDownKQLog();
        for (const Bytes &record : takeRecords())
            seqs.push_back(KQLRecSeqNumber(record.data()));
        EXPECT_EQ(status, fileExists(runtimePath("DMDownKQLog")) ? KQL_STATUS_QUEUE_FULL : 0u);
    }
    gGetNumEventQueueFull = bound;
    EXPECT_GT(rounds, 1) << "the queue was smaller than the spool";
    EXPECT_FALSE(fileExists(runtimePath("DMDownKQLog")));
    EXPECT_EQ(seqs, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

// comments.log is rewritten only when it is not in its clean form already
// (one comment per held event, in order); a clean one keeps its bytes and
// its time stamp.
TEST_F(StoreLoad, RewritesTheCommentFileOnlyWhenItIsNotClean)
{
    const Bytes c1 = commentFileRecord(commentRecord(1, "one"));
    const Bytes c2 = commentFileRecord(commentRecord(2, "two"));
    const Bytes c2b = commentFileRecord(commentRecord(2, "two again"));
    const Bytes c9 = commentFileRecord(commentRecord(9, "not held"));
    struct Case {
        const char *name;
        Bytes file;
        Bytes rewritten;  // empty: left as it is
        bool oneCommented;
    };
    const Case cases[] = {
        {"clean", concat({c1, c2}), {}, true},
        {"one comment", c2, {}, false},
        {"out of order", concat({c2, c1}), concat({c1, c2}), true},
        {"twice for one event", concat({c2, c2b}), c2b, false},
        {"for an event not held", concat({c1, c9}), c1, true},
        {"torn tail", concat({c1, c2, Bytes{2, 0, 0}}), concat({c1, c2}), true},
    };
    for (const Case &c : cases) {
        resetEngineRange();
        writeStore("event.log", eventLogOf({eventRecord(1), eventRecord(2), eventRecord(3)}));
        writeStore("comments.log", c.file);
        const std::string path = storePath("comments.log");
        const timeval old[2] = {{946684800, 0}, {946684800, 0}};
        ASSERT_EQ(::utimes(path.c_str(), old), 0);
        ASSERT_EQ(DeSerializeKQLog(), 0u) << c.name;
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        if (c.rewritten.empty()) {
            EXPECT_EQ(readStore("comments.log"), c.file) << c.name;
            EXPECT_EQ(st.st_mtime, 946684800) << c.name << ": left as it was";
        } else {
            EXPECT_EQ(readStore("comments.log"), c.rewritten) << c.name;
        }
        EXPECT_EQ(endsWith(commentText(entry(1)), "\"one\"]"), c.oneCommented) << c.name;
    }
}
