// The write side of the store: numbering and appending, the comment merge,
// rewrites from the entry tree, dropping old events and clearing.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "archive/kqlarchive.h"
#include "dbus/kqlentryinterface.hpp"
#include "engine/ikqlglobals.h"
#include "engine/kqlaggregation.h"
#include "engine/ikqlthreads.h"
#include "engine/kqlduplicate.h"
#include "platform/smfault.h"
#include "platform/datacache.hpp"
#include "records/kqlstatus.h"
#include "store/kqlappend.h"
#include "store/kqlfiles.h"
#include "store/kqlload.h"
#include "tests/support/store_fixture.hpp"

using namespace kqltest;

namespace {

// Fixture in which a test begins with a store whose event.log was just created, so the first event
// added takes number 1. The helpers go through the real append functions and read results back
// from the entry tree.
class StoreAppend : public StoreTest {
protected:
    void SetUp() override
    {
        StoreTest::SetUp();
        // The CREATED status is required, not just success: it shows that no event log was left
        // over whose events would shift the numbers the tests expect.
        ASSERT_EQ(CheckEventLogFile(), KQL_STATUS_EVENTLOG_CREATED);
    }

    // The record is taken by value, so whatever the append writes into the header stays in this
    // copy. A test that compares file bytes must therefore set the sequence number in its own
    // record first.
    uint32_t add(Bytes record) { return AddKQLogEvent(reinterpret_cast<KQLogEventHeader *>(record.data())); }
    uint32_t comment(Bytes record)
    {
        return AddKQLogComment(reinterpret_cast<KQLogEventHeader *>(record.data()));
    }
    // Reads from the entry tree, not from the files. A missing entry fails the test but does not
    // end it: the caller goes on with a default-made entry.
    KQLEntry_gen entry(uint32_t seq)
    {
        KQLEntry_gen e;
        EXPECT_EQ(datacache_kqlentry_get_object(BuildKQLEntryPath(seq), e), 0) << "seq " << seq;
        return e;
    }
};

// Writes to path until the file system is full.
void fillUp(const std::string &path)
{
    std::vector<char> chunk(4096, 'f');
    FILE *file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    // Without buffering a failed write shows at once. Bytes go out one at a time, so the loop ends
    // only when not even one more fits.
    std::setvbuf(file, nullptr, _IONBF, 0);
    while (std::fwrite(chunk.data(), 1, 1, file) == 1) {
    }
    std::fclose(file);
}

// Puts a 64 KiB tmpfs over the store folder, so that appends run into a file system that is really
// full instead of an armed fault.
class StoreFullDisk : public StoreAppend {
protected:
    void SetUp() override
    {
        // Calls StoreTest::SetUp and not the one of StoreAppend, because the log has to be created
        // twice here: once in the plain folder, then again on the tmpfs once it is mounted.
        StoreTest::SetUp();
        // The store folder exists once a path in it was built.
        std::string dir = storePath("");
        ASSERT_EQ(CheckEventLogFile(), KQL_STATUS_EVENTLOG_CREATED);
        ASSERT_EQ(::unlink(storePath("event.log").c_str()), 0);
        ASSERT_EQ(::unlink(storePath("comments.log").c_str()), 0);
        std::string why = kqltest::mountPrivateTmpfs(dir, 64 * 1024);
        // The mount may be refused, for instance for lack of rights. Skipping inside SetUp also
        // keeps the test body from running, so nothing fills the real disk.
        if (!why.empty())
            GTEST_SKIP() << "no small tmpfs over the store folder (" << why
                         << "); the fault-armed tests cover the same paths";
        ASSERT_EQ(CheckEventLogFile(), KQL_STATUS_EVENTLOG_CREATED);
    }
};

}  // namespace

// Runs three kinds of append through the same steps: fail on a short write, compare the file with
// its earlier state, then append again without the fault.
TEST_F(StoreAppend, AFailedAppendLeavesEveryStoreFileAsLongAsItWas)
{
    ASSERT_EQ(add(eventRecord(0, "TST001", "stored before")), 0u);
    ASSERT_EQ(comment(commentRecord(1, "noted before")), 0u);
    ASSERT_EQ(CreateKQLDuplicateEventCounter(), 0u);
    const std::string counter = storePath(KQL_DUPLICATE_COUNTER_FILE);
    // The counter file is removed so that its case starts with no file: existed is false there,
    // and the failed creation must not leave one behind.
    ASSERT_EQ(::unlink(counter.c_str()), 0);

    struct Case {
        const char *what;
        std::string file;
        std::function<uint32_t()> append;
    };
    const std::vector<Case> cases = {
        {"event", storePath("event.log"),
         [&] { return add(eventRecord(0, "TST001", std::string(200, 'e'))); }},
        {"comment", storePath("comments.log"),
         [&] { return comment(commentRecord(1, std::string(100, 'c'))); }},
        {"new repeat counter", counter, [] { return CreateKQLDuplicateEventCounter(); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes before = readFile(c.file);
        const bool existed = fileExists(c.file);
        // The fault is armed only around the first append. It is disarmed before the files are
        // read and before the retry, which has to succeed.
        SMFaultArm(SM_FAULT_SHORT_WRITE, 0, 1);
        EXPECT_NE(c.append(), 0u);
        SMFaultDisarm();
        EXPECT_EQ(fileExists(c.file), existed);
        EXPECT_EQ(readFile(c.file), before) << "the torn part is cut off again";
        EXPECT_EQ(c.append(), 0u) << "the next append succeeds";
        EXPECT_GT(fileSize(c.file), static_cast<int64_t>(before.size()));
    }
    // Traced: "stored before" is 1, the failed event takes none, and its retry first stores the
    // notice as 2 and then the event as 3. The later comment and counter cases add no event, so
    // the end stays at 3.
    EXPECT_EQ(IKQLGetEndSeqNum(), 3u) << "the failed event took no number, its notice did";
    EXPECT_EQ(entry(2).messageID(), "LOG205");

    // Everything appended after the failures loads again (without the
    // repeat counter, whose open run the load would summarise).
    ASSERT_EQ(::unlink(counter.c_str()), 0);
    // Stands for a restart: with the entry tree gone and both numbers at 0, what DeSerializeKQLog
    // brings back can only come from the files.
    datacache_kqlentry_destroy();
    IKQLSetStartSeqNum(0);
    IKQLSetEndSeqNum(0);
    ASSERT_EQ(DeSerializeKQLog(), 0u);
    EXPECT_EQ(IKQLGetEndSeqNum(), 3u);
    EXPECT_EQ(entry(3).additionalData().at("Message"), std::string(200, 'e'));
    EXPECT_NE(entry(1).additionalData().at("Comment").find(std::string(100, 'c')), std::string::npos);
}

TEST_F(StoreFullDisk, EventsStoredAfterSpaceReturnsSurviveTheRestart)
{
    // tmpfs hands out whole pages, so event.log can still grow within the page it already holds.
    // That is why the loop below may store some events before one fails, and why it counts them.
    fillUp(storePath("filler"));
    int64_t stored = 0;
    int64_t lengthBeforeFailure = 0;
    uint32_t status = 0;
    for (int i = 0; i < 1000 && status == 0; i++) {
        // Taken before each append, so after the loop it holds the length from just before the
        // failed one; an equal length then means no torn record stayed at the end.
        lengthBeforeFailure = fileSize(storePath("event.log"));
        status = add(eventRecord(0, "TST001", "before " + std::to_string(i)));
        if (status == 0)
            stored++;
    }
    ASSERT_NE(status, 0u) << "the disk never filled";
    EXPECT_EQ(fileSize(storePath("event.log")), lengthBeforeFailure);
    EXPECT_NE(comment(commentRecord(1, std::string(100, 'c'))), 0u);
    // comments.log was still empty and so had no page to grow in: its first record already fails.
    EXPECT_EQ(fileSize(storePath("comments.log")), 0);
    EXPECT_NE(CreateKQLDuplicateEventCounter(), 0u);
    EXPECT_FALSE(fileExists(storePath(KQL_DUPLICATE_COUNTER_FILE)))
        << "a counter that could not be written opens no run";

    // The failed repeat counter is not counted as lost, only the two records are.
    EXPECT_EQ(KQLGetLostEventCount(), 2u) << "the event and the comment";

    ASSERT_EQ(::unlink(storePath("filler").c_str()), 0);
    for (int i = 0; i < 500; i++)
        ASSERT_EQ(add(eventRecord(0, "TST001", "after " + std::to_string(i))), 0u);
    const uint32_t end = IKQLGetEndSeqNum();
    // For example, with 40 events stored before the failure, the notice takes 41 and the 500 new
    // events 42 to 541. Storing the notice also sets the lost count back to 0.
    EXPECT_EQ(end, static_cast<uint32_t>(stored + 1 + 500)) << "the lost-events notice first";
    EXPECT_EQ(entry(static_cast<uint32_t>(stored + 1)).messageID(), "LOG205");
    EXPECT_EQ(KQLGetLostEventCount(), 0u);

    datacache_kqlentry_destroy();
    IKQLSetStartSeqNum(0);
    IKQLSetEndSeqNum(0);
    ASSERT_EQ(DeSerializeKQLog(), 0u);
    EXPECT_EQ(IKQLGetEndSeqNum(), end);
    // As many entries as the highest number means the load left no gap, neither at the failed
    // append nor at the notice.
    EXPECT_EQ(datacache_kqlentry_count(), end);
    EXPECT_EQ(entry(end).additionalData().at("Message"), "after 499");
}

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
    // The records were built with number 0 and add() worked on copies, so the numbers given are
    // filled in here before the bytes are compared with event.log.
    KQLRecSetSeqNumber(first.data(), 1);
    KQLRecSetSeqNumber(second.data(), 2);
    EXPECT_EQ(readStore("event.log"), eventLogOf({first, second}));
}

TEST_F(StoreAppend, AppendsAfterTheStoreFolderWasRemovedMakeItAgain)
{
    // The first event and comment leave their descriptors held; the folder
    // then goes away under them, as a test or an operator may remove it.
    ASSERT_EQ(add(eventRecord(0, "TST001", "first")), 0u);
    ASSERT_EQ(comment(commentRecord(1, "before")), 0u);
    std::filesystem::remove_all(storePath(""));

    Bytes second = eventRecord(0, "TST002", "second");
    ASSERT_EQ(add(second), 0u);
    ASSERT_EQ(comment(commentRecord(2, "after")), 0u);
    // The numbering lives in memory and outlasts the folder: the new event.log begins with event
    // 2. Comment 2 is accepted because the entry tree still holds its event.
    KQLRecSetSeqNumber(second.data(), 2);
    EXPECT_EQ(readStore("event.log"), eventLogOf({second}));
    EXPECT_EQ(readStore("comments.log"), commentFileRecord(commentRecord(2, "after")));
}

TEST_F(StoreAppend, ItemAppendKeepsTheServiceBound)
{
    Bytes buffer(KQL_EVENT_BUF_SIZE, 0);
    auto *record = reinterpret_cast<KQLogEventHeader *>(buffer.data());
    // Leaves 60 bytes of room in the record. A value of 64 cannot fit, while a value of 1 takes 5
    // bytes with its 4-byte item header.
    KQLRecSetSize(record, KQL_EVENT_BUF_SIZE - 60);
    const Bytes before = buffer;
    const Bytes value(64, 'v');
    EXPECT_EQ(IKQLAddEventTLV(record, 5, 64, value.data()), KQL_STATUS_BUF_TOO_SMALL);
    // A refused item must leave the whole buffer as it was, the size and the item count included;
    // the count of 1 further down confirms it.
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
    // One record, so that the repeat below carries the same time to the second.
    const Bytes note = commentRecord(1, "disk replaced");
    ASSERT_EQ(comment(note), 0u);
    KQLEntry_gen merged = entry(1);
    const std::string json = merged.additionalData().at("Comment");
    // Only the tail of the JSON is compared, since the time in front of it varies from run to run.
    EXPECT_NE(json.find("\",\"root\",\"disk replaced\"]"), std::string::npos) << json;
    // The item adds its 4-byte header and a closing null byte to the text: a JSON text of 50
    // characters makes the entry 55 bytes larger.
    EXPECT_EQ(merged.size(), size + json.size() + 5);

    // The same comment again changes nothing.
    ASSERT_EQ(comment(note), 0u);
    EXPECT_EQ(entry(1).size(), merged.size());
    EXPECT_TRUE(logContains("No comment fields changed; skipping write"));

    // A comment for an event the store does not hold is refused but kept in the file.
    const Bytes stray = commentRecord(10, "stray");
    EXPECT_EQ(comment(stray), KQL_STATUS_SEQ_NOT_FOUND);
    Bytes file = readStore("comments.log");
    const Bytes strayRecord = commentFileRecord(stray);
    // The record is looked for at the end of the file, because the comments added earlier stand
    // before it.
    EXPECT_TRUE(std::equal(strayRecord.begin(), strayRecord.end(), file.end() - strayRecord.size()));
}

TEST_F(StoreAppend, RewritesHoldEveryEntryWithItsComment)
{
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(add(eventRecord(0, "TST00" + std::to_string(i))), 0u);
    ASSERT_EQ(comment(commentRecord(2, "looked at")), 0u);
    // The event records are written from the entry tree with the comment already merged in, which
    // is why comments.log can be empty afterwards without the comment being lost.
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
        // additionalData includes the merged comment, so this also shows that event 2 got it back
        // from event.log alone.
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
    // RearrangeEventsComments is called with the write lock held by the caller, and the lock is
    // released before the results are read.
    IKQLRWLGetWriteLock();
    // Drops the three oldest of the events 1 to 5, which leaves 4 and 5. The second argument, 0
    // here and 1 below, decides whether event.log is rewritten.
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
    // The first record follows the 4-byte file header. The file still held all five events before
    // this call, so a first record of 5 shows that the rewrite goes by the entries held.
    EXPECT_EQ(KQLRecSeqNumber(rewritten.data() + 4), 5u) << "only held events are written";
}

TEST_F(StoreAppend, ClearingStartsTheLogOver)
{
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(add(eventRecord(0)), 0u);
    ASSERT_EQ(comment(commentRecord(1, "note")), 0u);
    // These files are planted so that the checks below see them removed; otherwise they would pass
    // simply because the files never existed.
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

TEST_F(StoreAppend, TheArchiveNoticeIsQueuedUnderAFlood)
{
    for (int i = 0; i < 20; i++)
        ASSERT_EQ(add(eventRecord(0, "TST001", "event " + std::to_string(i))), 0u);
    // A queued command is a header, zeroed here, followed by the event record. It is inserted
    // until the queue refuses it; the limit of 2000 only keeps the loop finite.
    Bytes command(KQL_CMD_HDR_LEN, 0);
    const Bytes record = eventRecord(0, "TST002", "flood");
    command.insert(command.end(), record.begin(), record.end());
    uint32_t status = 0;
    for (int i = 0; i < 2000 && status == 0; i++)
        status = InsertEventIntoEventQ(command.data(), static_cast<uint32_t>(command.size()));
    ASSERT_EQ(status, KQL_STATUS_QUEUE_FULL);

    ASSERT_EQ(ArchiveKQLog(1), 0u);
    std::vector<std::string> own;
    for (const Notice &notice : takeNotices()) {
        // The flood's own events come out with the notices and are sifted out, so that exactly one
        // notice from the service must remain.
        if (notice.messageID != "TST002")
            own.push_back(notice.messageID + " " + notice.firstArgument);
    }
    EXPECT_EQ(own, (std::vector<std::string>{"LOG203 18"}));
}

// An event a little below the record limit, with a comment that would take
// it past the limit once merged.
TEST_F(StoreAppend, ALargeEventIsKeptWhenItsCommentNoLongerFits)
{
    Bytes big = eventRecord(0, "TST001", "large");
    // The buffer is widened to the full limit to give the item append room, then cut back to the
    // size the record really has.
    big.resize(KQL_EVENT_BUF_SIZE);
    const std::string raw(KQL_EVENT_BUF_SIZE - 120, 'r');
    ASSERT_EQ(IKQLAddEventTLV(reinterpret_cast<KQLogEventHeader *>(big.data()), TLV_TAG_KQL_Message,
                              static_cast<uint16_t>(raw.size() + 1), raw.c_str()),
              0u);
    big.resize(KQLRecSize(big.data()));
    ASSERT_EQ(add(eventRecord(0, "TST001", "small")), 0u);
    ASSERT_EQ(add(big), 0u);
    ASSERT_EQ(add(eventRecord(0, "TST001", "after")), 0u);
    // The message takes the limit less 120 bytes, so 120 more characters reach the limit before
    // any header is counted. The comment is still accepted with status 0, but stays out of the
    // entry.
    const std::string note(120, 'n');
    ASSERT_EQ(comment(commentRecord(1, "fits")), 0u);
    ASSERT_EQ(comment(commentRecord(2, note)), 0u);
    EXPECT_EQ(entry(2).additionalData().count("Comment"), 0u) << "left out of the merge";

    // Walks event.log from behind its 4-byte header, moving on by the size each record states, and
    // collects the sequence numbers in file order.
    auto storedSeqs = [&] {
        Bytes file = readStore("event.log");
        std::vector<uint32_t> seqs;
        for (size_t offset = 4; offset + KQL_HDR_LEN <= file.size(); offset += KQLRecSize(file.data() + offset))
            seqs.push_back(KQLRecSeqNumber(file.data() + offset));
        return seqs;
    };
    // A comment record has its event's number at offset 0, its text length at offset 6 and the
    // text from offset 8. A length of 130 thus moves the walk on by 138 bytes.
    auto keptComments = [&] {
        Bytes file = readStore("comments.log");
        std::vector<uint32_t> seqs;
        for (size_t offset = 0; offset + 8 <= file.size(); offset += 8 + kql_get_u16(file.data() + offset + 6))
            seqs.push_back(kql_get_u32(file.data() + offset));
        return seqs;
    };
    // Two rounds: a rewrite, then a restart from the rewritten files and a
    // rewrite again; the event and its comment survive both.
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        ASSERT_EQ(ReWriteEventLogFile(), 0u);
        ASSERT_EQ(ReWriteCommentLogFile(), 0u);
        EXPECT_EQ(storedSeqs(), (std::vector<uint32_t>{1, 2, 3}));
        // The comment of event 1 now lives inside its event record and leaves comments.log; the
        // one of event 2 has no other place on disk, so dropping it here would lose it.
        EXPECT_EQ(keptComments(), (std::vector<uint32_t>{2})) << "the comment event.log lacks";

        datacache_kqlentry_destroy();
        IKQLSetStartSeqNum(0);
        IKQLSetEndSeqNum(0);
        // The second round depends on this load: it has to keep hold of the comment it cannot
        // merge, or the next rewrite would empty comments.log.
        ASSERT_EQ(DeSerializeKQLog(), 0u);
        EXPECT_EQ(datacache_kqlentry_count(), 3u);
        EXPECT_EQ(entry(2).additionalData().at("Message"), raw);
        EXPECT_NE(entry(1).additionalData().at("Comment").find("fits"), std::string::npos);
    }
}
