/*
 * Builds records and log images as raw bytes for the store tests, and sets up the engine's global
 * state around each test. The record builders let the record library fill a buffer of the largest
 * size, then cut it to the size the record states. On the other side, takeRecords and takeNotices
 * decode what the engine queued. Both empty the queue through takeCommands, so a test can look at
 * a given command through only one of the three. StoredLogTest creates the event log file on top
 * of this, before addEvents is used.
 */
#include "tests/support/store_fixture.hpp"

#include <sqlite3.h>

#include <cstring>

#include "engine/ikqlglobals.h"
#include "engine/ikqlthreads.h"
#include "platform/datacache.hpp"
#include "records/kqlogsupt.h"
#include "store/kqlappend.h"
#include "store/kqlfiles.h"

namespace kqltest {

Bytes eventRecord(uint32_t seq, const std::string &messageID, const std::string &message,
                  uint16_t category, uint16_t severity, const std::string &fqdd)
{
    Bytes buffer(KQL_EVENT_BUF_SIZE);
    auto *record = reinterpret_cast<KQLogEventHeader *>(buffer.data());
    // An empty fqdd is passed as null, so the creating call sees no value rather than an empty
    // one.
    uint32_t status = KQLOGSUPTCreateEvent(66, category, severity, messageID.c_str(), message.c_str(),
                                           fqdd.empty() ? nullptr : fqdd.c_str(), nullptr, record,
                                           KQL_EVENT_BUF_SIZE);
    EXPECT_EQ(status, 0u);
    // The creating call takes no sequence number, so it is written into the finished header.
    KQLRecSetSeqNumber(buffer.data(), seq);
    buffer.resize(KQLRecSize(buffer.data()));
    return buffer;
}

Bytes commentRecord(uint32_t seq, const std::string &comment, const std::string &user)
{
    Bytes buffer(KQL_EVENT_BUF_SIZE);
    auto *record = reinterpret_cast<KQLogEventHeader *>(buffer.data());
    EXPECT_EQ(KQLOGSUPTCreateEventWithComment(seq, comment.c_str(), user.c_str(), record,
                                              KQL_EVENT_BUF_SIZE),
              0u);
    buffer.resize(KQLRecSize(buffer.data()));
    return buffer;
}

Bytes commentFileRecord(const Bytes &commentRecord)
{
    // Of the header only the bytes from KQL_HDR_OFF_SEQNUMBER up to offset 8 are kept; the rest of
    // it is dropped and the body follows directly. The input must hold at least KQL_HDR_LEN bytes.
    Bytes out(commentRecord.begin() + KQL_HDR_OFF_SEQNUMBER, commentRecord.begin() + 8);
    out.insert(out.end(), commentRecord.begin() + KQL_HDR_LEN, commentRecord.end());
    return out;
}

Bytes concat(const std::vector<Bytes> &parts)
{
    Bytes out;
    for (const auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Gives the first column of the first row. A failed open, an SQL error or an empty result gives no
// value, while an SQL NULL reads as 0.
std::optional<int64_t> sqliteInteger(const std::string &file, const std::string &sql)
{
    sqlite3 *db = nullptr;
    std::optional<int64_t> value;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt *statement = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW)
            value = sqlite3_column_int64(statement, 0);
        // The statement goes first, since sqlite3_close refuses a connection with open statements.
        // Both calls accept null, and a failed open can still leave a handle to close.
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return value;
}

std::vector<uint16_t> itemTags(const Bytes &record)
{
    std::vector<uint16_t> tags;
    KQLItemIter it;
    KQLItemIterInit(&it, record.data());
    uint32_t offset = 0;
    // The offsets count from the start of the record. Tags keep the record's order, and repeated
    // ones stay in the list.
    while (KQLItemIterNext(&it, &offset))
        tags.push_back(KQLTlvTag(record.data() + offset));
    return tags;
}

Bytes eventLogOf(const std::vector<Bytes> &records)
{
    // The image starts with these four bytes, and the records follow without gaps; an empty list
    // gives the four bytes alone.
    Bytes out = {1, 0, 0, 0};
    Bytes body = concat(records);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

void StoreTest::SetUp()
{
    KqlTest::SetUp();
    // A failed allocation ends SetUp here, so the two setters below do not run without the
    // globals.
    ASSERT_EQ(IKQLGlobalsAlloc(), 0u);
    IKQLGlobalsSetExitingFlag(0);
    IKQLSetPopStatus(KQL_POP_STATUS_READY);
}

void StoreTest::TearDown()
{
    // Undoes SetUp in reverse: the engine's state goes before the base fixture's.
    IKQLGlobalsFree();
    datacache_kqlentry_destroy();
    KqlTest::TearDown();
}

std::string StoreTest::storePath(const std::string &file) const
{
    return resolve("/flash/data1/KQL/" + file);
}

std::string StoreTest::runtimePath(const std::string &file) const
{
    return resolve("/var/run/kqlpop/" + file);
}

std::string StoreTest::archivePath(const std::string &file) const
{
    return resolve("/mmc1/mas024/" + file);
}

void StoreTest::writeStore(const std::string &file, const Bytes &bytes) const
{
    writeFile(storePath(file), bytes);
}

Bytes StoreTest::readStore(const std::string &file) const
{
    return readFile(storePath(file));
}

std::vector<Bytes> StoreTest::takeCommands()
{
    std::vector<Bytes> commands;
    for (;;) {
        // The lock is taken anew for each entry and covers both the removal and the count, so
        // eventQSize stays in step with the list.
        IKQLEventQLock();
        SMSLListEntry *entry = SMSLListRemoveEntryAtHead(piKQLGlobalsData->pgKQLEventQ);
        if (entry != nullptr)
            piKQLGlobalsData->eventQSize--;
        IKQLEventQUnLock();
        if (entry == nullptr)
            return commands;
        // The bytes are copied before the entry that owns them is freed.
        commands.emplace_back(entry->pData, entry->pData + entry->dataSize);
        SMSLListEntryFree(entry);
    }
}

std::vector<Bytes> StoreTest::takeRecords()
{
    std::vector<Bytes> records;
    for (const Bytes &command : takeCommands()) {
        const uint8_t *record = command.data() + KQL_CMD_HDR_LEN;
        // The length comes from the record itself, so anything after it in the command is left
        // out. Every queued command must therefore carry a record behind its header.
        records.emplace_back(record, record + KQLRecSize(record));
    }
    return records;
}

std::vector<Notice> StoreTest::takeNotices()
{
    std::vector<Notice> notices;
    for (const Bytes &command : takeCommands()) {
        const uint8_t *record = command.data() + KQL_CMD_HDR_LEN;
        Notice notice;
        // One byte more than the field, for the terminator that the assignment below relies on.
        char id[KQL_MSGID_FIELD_LEN + 1];
        KQLRecCopyMessageID(record, id);
        notice.messageID = id;
        notice.agentID = KQLRecAgentID(record);
        notice.category = KQLRecCategory(record);
        notice.severity = KQLRecSeverity(record);
        void *value = nullptr;
        uint16_t length = 0;
        // The argument is copied up to its first zero byte, whatever length says. The free below
        // also runs after a failed lookup, so value has to start as null.
        if (KQLOGSUPTGetValueFromTag(reinterpret_cast<const KQLogEventHeader *>(record),
                                     TLV_TAG_KQL_MessageArgs, &value, &length) == 0)
            notice.firstArgument = std::string(static_cast<char *>(value));
        KQLOGSUPTFreeValue(value);
        notices.push_back(notice);
    }
    return notices;
}

void StoredLogTest::SetUp()
{
    StoreTest::SetUp();
    // Any other status fails the setup, so these tests start from a log file created just now.
    ASSERT_EQ(CheckEventLogFile(), KQL_STATUS_EVENTLOG_CREATED);
}

void StoredLogTest::addEvents(int count)
{
    // addEvents(3) adds "event 0" to "event 2", each built with sequence number 0. A failed
    // assertion leaves only this method, not the test that called it.
    for (int i = 0; i < count; i++) {
        Bytes record = eventRecord(0, "TST001", "event " + std::to_string(i));
        ASSERT_EQ(AddKQLogEvent(reinterpret_cast<KQLogEventHeader *>(record.data())), 0u);
    }
}

}  // namespace kqltest
