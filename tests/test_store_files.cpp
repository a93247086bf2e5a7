// The log files: creation rules, appends, measurements, loading, and the
// corruption checks with their repairs.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/sm.h"
#include "platform/smfault.h"
#include "records/kqlstatus.h"
#include "store/kqlfiles.h"
#include "tests/support/store_fixture.hpp"

using namespace kqltest;

namespace {

const Bytes kEmptyLog = {1, 0, 0, 0};

// Loads event.log's payload and runs the corruption check over it.
struct CheckedPayload {
    uint32_t status;
    Bytes payload;
};

CheckedPayload checkEvents(const Bytes &payload)
{
    auto *buffer = static_cast<uint8_t *>(SMAllocMem(static_cast<uint32_t>(payload.size())));
    std::memcpy(buffer, payload.data(), payload.size());
    uint32_t size = static_cast<uint32_t>(payload.size());
    uint32_t status = CheckEventsForCorruption(&buffer, &size);
    CheckedPayload out{status, Bytes(buffer, buffer + size)};
    SMFreeMem(buffer);
    return out;
}

CheckedPayload checkComments(const Bytes &file)
{
    auto *buffer = static_cast<uint8_t *>(SMAllocMem(static_cast<uint32_t>(file.size())));
    std::memcpy(buffer, file.data(), file.size());
    uint32_t size = static_cast<uint32_t>(file.size());
    uint32_t status = CheckCommentsForCorruption(&buffer, &size);
    CheckedPayload out{status, Bytes(buffer, buffer + size)};
    SMFreeMem(buffer);
    return out;
}

std::vector<uint32_t> seqNumbers(const Bytes &payload)
{
    std::vector<uint32_t> seqs;
    for (size_t offset = 0; offset < payload.size(); offset += KQLRecSize(payload.data() + offset))
        seqs.push_back(KQLRecSeqNumber(payload.data() + offset));
    return seqs;
}

}  // namespace

using StoreFiles = StoreTest;

TEST_F(StoreFiles, CreatesTheStoreFilesTogether)
{
    EXPECT_EQ(CheckEventLogFile(), KQL_STATUS_EVENTLOG_CREATED);
    EXPECT_EQ(readStore("event.log"), kEmptyLog);
    EXPECT_EQ(fileSize(storePath("comments.log")), 0);

    // A 4-byte log is an empty log and is kept; a lost comment file comes back empty.
    std::remove(storePath("comments.log").c_str());
    EXPECT_EQ(CheckEventLogFile(), KQL_STATUS_COMMENTS_CREATED);
    EXPECT_EQ(fileSize(storePath("comments.log")), 0);
    EXPECT_EQ(CheckEventLogFile(), KQL_STATUS_SUCCESS);

    // A missing or empty event.log starts over, and drops the old comments.
    writeStore("comments.log", commentFileRecord(commentRecord(1, "x")));
    std::remove(storePath("event.log").c_str());
    EXPECT_EQ(CheckEventLogFile(), KQL_STATUS_EVENTLOG_CREATED);
    EXPECT_EQ(fileSize(storePath("comments.log")), 0);
    for (const Bytes &torn : {Bytes{}, Bytes{0x01}, Bytes{0x01, 0x00, 0x00}}) {
        writeStore("event.log", torn);
        EXPECT_EQ(CheckEventLogFile(), KQL_STATUS_EVENTLOG_CREATED) << torn.size();
        EXPECT_EQ(readStore("event.log"), kEmptyLog);
    }
}

TEST_F(StoreFiles, AppendsRecordsAndCommentsAsTheirBytes)
{
    ASSERT_EQ(CheckEventLogFile(), KQL_STATUS_EVENTLOG_CREATED);
    const Bytes first = eventRecord(1);
    const Bytes second = eventRecord(2, "USR0030", "login", 4, 3, "Disk.1");
    ASSERT_EQ(SerializeKQLog(reinterpret_cast<const KQLogEventHeader *>(first.data())), 0u);
    ASSERT_EQ(SerializeKQLog(reinterpret_cast<const KQLogEventHeader *>(second.data())), 0u);
    EXPECT_EQ(readStore("event.log"), eventLogOf({first, second}));

    const Bytes comment = commentRecord(2, "checked");
    ASSERT_EQ(SerializeComments(reinterpret_cast<const KQLogEventHeader *>(comment.data())), 0u);
    EXPECT_EQ(readStore("comments.log"), commentFileRecord(comment));

    Bytes wrongTag = comment;
    kql_put_u16(wrongTag.data() + KQL_HDR_LEN, TLV_TAG_KQL_Message);
    EXPECT_EQ(SerializeComments(reinterpret_cast<const KQLogEventHeader *>(wrongTag.data())),
              KQL_STATUS_FAILURE);
    EXPECT_EQ(readStore("comments.log"), commentFileRecord(comment)) << "nothing more written";

    uint32_t version = 0;
    EXPECT_EQ(GetKQLogVersion(&version), 0u);
    EXPECT_EQ(version, 1u);
}

// The store keeps event.log and comments.log open between appends. Whatever
// replaced or removed a file in between (a rewrite's rename, a clear, a
// repair), the next append lands in the file the path names now, and a
// failed append still leaves the file exactly as long as it was.
TEST_F(StoreFiles, AppendsFollowTheFileThatThePathNamesNow)
{
    ASSERT_EQ(CheckEventLogFile(), KQL_STATUS_EVENTLOG_CREATED);
    const Bytes first = eventRecord(1);
    const Bytes second = eventRecord(2);
    const Bytes third = eventRecord(3);
    auto append = [](const Bytes &record) {
        return SerializeKQLog(reinterpret_cast<const KQLogEventHeader *>(record.data()));
    };
    ASSERT_EQ(append(first), 0u);
    char path[KQL_PATH_MAX];
    ASSERT_EQ(KQLStoreFilePath(KQL_EVENT_LOG_FILE, path), 0);

    // Replaced through a work file and a rename, as a rewrite does.
    ASSERT_EQ(KQLReplaceWhole(path, kEmptyLog.data(), static_cast<uint32_t>(kEmptyLog.size())), 0u);
    ASSERT_EQ(append(second), 0u);
    EXPECT_EQ(readStore("event.log"), eventLogOf({second})) << "after a rename over it";

    // Removed and created again, as a clear does.
    ASSERT_EQ(std::remove(path), 0);
    ASSERT_EQ(CheckEventLogFile(), KQL_STATUS_EVENTLOG_CREATED);
    ASSERT_EQ(append(third), 0u);
    EXPECT_EQ(readStore("event.log"), eventLogOf({third})) << "after a removal";
    EXPECT_EQ(KQLSyncStoreFiles(), 0u);

    // A short write is cut back; the next append is whole.
    SMFaultArm(SM_FAULT_SHORT_WRITE, 0, 1);
    EXPECT_NE(append(first), 0u);
    EXPECT_EQ(readStore("event.log"), eventLogOf({third})) << "as long as before the failure";
    ASSERT_EQ(append(second), 0u);
    EXPECT_EQ(readStore("event.log"), eventLogOf({third, second}));

    // comments.log alike.
    const Bytes comment = commentRecord(3, "checked");
    ASSERT_EQ(SerializeComments(reinterpret_cast<const KQLogEventHeader *>(comment.data())), 0u);
    char comments[KQL_PATH_MAX];
    ASSERT_EQ(KQLStoreFilePath(KQL_COMMENT_LOG_FILE, comments), 0);
    ASSERT_EQ(KQLReplaceWhole(comments, nullptr, 0), 0u);
    ASSERT_EQ(SerializeComments(reinterpret_cast<const KQLogEventHeader *>(comment.data())), 0u);
    EXPECT_EQ(readStore("comments.log"), commentFileRecord(comment));
    KQLCloseStoreFiles();
    EXPECT_EQ(KQLSyncStoreFiles(), 0u) << "nothing held, nothing to force";
}

// A pass's sync in two steps: what it forces is taken under the held-file
// lock, and the wait for storage can then run on another thread while the
// next appends go on; those belong to the next sync. A taken file that is
// replaced or closed meanwhile is still synced through its own descriptor.
TEST_F(StoreFiles, ASyncTakenRunsWhileAppendsGoOn)
{
    ASSERT_EQ(CheckEventLogFile(), KQL_STATUS_EVENTLOG_CREATED);
    const Bytes first = eventRecord(1);
    const Bytes second = eventRecord(2);
    auto append = [](const Bytes &record) {
        return SerializeKQLog(reinterpret_cast<const KQLogEventHeader *>(record.data()));
    };
    ASSERT_EQ(append(first), 0u);
    KQLStoreSync *firstPass = KQLTakeStoreSync();
    ASSERT_NE(firstPass, nullptr);
    EXPECT_EQ(KQLTakeStoreSync(), nullptr) << "nothing appended since the take";

    std::thread appender([&] { EXPECT_EQ(append(second), 0u); });
    appender.join();
    const Bytes comment = commentRecord(1, "checked");
    ASSERT_EQ(SerializeComments(reinterpret_cast<const KQLogEventHeader *>(comment.data())), 0u);
    KQLStoreSync *secondPass = KQLTakeStoreSync();
    ASSERT_NE(secondPass, nullptr);

    // Replaced and closed before the syncs run.
    char path[KQL_PATH_MAX];
    ASSERT_EQ(KQLStoreFilePath(KQL_EVENT_LOG_FILE, path), 0);
    ASSERT_EQ(KQLReplaceWhole(path, kEmptyLog.data(), static_cast<uint32_t>(kEmptyLog.size())), 0u);
    KQLCloseStoreFiles();
    std::thread syncer([&] { EXPECT_EQ(KQLRunStoreSync(firstPass), 0u); });
    syncer.join();
    EXPECT_EQ(KQLRunStoreSync(secondPass), 0u);
    EXPECT_EQ(KQLRunStoreSync(nullptr), 0u);
    EXPECT_EQ(KQLTakeStoreSync(), nullptr);
    EXPECT_EQ(readStore("comments.log"), commentFileRecord(comment));
}

TEST_F(StoreFiles, MeasuresBothFiles)
{
    writeStore("event.log", Bytes(1000, 0));
    uint32_t size = 7;
    EXPECT_EQ(GetKQLSize(&size), KQL_STATUS_FAILURE) << "comments.log missing";
    EXPECT_EQ(size, 1000u);
    writeStore("comments.log", Bytes(24, 0));
    EXPECT_EQ(GetKQLSize(&size), 0u);
    EXPECT_EQ(size, 1024u);
    std::remove(storePath("event.log").c_str());
    EXPECT_EQ(GetKQLSize(&size), KQL_STATUS_FAILURE);
    EXPECT_EQ(size, 0u);

    EXPECT_EQ(GetFileSize(nullptr, &size), KQL_STATUS_FAILURE);
    EXPECT_TRUE(logContains("GetFileSize: File name is NULL"));
}

TEST_F(StoreFiles, LoadsWholeFilesAndRefusesBadRequests)
{
    writeStore("event.log", eventLogOf({eventRecord(1)}));
    uint8_t *buffer = nullptr;
    const uint32_t size = static_cast<uint32_t>(eventRecord(1).size());
    ASSERT_EQ(LoadFileToMemory(storePath("event.log").c_str(), size, &buffer, 4), 0u);
    EXPECT_EQ(KQLRecSeqNumber(buffer), 1u);
    SMFreeMem(buffer);
    EXPECT_EQ(LoadFileToMemory(storePath("event.log").c_str(), size + 5, &buffer, 4),
              KQL_STATUS_FAILURE) << "short read";
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(LoadFileToMemory(storePath("event.log").c_str(), 0, &buffer, 0), KQL_STATUS_FAILURE);
    EXPECT_EQ(LoadFileToMemory(storePath("missing").c_str(), 4, &buffer, 0), KQL_STATUS_FAILURE);

    writeText(storePath("PreviousSequenceLogs.log"), "line one");
    ASSERT_EQ(LoadPreviousSeqFileToMemory(storePath("PreviousSequenceLogs.log").c_str(), 8, &buffer, 0),
              0u);
    EXPECT_STREQ(reinterpret_cast<char *>(buffer), "line one") << "terminated";
    SMFreeMem(buffer);
}

TEST_F(StoreFiles, APowerLossInTheLastRecordDropsOnlyIt)
{
    const std::vector<Bytes> records = {eventRecord(1), eventRecord(2, "RAC1287", "fan"),
                                        eventRecord(3, "PSU0001", "power supply lost")};
    const Bytes whole = concat(records);
    const size_t lastStart = records[0].size() + records[1].size();
    for (size_t cut = lastStart + 1; cut < whole.size(); cut++) {
        writeStore("event.log", eventLogOf({}));
        CheckedPayload checked = checkEvents(Bytes(whole.begin(), whole.begin() + cut));
        ASSERT_EQ(checked.status, 0u) << "cut at " << cut;
        EXPECT_EQ(checked.payload, concat({records[0], records[1]})) << "cut at " << cut;
        EXPECT_EQ(readStore("event.log"), eventLogOf({records[0], records[1]})) << "cut at " << cut;
    }
    auto notices = takeNotices();
    ASSERT_FALSE(notices.empty());
    EXPECT_EQ(notices[0].messageID, "LOG201");
    EXPECT_EQ(notices[0].firstArgument, "Recovered from KQ Log corruption");
    EXPECT_EQ(notices[0].agentID, 66);
    EXPECT_EQ(notices[0].category, 5);
    EXPECT_EQ(notices[0].severity, 3);

    CheckedPayload intact = checkEvents(whole);
    EXPECT_EQ(intact.payload, whole);
    EXPECT_TRUE(takeNotices().empty()) << "no repair, no notice";
}

// A bad record whose size still leads to a sound record (or the end) is
// dropped alone; a bad record after which nothing can be found again cuts
// the payload there.
TEST_F(StoreFiles, ABadRecordIsDroppedAndTheNextWholeRecordKept)
{
    // Each record is built once: a record carries the second it was made in,
    // and what the check keeps is compared byte for byte.
    const Bytes first = eventRecord(1);
    const Bytes second = eventRecord(2);
    const Bytes third = eventRecord(3);
    const Bytes fourth = eventRecord(4);
    Bytes bad = second;
    KQLRecSetCategory(bad.data(), 7);
    CheckedPayload checked = checkEvents(concat({first, bad, third}));
    EXPECT_EQ(checked.payload, concat({first, third}));
    EXPECT_EQ(readStore("event.log"), eventLogOf({first, third}));

    Bytes badSeverity = second;
    KQLRecSetSeverity(badSeverity.data(), 4);
    EXPECT_EQ(checkEvents(concat({first, badSeverity})).payload, first);
    EXPECT_EQ(checkEvents(concat({badSeverity, third, bad, fourth})).payload,
              concat({third, fourth}));

    // A bad category with a size that no longer leads to a record: the
    // next whole record is found again.
    Bytes lost = second;
    KQLRecSetCategory(lost.data(), 7);
    KQLRecSetSize(lost.data(), static_cast<uint16_t>(lost.size() - 2));
    EXPECT_EQ(checkEvents(concat({first, lost, third})).payload, concat({first, third}));

    // A first record of 39 bytes, cut there: it goes, the whole record after it stays.
    Bytes tiny = first;
    KQLRecSetSize(tiny.data(), 39);
    tiny.resize(39);
    writeStore("event.log", eventLogOf({tiny, second}));
    checked = checkEvents(concat({tiny, second}));
    EXPECT_EQ(checked.status, 0u);
    EXPECT_EQ(checked.payload, second);
    EXPECT_EQ(readStore("event.log"), eventLogOf({second}));
    // Nothing whole after it: the file keeps its version word.
    checked = checkEvents(tiny);
    EXPECT_TRUE(checked.payload.empty());
    EXPECT_EQ(readStore("event.log"), kEmptyLog);
    auto notices = takeNotices();
    ASSERT_EQ(notices.size(), 6u);
    EXPECT_EQ(notices[5].messageID, "LOG201");

    // A payload too short for a header is corrupt as well.
    EXPECT_TRUE(checkEvents(concat({first, Bytes(10, 0)})).payload == first);
}

TEST_F(StoreFiles, ABadCommentDropsItAloneOrEverythingAfterWithoutTouchingTheFile)
{
    const Bytes first = commentFileRecord(commentRecord(1, "a"));
    Bytes second = commentFileRecord(commentRecord(2, "b"));
    kql_put_u16(second.data() + 4, 5);
    const Bytes third = commentFileRecord(commentRecord(3, "c"));
    const Bytes file = concat({first, second, third});
    writeStore("comments.log", file);
    CheckedPayload checked = checkComments(file);
    EXPECT_EQ(checked.status, 0u);
    EXPECT_EQ(checked.payload, concat({first, third})) << "the tag alone is bad";
    EXPECT_EQ(readStore("comments.log"), file) << "rewritten later by the load, not here";
    auto notices = takeNotices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].messageID, "LOG202");
    EXPECT_EQ(notices[0].firstArgument, "Recovered from KQ Log comments file corruption");

    Bytes shortLength = commentFileRecord(commentRecord(2, "b"));
    kql_put_u16(shortLength.data() + 6, 3);
    EXPECT_EQ(checkComments(concat({first, shortLength})).payload, first);
    Bytes pastEnd = commentFileRecord(commentRecord(2, "b"));
    pastEnd.pop_back();
    EXPECT_EQ(checkComments(concat({first, pastEnd})).payload, first);
}

TEST_F(StoreFiles, SequenceNumbersAreMadeStrictlyIncreasing)
{
    struct Case {
        std::vector<uint32_t> in;
        uint32_t start, end;
        std::vector<uint32_t> out;
    };
    const Case cases[] = {
        {{5, 6, 6, 3, 9}, 5, 9, {5, 6, 7, 8, 9}},
        {{0, 0}, 1, 2, {1, 2}},
        {{10, 20, 30}, 10, 30, {10, 20, 30}},
        {{7}, 7, 7, {7}},
    };
    for (const Case &c : cases) {
        std::vector<Bytes> records;
        for (uint32_t seq : c.in)
            records.push_back(eventRecord(seq));
        Bytes payload = concat(records);
        uint32_t start = 99, end = 99;
        EXPECT_EQ(ReadStartEndSeqNum(payload.data(), static_cast<uint32_t>(payload.size()), &start, &end), 0u);
        EXPECT_EQ(start, c.start);
        EXPECT_EQ(end, c.end);
        EXPECT_EQ(seqNumbers(payload), c.out);
    }
    uint32_t start = 9, end = 9;
    EXPECT_EQ(ReadStartEndSeqNum(nullptr, 100, &start, &end), 0u);
    EXPECT_EQ(start, 0u);
    EXPECT_EQ(end, 0u);
}

TEST_F(StoreFiles, CopiesFiles)
{
    writeText(root().path() + "/a", "contents");
    EXPECT_EQ(cp((root().path() + "/a").c_str(), (root().path() + "/b").c_str()), 0u);
    EXPECT_EQ(readFile(root().path() + "/b"), readFile(root().path() + "/a"));
    EXPECT_EQ(cp((root().path() + "/missing").c_str(), (root().path() + "/c").c_str()), 1u);
    EXPECT_TRUE(logContains("File open failed"));
}

// An append that finds event.log missing creates it with its version word
// first, so that the load never reads a record as the version; an existing
// log (or anything planted at its path) is never replaced by that creation.
TEST_F(StoreFiles, AnAppendToAMissingLogCreatesItWithItsVersionWord)
{
    ASSERT_FALSE(fileExists(storePath("event.log")));
    std::filesystem::create_directories(std::filesystem::path(storePath("event.log")).parent_path());
    const Bytes record = eventRecord(1);
    ASSERT_EQ(SerializeKQLog(reinterpret_cast<const KQLogEventHeader *>(record.data())), 0u);
    EXPECT_EQ(readStore("event.log"), eventLogOf({record}));

    const Bytes second = eventRecord(2);
    ASSERT_EQ(SerializeKQLog(reinterpret_cast<const KQLogEventHeader *>(second.data())), 0u);
    EXPECT_EQ(readStore("event.log"), eventLogOf({record, second}));

    const std::string outside = root().path() + "/outside-log";
    ::unlink(storePath("event.log").c_str());
    ASSERT_EQ(::symlink(outside.c_str(), storePath("event.log").c_str()), 0);
    EXPECT_NE(SerializeKQLog(reinterpret_cast<const KQLogEventHeader *>(record.data())), 0u);
    EXPECT_FALSE(fileExists(outside));
}
