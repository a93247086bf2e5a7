// The event databases: remote-support rows pruned by age and count, read
// back by job over the bus; the volatile event table.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "records/kqlstatus.h"
#include "side/kqleventdb.h"
#include "engine/kqlpipeline.h"
#include "tests/support/pipeline_fixture.hpp"
#include "tests/support/service_loop.hpp"
#include "tests/support/store_fixture.hpp"

using namespace kqltest;

namespace {

// Exercises the two event stores through their own functions and then looks at the outcome from
// outside, with a separate read-only SQLite connection or a call over a private bus. Rows built
// here go into the remote-support database, where pruning, lookup by job, the cut of long messages
// and the refusal of symbolic links are checked. The volatile table needs a fixed order of calls:
// it is created before an insert and refuses inserts again once closed. Expected counts build on
// the inserts made earlier in the same test, so adding or moving one shifts the numbers after it.
HelvoraKQLEvent row(uint32_t time, uint32_t seq, const char *job, const char *message = "done")
{
    HelvoraKQLEvent r{};
    r.timeStamp = time;
    r.sequenceNumber = seq;
    std::snprintf(r.jobID, sizeof r.jobID, "%s", job);
    std::snprintf(r.messageID, sizeof r.messageID, "%s", "SRV001");
    std::snprintf(r.message, sizeof r.message, "%s", message);
    return r;
}

class EventDatabase : public KqlTest {
protected:
    // The event table is closed before the base class tears down the root that holds its file.
    void TearDown() override
    {
        KQLDBClose();
        KqlTest::TearDown();
    }

    // One integer from a query on a database file of the root.
    int64_t query(const std::string &fixedPath, const std::string &sql)
    {
        // A connection of its own shows what has reached the file. Read-only mode without the
        // create flag means that asking about a missing database does not make one.
        sqlite3 *db = nullptr;
        sqlite3_open_v2(resolve(fixedPath).c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
        sqlite3_stmt *statement = nullptr;
        // -1 stays when the query cannot be prepared or gives no row, so a failed query cannot
        // pass for a count of 0.
        int64_t value = -1;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW)
            value = sqlite3_column_type(statement, 0) == SQLITE_NULL ? -2 : sqlite3_column_int64(statement, 0);
        // The statement has to be finalized first, since sqlite3_close refuses a connection that
        // still has one. Finalizing a null statement does nothing.
        sqlite3_finalize(statement);
        sqlite3_close(db);
        return value;
    }
};

}  // namespace

TEST_F(EventDatabase, RowsOlderThanAYearAndBeyond200Go)
{
    const uint32_t now = 1700000000;
    // 31536001 seconds are 365 days and one second, so this row lies just outside the year before
    // `now`, while the next one, 100 seconds old, lies well inside.
    ASSERT_EQ(ADD_Helvora_KQL_Into_DB(KQL_HELVORA_DB_PATH, row(now - 31536001, 1, "JID_old")), 0u);
    ASSERT_EQ(ADD_Helvora_KQL_Into_DB(KQL_HELVORA_DB_PATH, row(now - 100, 2, "JID_keep")), 0u);
    ASSERT_EQ(ADD_Helvora_KQL_Into_DB(KQL_HELVORA_DB_PATH, row(now, 3, "JID_new")), 0u);
    EXPECT_EQ(query(KQL_HELVORA_DB_PATH, "SELECT COUNT(*) FROM HelvoraKQLTable"), 2);
    EXPECT_EQ(query(KQL_HELVORA_DB_PATH, "SELECT COUNT(*) FROM HelvoraKQLTable WHERE JobId='JID_old'"), 0);

    // Sequence numbers 4 to 200 add 197 rows to the two that are left, which makes 199. Number 201
    // fills the table to 200, and number 202 has to push one out.
    for (uint32_t seq = 4; seq <= 200; seq++)
        ASSERT_EQ(ADD_Helvora_KQL_Into_DB(KQL_HELVORA_DB_PATH, row(now, seq, "JID_many")), 0u);
    EXPECT_EQ(query(KQL_HELVORA_DB_PATH, "SELECT COUNT(*) FROM HelvoraKQLTable"), 199);
    ASSERT_EQ(ADD_Helvora_KQL_Into_DB(KQL_HELVORA_DB_PATH, row(now, 201, "JID_many")), 0u);
    EXPECT_EQ(query(KQL_HELVORA_DB_PATH, "SELECT COUNT(*) FROM HelvoraKQLTable"), 200);
    ASSERT_EQ(ADD_Helvora_KQL_Into_DB(KQL_HELVORA_DB_PATH, row(now, 202, "JID_many")), 0u);
    EXPECT_EQ(query(KQL_HELVORA_DB_PATH, "SELECT COUNT(*) FROM HelvoraKQLTable"), 200);
    // JID_keep is the earliest inserted of the remaining rows and also has the lowest time stamp.
    EXPECT_EQ(query(KQL_HELVORA_DB_PATH, "SELECT COUNT(*) FROM HelvoraKQLTable WHERE JobId='JID_keep'"), 0)
        << "the row inserted first went";
}

TEST_F(EventDatabase, RowsOfAJobAreCountedAndRead)
{
    uint32_t count = 9;
    EXPECT_EQ(GetMatchingRowCount("JID_1", &count), KQL_DB_FAILED) << "no database yet";
    // With no database present, a bad job ID still gets its own status, so the argument is checked
    // before the database is opened.
    EXPECT_EQ(GetMatchingRowCount("", &count), KQL_DB_BAD_JOB_ID);
    EXPECT_EQ(GetMatchingRowCount(nullptr, &count), KQL_DB_BAD_JOB_ID);
    // Rows 1 to 3 belong to JID_3 and rows 4 to 150 to JID_150, which gives that job 147 rows.
    for (uint32_t seq = 1; seq <= 150; seq++)
        ADD_Helvora_KQL_Into_DB(KQL_HELVORA_DB_PATH, row(1700000000, seq, seq <= 3 ? "JID_3" : "JID_150"));
    ASSERT_EQ(GetMatchingRowCount("JID_3", &count), 0u);
    EXPECT_EQ(count, 3u);

    // The list is a count followed by its events, so it is laid over a raw buffer that must live
    // as long as `list` is used.
    std::vector<uint8_t> buffer(KQL_HELVORA_LIST_BUFFER);
    auto *list = reinterpret_cast<HelvoraKQLList *>(buffer.data());
    // The count works both ways: it goes in as the number of rows wanted and comes back as the
    // number delivered. Asking for 147 yields 100, the most one call returns here.
    list->NoOfHelvoraKQLogEvent = 147;
    ASSERT_EQ(GetHelvoraKQLByJobid("JID_150", list), 0u);
    EXPECT_EQ(list->NoOfHelvoraKQLogEvent, 100u);
    EXPECT_STREQ(list->events[0].jobID, "JID_150");
    EXPECT_STREQ(list->events[99].messageID, "SRV001");
    // The call before overwrote the count, so it is set again. JID_3 has three rows, and asking
    // for four fails instead of returning a short list.
    list->NoOfHelvoraKQLogEvent = 4;
    EXPECT_EQ(GetHelvoraKQLByJobid("JID_3", list), KQL_DB_FAILED) << "fewer rows than wanted";
}

TEST_F(EventDatabase, TheJobQueryOverTheBus)
{
    // Locals are destroyed in reverse order, so the client goes first, then the service loop, and
    // the bus they both use last.
    PrivateBus bus;
    ServiceLoop loop;
    ASSERT_TRUE(loop.waitServing(bus));
    BusClient client;
    for (uint32_t seq = 1; seq <= 3; seq++)
        ADD_Helvora_KQL_Into_DB(KQL_HELVORA_DB_PATH, row(1700000000 + seq, 40 + seq, "JID_777", "step"));

    auto reply = client.callManager("GetHelvoraKQLFromJobId", "s", "JID_777");
    ASSERT_GE(reply.result, 0) << reply.errorName;
    int32_t status = -9;
    uint32_t count = 0;
    // The reply has to be read in the order of its signature: status and count first, then the
    // array of rows.
    ASSERT_GE(sd_bus_message_read(reply.message.get(), "iu", &status, &count), 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(count, 3u);
    ASSERT_GE(sd_bus_message_enter_container(reply.message.get(), 'a', "(ttsss)"), 0);
    int elements = 0;
    uint64_t time = 0, seq = 0;
    const char *job = nullptr, *id = nullptr, *message = nullptr;
    // The read returns 0 at the end of the array and a negative value on an error, and both end
    // the loop. The element count checked afterwards tells a complete array from a broken one. The
    // strings belong to the reply message and are valid while it lives.
    while (sd_bus_message_read(reply.message.get(), "(ttsss)", &time, &seq, &job, &id, &message) > 0) {
        elements++;
        EXPECT_STREQ(job, "JID_777");
        EXPECT_STREQ(message, "step");
        // `elements` has already been raised, so the first row must carry 41 and the last 43: the
        // rows arrive in ascending order.
        EXPECT_EQ(seq, 40u + elements);
    }
    EXPECT_EQ(elements, 3);

    auto empty = client.callManager("GetHelvoraKQLFromJobId", "s", "");
    ASSERT_GE(sd_bus_message_read(empty.message.get(), "iu", &status, &count), 0);
    // An empty job ID is answered with a normal reply that carries status 2. `count` still held 3
    // from the first reply, so the 0 comes from this one.
    EXPECT_EQ(status, 2);
    EXPECT_EQ(count, 0u);
}

TEST_F(EventDatabase, TheVolatileEventTable)
{
    Bytes record = eventRecord(5, "SRV001", "first");
    EXPECT_EQ(ADD_KQL_Into_DB(reinterpret_cast<KQLogEventHeader *>(record.data())), KQL_STATUS_FAILURE)
        << "before the table exists";
    ASSERT_EQ(Create_KQL_DB(), 0u);
    ASSERT_EQ(ADD_KQL_Into_DB(reinterpret_cast<KQLogEventHeader *>(record.data())), 0u);
    // It has the same sequence number, 5, as the first record, so the insert replaces that row and
    // the table still counts one.
    Bytes replacement = eventRecord(5, "SRV002", "second");
    // An item is a two-byte tag, a two-byte length and then the value, here the three bytes 0,
    // 'x', 0.
    uint8_t head[4];
    kql_put_u16(head, TLV_TAG_KQL_MessageArgs);
    kql_put_u16(head + 2, 3);
    replacement.insert(replacement.end(), head, head + 4);
    replacement.insert(replacement.end(), {0, 'x', 0});
    // The header was filled in before the item was appended, so the size and the item count must
    // both be brought up to date or the new item is not covered by them.
    KQLRecSetSize(replacement.data(), static_cast<uint16_t>(replacement.size()));
    KQLRecSetTlvCount(replacement.data(), KQLRecTlvCount(replacement.data()) + 1);
    ASSERT_EQ(ADD_KQL_Into_DB(reinterpret_cast<KQLogEventHeader *>(replacement.data())), 0u);
    EXPECT_EQ(query(KQL_EVENT_TABLE_DB_PATH, "SELECT COUNT(*) FROM KQLTable"), 1);
    // -2 is what query() returns for NULL, which sqlite3_column_int64 alone would report as 0.
    EXPECT_EQ(query(KQL_EVENT_TABLE_DB_PATH, "SELECT MessageArg FROM KQLTable"), -2)
        << "arguments that begin with a 0 byte are stored as NULL";
    EXPECT_EQ(query(KQL_EVENT_TABLE_DB_PATH, "SELECT COUNT(*) FROM KQLTable WHERE MsgID='SRV002'"), 1);

    // A second creation starts an empty table and the insert keeps working.
    ASSERT_EQ(Create_KQL_DB(), 0u);
    EXPECT_EQ(query(KQL_EVENT_TABLE_DB_PATH, "SELECT COUNT(*) FROM KQLTable"), 0);
    EXPECT_EQ(ADD_KQL_Into_DB(reinterpret_cast<KQLogEventHeader *>(record.data())), 0u);
    EXPECT_EQ(KQLDBClose(), 0u);
    EXPECT_EQ(ADD_KQL_Into_DB(reinterpret_cast<KQLogEventHeader *>(record.data())), KQL_STATUS_FAILURE);
}

namespace {

using RemoteSupportRow = kqltest::PipelineTest;

// The row read back for a job, or an entry with the sequence number 0.
HelvoraKQLEvent rowOfJob(const char *job)
{
    std::vector<uint8_t> buffer(KQL_HELVORA_LIST_BUFFER, 0);
    auto *list = reinterpret_cast<HelvoraKQLList *>(buffer.data());
    // Exactly one row is asked for, so each case below needs a job ID of its own.
    list->NoOfHelvoraKQLogEvent = 1;
    EXPECT_EQ(GetHelvoraKQLByJobid(job, list), 0u) << job;
    // The entry is returned by value because the buffer ends with this function.
    return list->events[0];
}

}  // namespace

// The bus handler builds the items in key order, so "JobID" comes before
// "Message"; the row carries the message wherever its item stands.
TEST_F(RemoteSupportRow, CarriesTheMessageWhereverItsItemStands)
{
    struct Case {
        const char *name;
        const char *messageID;  // SRV900 is not in the registry: its items stay in their order
        std::vector<std::pair<uint16_t, std::string>> items;
        const char *job;
        std::string message;
    };
    // The row holds 256 bytes of message. 253 letters and the five bytes of "&amp;" make 258, so
    // the entity is dropped whole and 253 letters remain. 255 letters and a two-byte character
    // make 257, so 255 remain.
    const Case cases[] = {
        {"job ID, then message", "SRV900", {{TLV_TAG_KQL_Jobid, "JID_1"}, {TLV_TAG_KQL_Message, "collected"}},
         "JID_1", "collected"},
        {"message, then job ID", "SRV900", {{TLV_TAG_KQL_Message, "collected too"}, {TLV_TAG_KQL_Jobid, "JID_2"}},
         "JID_2", "collected too"},
        {"job ID, other items, message", "srv900",
         {{TLV_TAG_KQL_FQDD, "iDRAC.Embedded.1"}, {TLV_TAG_KQL_Jobid, "JID_3"}, {TLV_TAG_KQL_UserName, "root"},
          {TLV_TAG_KQL_Message, "third"}},
         "JID_3", "third"},
        {"a message longer than the row's 256 characters", "SRV900",
         {{TLV_TAG_KQL_Jobid, "JID_4"}, {TLV_TAG_KQL_Message, std::string(300, 'm')}}, "JID_4",
         std::string(256, 'm')},
        // The row's cut splits neither an entity reference nor a character.
        {"an entity across the row's bound", "SRV900",
         {{TLV_TAG_KQL_Jobid, "JID_5"}, {TLV_TAG_KQL_Message, std::string(253, 'm') + "&amp;" + std::string(9, 'm')}},
         "JID_5", std::string(253, 'm')},
        {"a character across the row's bound", "SRV900",
         {{TLV_TAG_KQL_Jobid, "JID_6"}, {TLV_TAG_KQL_Message, std::string(255, 'm') + "\u00e9" + std::string(9, 'm')}},
         "JID_6", std::string(255, 'm')},
    };
    for (const Case &c : cases) {
        kqltest::Event e(c.messageID, "");
        for (const auto &[tag, text] : c.items)
            e.add(tag, text);
        ASSERT_EQ(ProcessKQLogEvent(e.get()), 0u) << c.name;
        HelvoraKQLEvent stored = rowOfJob(c.job);
        EXPECT_EQ(std::string(stored.message), c.message) << c.name;
        EXPECT_EQ(std::string(stored.jobID), c.job) << c.name;
        // 0 is what rowOfJob() gives when it finds nothing, so another number shows that a row was
        // really read.
        EXPECT_NE(stored.sequenceNumber, 0u) << c.name;
    }
}

// The database files are never opened through a link planted in their
// place: neither an existing file nor a new one at the link's target.
TEST_F(EventDatabase, ADatabaseLinkIsNotFollowed)
{
    const std::string victim = root().path() + "/victim";
    const std::string dangling = root().path() + "/made-through-the-link.db";
    writeText(victim, "precious\n");
    const std::string link = resolve(KQL_HELVORA_DB_PATH);
    // The directory must exist before a link can be placed in it, because no database has been
    // made in this root yet.
    std::filesystem::create_directories(std::filesystem::path(link).parent_path());
    for (const std::string &target : {victim, dangling}) {
        SCOPED_TRACE(target);
        ::unlink(link.c_str());
        ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
        // Both ways in are tried on the same link: the insert, which would create or write a file,
        // and the count, which would read one.
        EXPECT_EQ(ADD_Helvora_KQL_Into_DB(KQL_HELVORA_DB_PATH, row(1700000000, 1, "JID_1")), KQL_DB_FAILED);
        uint32_t count = 0;
        EXPECT_EQ(GetMatchingRowCount("JID_1", &count), KQL_DB_FAILED);
    }
    Bytes kept = readFile(victim);
    EXPECT_EQ(std::string(kept.begin(), kept.end()), "precious\n");
    EXPECT_FALSE(fileExists(dangling)) << "a database made through the link";
}
