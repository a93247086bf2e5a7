// The write side of the store: numbering and appending, the comment merge,
// rewrites from the entry tree, dropping old events and clearing.
#include <gtest/gtest.h>

#include <string>

#include "dbus/kqlentryinterface.hpp"
#include "engine/ikqlglobals.h"
#include "engine/kqlaggregation.h"
#include "platform/datacache.hpp"
#include "records/kqlstatus.h"
#include "store/kqlappend.h"
#include "store/kqlfiles.h"
#include "store/kqlload.h"
#include "tests/support/store_fixture.hpp"

using namespace kqltest;

namespace {

class StoreAppend : public StoreTest {
protected:
    void SetUp() override
    {
        StoreTest::SetUp();
        ASSERT_EQ(CheckEventLogFile(), KQL_STATUS_EVENTLOG_CREATED);
    }

    uint32_t add(Bytes record) { return AddKQLogEvent(reinterpret_cast<KQLogEventHeader *>(record.data())); }
    uint32_t comment(Bytes record)
    {
        return AddKQLogComment(reinterpret_cast<KQLogEventHeader *>(record.data()));
    }
    KQLEntry_gen entry(uint32_t seq)
    {
        KQLEntry_gen e;
        EXPECT_EQ(datacache_kqlentry_get_object(BuildKQLEntryPath(seq), e), 0) << "seq " << seq;
        return e;
    }
};

}  // namespace

TEST_F(StoreAppend, EventsAreNumberedFromOneAndStoredTwice)
{
    Bytes first = eventRecord(0, "TST001", "first");
    Bytes second = eventRecord(0, "USR0036", "aggregate");
    ASSERT_EQ(add(first), 0u);
    ASSERT_EQ(add(second), 0u);
    EXPECT_EQ(IKQLGetStartSeqNum(), 1u);
    EXPECT_EQ(IKQLGetEndSeqNum(), 2u);
    EXPECT_EQ(entry(1).messageID(), "TST001");
    EXPECT_EQ(entry(2).additionalData().at("Message"), "aggregate");
    EXPECT_EQ(gaggregateeventnumber, 2u);
    KQLRecSetSeqNumber(first.data(), 1);
    KQLRecSetSeqNumber(second.data(), 2);
    EXPECT_EQ(readStore("event.log"), eventLogOf({first, second}));
}

TEST_F(StoreAppend, ItemAppendKeepsTheServiceBound)
{
    Bytes buffer(KQL_EVENT_BUF_SIZE, 0);
    auto *record = reinterpret_cast<KQLogEventHeader *>(buffer.data());
    KQLRecSetSize(record, KQL_EVENT_BUF_SIZE - 60);
    const Bytes before = buffer;
    const Bytes value(64, 'v');
    EXPECT_EQ(IKQLAddEventTLV(record, 5, 64, value.data()), KQL_STATUS_BUF_TOO_SMALL);
    EXPECT_EQ(buffer, before);
    EXPECT_EQ(IKQLAddEventTLV(record, 5, 1, "z"), 0u);
    EXPECT_EQ(buffer[KQL_EVENT_BUF_SIZE - 60 + 4], 'z');
    EXPECT_EQ(KQLRecTlvCount(record), 1u);
    EXPECT_EQ(IKQLAddEventTLV(nullptr, 5, 1, "z"), KQL_STATUS_NULL_OR_INVALID);
}

TEST_F(StoreAppend, CommentsMergeIntoTheirEvent)
{
    ASSERT_EQ(add(eventRecord(0)), 0u);
    const uint16_t size = entry(1).size();
    ASSERT_EQ(comment(commentRecord(1, "disk replaced")), 0u);
    KQLEntry_gen merged = entry(1);
    const std::string json = merged.additionalData().at("Comment");
    EXPECT_NE(json.find("\",\"root\",\"disk replaced\"]"), std::string::npos) << json;
    EXPECT_EQ(merged.size(), size + json.size() + 5);

    // The same text again changes nothing.
    ASSERT_EQ(comment(commentRecord(1, "disk replaced")), 0u);
    EXPECT_EQ(entry(1).size(), merged.size());
    EXPECT_TRUE(logContains("No comment fields changed; skipping write"));

    // A comment for an event the store does not hold is refused but kept in the file.
    const Bytes stray = commentRecord(10, "stray");
    EXPECT_EQ(comment(stray), KQL_STATUS_SEQ_NOT_FOUND);
    Bytes file = readStore("comments.log");
    const Bytes strayRecord = commentFileRecord(stray);
    EXPECT_TRUE(std::equal(strayRecord.begin(), strayRecord.end(), file.end() - strayRecord.size()));
}

TEST_F(StoreAppend, RewritesHoldEveryEntryWithItsComment)
{
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(add(eventRecord(0, "TST00" + std::to_string(i))), 0u);
    ASSERT_EQ(comment(commentRecord(2, "looked at")), 0u);
    ASSERT_EQ(ReWriteEventLogFile(), 0u);
    ASSERT_EQ(ReWriteCommentLogFile(), 0u);
    EXPECT_EQ(fileSize(storePath("comments.log")), 0);
    EXPECT_FALSE(fileExists(runtimePath("event.log"))) << "work file removed";

    // A restart from the rewritten files brings back the same entries.
    std::map<std::string, KQLEntry_gen> before;
    datacache_kqlentry_get_map({}, before, kqldbusmodel::kKQLEntryTreePath);
    datacache_kqlentry_destroy();
    IKQLSetStartSeqNum(0);
    IKQLSetEndSeqNum(0);
    ASSERT_EQ(DeSerializeKQLog(), 0u);
    std::map<std::string, KQLEntry_gen> after;
    datacache_kqlentry_get_map({}, after, kqldbusmodel::kKQLEntryTreePath);
    ASSERT_EQ(after.size(), 3u);
    for (const auto &[path, e] : before) {
        EXPECT_EQ(after.at(path).additionalData(), e.additionalData()) << path;
        EXPECT_EQ(after.at(path).seqNumber(), e.seqNumber());
    }
}

TEST_F(StoreAppend, DroppingOldEventsMovesTheStart)
{
    for (int i = 0; i < 5; i++)
        ASSERT_EQ(add(eventRecord(0)), 0u);
    ASSERT_EQ(comment(commentRecord(4, "keep")), 0u);
    const Bytes eventLog = readStore("event.log");
    IKQLRWLGetWriteLock();
    EXPECT_EQ(RearrangeEventsComments(3, 0), 0u);
    IKQLRWLReleaseWriteLock();
    EXPECT_EQ(IKQLGetStartSeqNum(), 4u);
    EXPECT_EQ(IKQLGetEndSeqNum(), 5u);
    EXPECT_EQ(fileSize(storePath("comments.log")), 0);
    EXPECT_EQ(readStore("event.log"), eventLog) << "not rewritten when asked not to";

    IKQLRWLGetWriteLock();
    EXPECT_EQ(RearrangeEventsComments(1, 1), 0u);
    IKQLRWLReleaseWriteLock();
    Bytes rewritten = readStore("event.log");
    ASSERT_GT(rewritten.size(), 4u);
    EXPECT_EQ(KQLRecSeqNumber(rewritten.data() + 4), 5u) << "only held events are written";
}

TEST_F(StoreAppend, ClearingStartsTheLogOver)
{
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(add(eventRecord(0)), 0u);
    ASSERT_EQ(comment(commentRecord(1, "note")), 0u);
    writeFile(archivePath("archive1.xml.gz"), {1, 2, 3});
    writeFile(archivePath("history.log"), {1, 0, 3, 0});
    writeText(storePath("PreviousSequenceLogs.log"), "line");

    EXPECT_EQ(IKQLClearKQLog(), 0u);
    EXPECT_EQ(readStore("event.log"), (Bytes{1, 0, 0, 0}));
    EXPECT_EQ(fileSize(storePath("comments.log")), 0);
    EXPECT_FALSE(fileExists(archivePath("archive1.xml.gz")));
    EXPECT_FALSE(fileExists(archivePath("history.log")));
    EXPECT_FALSE(fileExists(storePath("PreviousSequenceLogs.log")));
    EXPECT_EQ(IKQLGetStartSeqNum(), 0u);
    EXPECT_EQ(IKQLGetEndSeqNum(), 0u);
    EXPECT_EQ(datacache_kqlentry_count(), 0u);
    EXPECT_EQ(IKQLGetPopStatus(), KQL_POP_STATUS_READY);

    ASSERT_EQ(add(eventRecord(0)), 0u);
    EXPECT_EQ(IKQLGetEndSeqNum(), 1u) << "the next event takes number 1";

    // Clearing an already cleared store succeeds too.
    EXPECT_EQ(IKQLClearKQLog(), 0u);
}
