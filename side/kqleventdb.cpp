// The event databases. Remote-support rows go into KQL.db through the
// database layer, pruned to a year and 200 rows: opened and closed around
// every call here, kept open by the worker's writer (side/kqlremoterows);
// the volatile event table stays open with one prepared insert.
#include "side/kqleventdb.h"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/dlog.h"
#include "platform/kqlhold.hpp"
#include "platform/kqlpaths.h"
#include "platform/sm.h"
#include "records/kqlitems.hpp"
#include "records/kqlstatus.h"
#include "side/kqlhelvorarows.hpp"

// The build stops here if a changed field or padding moves the row away from 300 bytes, because
// the code below copies its fields by their declared sizes.
static_assert(sizeof(HelvoraKQLEvent) == 300);

namespace {

using namespace std::chrono_literals;

// Attempts in total, the first one included, so a call that keeps failing sleeps twice: two
// seconds in all with a 1000 ms pause.
constexpr int kAttempts = 3;
// 365 days of 86,400 seconds each; a leap day is not counted.
constexpr int64_t kOneYear = 31536000;

// The order matters: createHelvoraTable and InitGetRowbyColumnValueMatch take the first two names
// as integers (i < 2) and the rest as text. A column inserted or moved here needs that test
// changed as well, along with the values listed in addRow.
const char *const helvora_kql_table_col[] = {"TimeStamp", "Sequencenumber", "JobId", "MsgId", "Message"};
constexpr int kColumnCount = 5;

// Run on each successful open of an existing file, so a database that lacks the table gains it. It
// has to describe the same five columns as createHelvoraTable, which builds the table for a new
// file. The primary key spans all the columns, so two rows may share a time and a sequence number
// as long as some other column differs.
constexpr const char *kEnsureTable =
    "CREATE TABLE IF NOT EXISTS HelvoraKQLTable (\t\t\t\t\t\tTimeStamp INT  NOT NULL,\t\t\t\t\t\t"
    "Sequencenumber INT  NOT NULL,\t\t\t\t\t\tJobId TEXT NOT NULL,\t\t\t\t\t\tMsgId TEXT NOT "
    "NULL,\t\t\t\t\t\tMessage TEXT NOT NULL,\t\t\t\t\t\tPRIMARY KEY (TimeStamp ,Sequencenumber "
    ",JobId ,MsgId , Message));";

// InstanceID is the integer primary key, which SQLite uses as the rowid. ADD_KQL_Into_DB fills it
// with the record's sequence number.
constexpr const char *kEventTable =
    "CREATE TABLE IF NOT EXISTS KQLTable(                                                      "
    "                          InstanceID INTEGER UNIQUE NOT NULL PRIMARY KEY,                 "
    "                                                               TimeStamp INTEGER NOT "
    "NULL,                                                                                "
    "Severity INTEGER NOT NULL,                                                                 "
    "               Category INTEGER NOT NULL,                                                  "
    "                              AgentID INTEGER NOT NULL,\t\t\t\t\t\t\t\t\t\tMsgID "
    "TEXT,\t\t\t\t\t\t\t\t\t\tMessage TEXT,\t\t\t\t\t\t\t\t\t\tMessageArg "
    "BLOB,\t\t\t\t\t\t\t\t\t\tFQDD TEXT,\t\t\t\t\t\t\t\t\t\tComment "
    "TEXT,\t\t\t\t\t\t\t\t\t\tConfigResult TEXT,\t\t\t\t\t\t\t\t\t\tRawEventdata TEXT        "
    "                                                                        );";

// The placeholders are bound by position in ADD_KQL_Into_DB, 1 for InstanceID up to 12 for
// RawEventdata, so the column list and the bind calls must change together. OR REPLACE makes a
// record with an already stored sequence number overwrite the older row instead of failing.
constexpr const char *kEventInsert =
    "INSERT OR REPLACE INTO KQLTable "
    "(InstanceID,TimeStamp,Severity,Category,AgentID,MsgID,Message,MessageArg,FQDD,Comment,"
    "ConfigResult,RawEventdata) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// A call of the database layer under the retry rule: a negative (transient)
// result is tried again, three attempts in all, with a pause between them.
template <typename Call>
int32_t retry(Call call, std::chrono::milliseconds pause)
{
    // This value would be returned only if no attempt were made; otherwise it holds the result of
    // the last call.
    int32_t result = -1;
    for (int attempt = 0; attempt < kAttempts; attempt++) {
        // The pause comes before a repeat, not after a failure, so the last failed attempt returns
        // without waiting.
        if (attempt > 0)
            std::this_thread::sleep_for(pause);
        result = call();
        // A positive result ends the loop as well, even when it is not a success. Callers
        // therefore still test what they get, mostly with ok().
        if (result >= 0)
            break;
    }
    return result;
}

// DEDL_DONE counts as success beside 0. closeDatabase is stricter and accepts 0 alone.
bool ok(int32_t result) { return result == 0 || result == DEDL_DONE; }

// Fills the whole fixed array: text longer than DEDL_NAME_MAX - 1 characters is cut, and the bytes
// after a shorter name are zero.
void setName(char (&name)[DEDL_NAME_MAX], const char *text)
{
    std::memset(name, 0, sizeof name);
    std::snprintf(name, sizeof name, "%s", text);
}

// The length of 4 goes with the 32-bit member set here; integer64Value sets the 64-bit member with
// a length of 8. Member and length must stay paired.
DEDLColumnValue integerValue(const char *name, int32_t value)
{
    DEDLColumnValue v{};
    setName(v.name, name);
    v.type = DEDL_TYPE_INTEGER;
    v.value.integer = value;
    v.length = 4;
    return v;
}

// A 64-bit integer value.
DEDLColumnValue integer64Value(const char *name, int64_t value)
{
    DEDLColumnValue v{};
    setName(v.name, name);
    v.type = DEDL_TYPE_INTEGER;
    v.value.integer64 = value;
    v.length = 8;
    return v;
}

// A text value owning a malloc'd copy (freed by Free_GetRowRequest).
DEDLColumnValue textValue(const char *name, const char *text)
{
    // Null input becomes an empty string, so a null text pointer in the result can only mean that
    // strdup failed. Callers test for that before they use the value.
    DEDLColumnValue v{};
    setName(v.name, name);
    v.type = DEDL_TYPE_TEXT;
    v.value.text = strdup(text != nullptr ? text : "");
    v.length = v.value.text != nullptr ? static_cast<int32_t>(std::strlen(v.value.text)) : 0;
    return v;
}

// All fields but the table name start at zero, so a caller sets just the ones its operation needs.
DEDLTableRequest tableRequest()
{
    DEDLTableRequest request{};
    setName(request.tableName, KQL_HELVORA_TABLE);
    return request;
}

// Builds a JobId = jobID test on the heap, or returns null when either allocation fails, with
// nothing left behind. The condition and its text come from the malloc family because
// Free_GetRowRequest later releases both with free.
DEDLCondition *jobCondition(const char *jobID)
{
    auto *condition = static_cast<DEDLCondition *>(std::calloc(1, sizeof(DEDLCondition)));
    if (condition == nullptr)
        return nullptr;
    condition->column = textValue("JobId", jobID);
    condition->comparison = DEDL_COMPARE_EQUAL;
    if (condition->column.value.text == nullptr) {
        std::free(condition);
        return nullptr;
    }
    return condition;
}

// Releases only what the values point to, not the array itself, which may be on the stack as in
// addRow. Text pointers that were never filled are null, and free ignores those.
void freeValues(DEDLColumnValue *values, int count)
{
    for (int i = 0; values != nullptr && i < count; i++)
        if (values[i].type == DEDL_TYPE_TEXT || values[i].type == DEDL_TYPE_BLOB)
            std::free(values[i].value.text);
}

// Only a result of 0 counts as closed. The callers turn a failed close into a failed call, even
// when the work before it succeeded.
uint32_t closeDatabase(DEDLContext *context)
{
    int32_t result = retry([&] { return DEDL_DatabaseClose(context); }, 1000ms);
    return result == 0 ? KQL_DB_OK : KQL_DB_FAILED;
}

// Makes the table of a newly created file from column definitions. Setting primaryKey on all five
// gives the combined key that kEnsureTable spells out in SQL.
uint32_t createHelvoraTable(DEDLContext *context)
{
    DEDLColumnDef columns[kColumnCount] = {};
    for (int i = 0; i < kColumnCount; i++) {
        setName(columns[i].name, helvora_kql_table_col[i]);
        columns[i].type = i < 2 ? DEDL_TYPE_INTEGER : DEDL_TYPE_TEXT;
        columns[i].primaryKey = 1;
        columns[i].unique = 0;
        columns[i].notNull = 1;
    }
    DEDLTableRequest request = tableRequest();
    request.items = columns;
    request.itemCount = kColumnCount;
    return ok(retry([&] { return DEDL_CreateTable(context, &request); }, 1000ms)) ? KQL_DB_OK
                                                                                  : KQL_DB_FAILED;
}

// Stores one row without pruning. The column values own copies of the three texts, which are freed
// on every path once the database call has returned.
uint32_t addRow(DEDLContext *context, const HelvoraKQLEvent &row)
{
    // Each buffer is one byte longer than its field and starts zeroed, so a field filled to its
    // last byte without a terminator still becomes a proper C string.
    char jobID[sizeof row.jobID + 1] = {};
    char messageID[sizeof row.messageID + 1] = {};
    char message[sizeof row.message + 1] = {};
    std::memcpy(jobID, row.jobID, sizeof row.jobID);
    std::memcpy(messageID, row.messageID, sizeof row.messageID);
    std::memcpy(message, row.message, sizeof row.message);
    DEDLColumnValue values[kColumnCount] = {
        // The row's time is unsigned 32-bit seconds (up to 2106); stored as
        // that value, not as a signed 32-bit one that turns negative in 2038.
        integer64Value("TimeStamp", row.timeStamp),
        integerValue("Sequencenumber", static_cast<int32_t>(row.sequenceNumber)),
        textValue("JobId", jobID),
        textValue("MsgId", messageID),
        textValue("Message", message),
    };
    uint32_t status = KQL_DB_OK;
    // A failed copy is caught before the database is touched, so a row with a missing text is not
    // sent.
    if (values[2].value.text == nullptr || values[3].value.text == nullptr ||
        values[4].value.text == nullptr) {
        status = KQL_DB_NO_MEMORY;
    } else {
        DEDLTableRequest request = tableRequest();
        request.items = values;
        request.itemCount = kColumnCount;
        if (!ok(retry([&] { return DEDL_AddRow(context, &request); }, 100ms)))
            status = KQL_DB_FAILED;
    }
    freeValues(values, kColumnCount);
    return status;
}

}  // namespace

// The cutoff is counted back from the given time, not from the clock. The subtraction is done in
// 64 bits, so a small time gives a negative cutoff instead of wrapping: 1000 becomes -31535000,
// which no stored time is below. The comparison is strict, so a row exactly 365 days older stays.
extern "C" uint32_t Delete_Older_Helvora_KQL_Entries(DEDLContext *context, uint32_t timeStamp)
{
    DEDLCondition condition{};
    condition.column = integer64Value("TimeStamp", static_cast<int64_t>(timeStamp) - kOneYear);
    condition.comparison = DEDL_COMPARE_LESS;
    DEDLTableRequest request = tableRequest();
    request.items = &condition;
    request.itemCount = 1;
    return ok(retry([&] { return DEDL_DeleteRow(context, &request); }, 1000ms)) ? KQL_DB_OK
                                                                                : KQL_DB_FAILED;
}

// Brings the table down to maxRows by deleting the surplus in one statement. With 205 rows and
// maxRows 199, count - maxRows is 6, so six rows go. The early return for count <= maxRows also
// keeps that unsigned subtraction from wrapping.
extern "C" uint32_t Delete_Helvora_KQL_Entries_If_Max_Row_Is_Reached(DEDLContext *context,
                                                                     uint32_t maxRows)
{
    DEDLTableRequest request = tableRequest();
    request.selectedCount = 1;  // count every row
    uint32_t count = 0;
    if (!ok(retry([&] { return DEDL_CountRow(context, &request, &count); }, 1000ms)))
        return KQL_DB_FAILED;
    if (count <= maxRows)
        return KQL_DB_OK;
    char statement[256];
    // The statement is made from a constant table name and one number, with no text taken from a
    // row.
    std::snprintf(statement, sizeof statement,
                  "Delete from %s where rowid IN (Select rowid from %s limit %d);", KQL_HELVORA_TABLE,
                  KQL_HELVORA_TABLE, static_cast<int>(count - maxRows));
    return ok(retry([&] { return DEDL_ExecuteSQL(context, statement); }, 1000ms)) ? KQL_DB_OK
                                                                                  : KQL_DB_FAILED;
}

// On success the caller owns the context and must close it with closeHelvoraDatabase. On failure
// the context output stays null and anything opened here has been closed. The created flag is set
// only once the new table exists, and it lets the caller skip pruning.
uint32_t kql::openHelvoraDatabase(const char *databasePath, DEDLContext **outContext, bool *created)
{
    *outContext = nullptr;
    *created = false;
    DEDLContext *context = nullptr;
    // All three attempts to open the existing file must fail before creation is tried, so a
    // missing file costs two seconds of pauses first.
    if (!ok(retry([&] { return DEDL_DatabaseOpen(databasePath, DEDL_OPEN_READWRITE, &context); },
                  1000ms))) {
        // The database is taken as absent: create it with its table.
        if (!ok(retry([&] { return DEDL_DatabaseOpen(databasePath, DEDL_OPEN_CREATE, &context); },
                      1000ms))) {
            KQLLOG(DLOG_PROGRESS, "ADD_Helvora_KQL_Into_DB: cannot open %s", databasePath);
            return KQL_DB_FAILED;
        }
        if (createHelvoraTable(context) != KQL_DB_OK) {
            closeDatabase(context);
            return KQL_DB_FAILED;
        }
        *created = true;
    } else if (!ok(DEDL_ExecuteSQL(context, kEnsureTable))) {
        closeDatabase(context);
        return KQL_DB_FAILED;
    }
    *outContext = context;
    return KQL_DB_OK;
}

// The two prune steps run before the insert and their results are dropped, so a failed prune does
// not stop the new row from being stored. Age is measured from the new row's own time stamp.
uint32_t kql::addHelvoraRow(DEDLContext *context, const HelvoraKQLEvent &row, bool prune)
{
    if (prune) {
        Delete_Older_Helvora_KQL_Entries(context, row.timeStamp);
        // One less than the limit, which leaves room for the row about to be added: with a limit
        // of 200 the table is cut to 199 and the insert brings it back to 200.
        Delete_Helvora_KQL_Entries_If_Max_Row_Is_Reached(context, KQL_HELVORA_MAX_ROWS - 1);
    }
    return addRow(context, row);
}

uint32_t kql::closeHelvoraDatabase(DEDLContext *context)
{
    return closeDatabase(context);
}

// Does one whole open, prune, insert and close for a single row. Once the open has succeeded, the
// close is attempted whatever the insert returned.
extern "C" uint32_t ADD_Helvora_KQL_Into_DB(const char *databasePath, HelvoraKQLEvent row)
{
    if (databasePath == nullptr)
        return KQL_DB_FAILED;
    DEDLContext *context = nullptr;
    bool created = false;
    uint32_t status = kql::openHelvoraDatabase(databasePath, &context, &created);
    if (status != KQL_DB_OK)
        return status;
    // A new table needs no pruning.
    status = kql::addHelvoraRow(context, row, !created);
    if (closeDatabase(context) != KQL_DB_OK)
        status = KQL_DB_FAILED;
    if (status != KQL_DB_OK)
        KQLLOG(DLOG_PROGRESS, "ADD_Helvora_KQL_Into_DB: status %u", status);
    return status;
}

// Counts the rows stored for one job. The output is zeroed before the other arguments are checked,
// so a call refused for a bad job ID, or one that cannot open the database, leaves 0 there. An
// empty job ID is refused without opening anything.
extern "C" uint32_t GetMatchingRowCount(const char *jobID, uint32_t *outCount)
{
    if (outCount != nullptr)
        *outCount = 0;
    if (jobID == nullptr || *jobID == '\0' || outCount == nullptr)
        return KQL_DB_BAD_JOB_ID;
    DEDLContext *context = nullptr;
    if (!ok(retry([&] { return DEDL_DatabaseOpen(KQL_HELVORA_DB_PATH, DEDL_OPEN_READONLY, &context); },
                  1000ms)))
        return KQL_DB_FAILED;
    DEDLCondition *condition = jobCondition(jobID);
    if (condition == nullptr) {
        closeDatabase(context);
        return KQL_DB_NO_MEMORY;
    }
    DEDLTableRequest request = tableRequest();
    request.items = condition;
    request.itemCount = 1;
    request.selectedCount = 0;  // count the rows matching the condition
    uint32_t status =
        ok(retry([&] { return DEDL_CountRow(context, &request, outCount); }, 1000ms)) ? KQL_DB_OK
                                                                                     : KQL_DB_FAILED;
    Free_GetRowRequest(&request);
    if (closeDatabase(context) != KQL_DB_OK)
        status = KQL_DB_FAILED;
    return status;
}

// Starts a query for the five columns of the rows whose JobId equals jobID. It reads no rows
// itself: the caller fetches them from the result set with DEDL_GetRow and frees the set
// afterwards. A result set without columns counts as failure.
extern "C" uint32_t InitGetRowbyColumnValueMatch(DEDLContext *context, const char *jobID,
                                                 const char *tableName, DEDLResultSet **outResultSet)
{
    if (context == nullptr || jobID == nullptr || tableName == nullptr || outResultSet == nullptr)
        return KQL_DB_FAILED;
    auto *selected = static_cast<DEDLColumnValue *>(std::calloc(kColumnCount, sizeof(DEDLColumnValue)));
    DEDLCondition *condition = jobCondition(jobID);
    DEDLTableRequest request{};
    setName(request.tableName, tableName);
    request.items = condition;
    // The counts follow the pointers, so when just one of the two allocations failed,
    // Free_GetRowRequest can still release the other without walking a null array.
    request.itemCount = condition != nullptr ? 1 : 0;
    request.selected = selected;
    request.selectedCount = selected != nullptr ? kColumnCount : 0;
    uint32_t status = KQL_DB_FAILED;
    if (selected != nullptr && condition != nullptr) {
        for (int i = 0; i < kColumnCount; i++) {
            setName(selected[i].name, helvora_kql_table_col[i]);
            selected[i].type = i < 2 ? DEDL_TYPE_INTEGER : DEDL_TYPE_TEXT;
        }
        int32_t result = retry([&] { return DEDL_InitGetRow(context, &request, outResultSet); }, 100ms);
        if (ok(result) && *outResultSet != nullptr && (*outResultSet)->columnCount > 0)
            status = KQL_DB_OK;
    }
    Free_GetRowRequest(&request);
    return status;
}

// Copies one fetched row into an event, matching columns by name, so their order in the result
// does not matter and unknown names are passed over. Columns that are absent leave zeros. Text is
// cut to one byte less than its field so that it stays terminated.
extern "C" uint32_t Populate_HelvoraKQLEvent_List_structure(const DEDLResultSet *resultSet,
                                                            const DEDLRow *row,
                                                            HelvoraKQLEvent *outEntry)
{
    if (resultSet == nullptr || resultSet->columnNames == nullptr || row == nullptr ||
        row->values == nullptr || outEntry == nullptr)
        return KQL_DB_FAILED;
    std::memset(outEntry, 0, sizeof *outEntry);
    // The smaller of the two counts keeps the loop inside both the name array and the value array.
    int count = std::min(resultSet->columnCount, row->valueCount);
    for (int i = 0; i < count; i++) {
        const char *name = resultSet->columnNames[i];
        const DEDLValue &value = row->values[i];
        // An integer value's text member is never used as a pointer, and a null text reads as an
        // empty string.
        const char *text = value.type == DEDL_TYPE_INTEGER || value.value.text == nullptr ? ""
                                                                                           : value.value.text;
        if (std::strcmp(name, "TimeStamp") == 0)
            outEntry->timeStamp = static_cast<uint32_t>(value.value.integer);
        else if (std::strcmp(name, "Sequencenumber") == 0)
            outEntry->sequenceNumber = static_cast<uint32_t>(value.value.integer);
        else if (std::strcmp(name, "JobId") == 0)
            std::snprintf(outEntry->jobID, sizeof outEntry->jobID, "%s", text);
        else if (std::strcmp(name, "MsgId") == 0)
            std::snprintf(outEntry->messageID, sizeof outEntry->messageID, "%s", text);
        else if (std::strcmp(name, "Message") == 0)
            std::snprintf(outEntry->message, sizeof outEntry->message, "%s", text);
    }
    return KQL_DB_OK;
}

// The count in the list is both input and output: the caller sets it to the rows wanted, with room
// for as many in events, and it comes back capped at KQL_HELVORA_READ_MAX. It should not exceed
// what GetMatchingRowCount reports. Asking for 5 when 3 match fills three entries, then the fourth
// fetch ends the loop with KQL_DB_FAILED and the count still says 5.
extern "C" uint32_t GetHelvoraKQLByJobid(const char *jobID, HelvoraKQLList *list)
{
    if (jobID == nullptr || list == nullptr)
        return KQL_DB_BAD_JOB_ID;
    uint32_t wanted = std::min(list->NoOfHelvoraKQLogEvent, KQL_HELVORA_READ_MAX);
    list->NoOfHelvoraKQLogEvent = wanted;
    DEDLContext *context = nullptr;
    if (!ok(retry([&] { return DEDL_DatabaseOpen(KQL_HELVORA_DB_PATH, DEDL_OPEN_READONLY, &context); },
                  100ms)))
        return KQL_DB_FAILED;
    DEDLResultSet *resultSet = nullptr;
    uint32_t status = InitGetRowbyColumnValueMatch(context, jobID, KQL_HELVORA_TABLE, &resultSet);
    for (uint32_t i = 0; status == KQL_DB_OK && i < wanted; i++) {
        DEDLRow *row = nullptr;
        int32_t result = retry([&] { return DEDL_GetRow(resultSet, &row); }, 100ms);
        // Running out of rows before the wanted number is reached is a failure here, not a normal
        // end.
        if (result == DEDL_NO_MORE_ROWS || !ok(result))
            status = KQL_DB_FAILED;
        else
            status = Populate_HelvoraKQLEvent_List_structure(resultSet, row, &list->events[i]);
        // The row can be released at once because its values have already been copied into the
        // list entry.
        DEDL_FreeResult(row);
    }
    DEDL_FreeResultSet(resultSet);
    if (closeDatabase(context) != KQL_DB_OK)
        status = KQL_DB_FAILED;
    return status;
}

// Frees the contents of a request but not the request itself. The items are read as conditions, so
// it must not be given a request whose items are columns or row values, nor one whose condition
// lies on the stack as in Delete_Older_Helvora_KQL_Entries. Clearing the pointers and counts makes
// a second call do nothing.
extern "C" void Free_GetRowRequest(DEDLTableRequest *request)
{
    if (request == nullptr)
        return;
    auto *conditions = static_cast<DEDLCondition *>(request->items);
    for (int i = 0; conditions != nullptr && i < request->itemCount; i++)
        freeValues(&conditions[i].column, 1);
    std::free(conditions);
    freeValues(request->selected, request->selectedCount);
    std::free(request->selected);
    request->items = nullptr;
    request->selected = nullptr;
    request->itemCount = 0;
    request->selectedCount = 0;
}

namespace {

// Stays set when closing fails, which is how KQLDBClose learns of the failure and how a later
// close can try again.
DEDLContext *gKQLDBContext = nullptr;
// Null means that the event table is not ready, and ADD_KQL_Into_DB then refuses records.
sqlite3_stmt *g_create_stmt = nullptr;
// Guards the connection and the statement. Create_KQL_DB makes it on its first call and KQLDBClose
// destroys it.
void *gKQLDBMutex = nullptr;

// The text of the record's first item with the tag; for a comment item, the
// text after the time and the user name. False when absent.
bool itemText(const KQLogEventHeader *record, uint16_t tag, std::string &out, bool afterUser = false)
{
    uint32_t offset = KQLFindItem(record, tag);
    if (offset == 0)
        return false;
    if (!afterUser) {
        out = KQLItemText(record, offset);
        return true;
    }
    std::string_view value = KQLItemBytes(record, offset);
    // The first 8 bytes are the time, so a value no longer than that has no user name.
    if (value.size() <= 8)
        return false;
    // The user name ends at the first zero byte from position 8 on. For 8 time bytes followed by
    // "root", a zero and "ok", userEnd is 12 and the comment starts at 13.
    size_t userEnd = value.find('\0', 8);
    if (userEnd == std::string_view::npos)
        return false;
    std::string_view comment = value.substr(userEnd + 1);
    // The comment stops at its own zero byte; without one, find returns npos and the rest of the
    // value is taken.
    out = comment.substr(0, comment.find('\0'));
    return true;
}

// Takes the item's bytes whole, zero bytes included, where itemText would give text.
bool itemRaw(const KQLogEventHeader *record, uint16_t tag, std::string &out)
{
    uint32_t offset = KQLFindItem(record, tag);
    if (offset == 0)
        return false;
    out = KQLItemBytes(record, offset);
    return true;
}

// The text is taken by reference on purpose: callers fill the same string in the argument before
// it, and the reference sees the result whatever order the arguments are evaluated in.
// SQLITE_TRANSIENT makes SQLite keep its own copy, as that string is reused for the next column.
void bindText(int index, bool present, const std::string &text)
{
    if (present)
        sqlite3_bind_text(g_create_stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    else
        sqlite3_bind_null(g_create_stmt, index);
}

// Must run with gKQLDBMutex held. The statement is finalized first because SQLite does not fully
// close a connection that still has open statements.
void closeEventDatabase()
{
    if (g_create_stmt != nullptr)
        sqlite3_finalize(g_create_stmt);
    g_create_stmt = nullptr;
    if (gKQLDBContext != nullptr && retry([] { return DEDL_DatabaseClose(gKQLDBContext); }, 1000ms) == 0)
        gKQLDBContext = nullptr;
}

}  // namespace

// Starts the event table afresh: each call closes the old connection, deletes the file and
// prepares the insert on a new one. A status other than KQL_DB_OK can be KQL_DB_FAILED or the code
// from the failed SQL step. After such a failure the statement is null, so records are refused
// until another call succeeds.
extern "C" uint32_t Create_KQL_DB(void)
{
    if (gKQLDBMutex == nullptr && (gKQLDBMutex = SMMutexCreate(0)) == nullptr)
        return KQL_STATUS_FAILURE;
    kql::MutexGuard guard(gKQLDBMutex);
    // A database made by an earlier call goes first: its statement and
    // connection belong to the file about to be replaced.
    closeEventDatabase();
    char path[KQL_PATH_MAX];
    // A failed delete is only logged, since on a first run there may be no file yet.
    if (KQLResolvePath(KQL_EVENT_TABLE_DB_PATH, path, sizeof path) == 0 && ::unlink(path) != 0)
        KQLLOG(DLOG_TRACE, "Create_KQL_DB: no %s to delete", path);
    uint32_t status = KQL_DB_OK;
    if (!ok(retry([] { return DEDL_DatabaseOpen(KQL_EVENT_TABLE_DB_PATH, DEDL_OPEN_CREATE, &gKQLDBContext); },
                  1000ms))) {
        status = KQL_DB_FAILED;
    } else if (int32_t result = DEDL_ExecuteSQL(gKQLDBContext, kEventTable); !ok(result)) {
        status = static_cast<uint32_t>(result);
    } else if (g_create_stmt == nullptr) {
        int rc = sqlite3_prepare_v2(gKQLDBContext->db, kEventInsert, -1, &g_create_stmt, nullptr);
        if (rc != SQLITE_OK)
            status = static_cast<uint32_t>(rc);
    }
    return status;
}

// Writes one record as one row through the shared prepared statement. The mutex is held from the
// first bind to the reset, because the bindings belong to the statement and two records at once
// would mix their columns.
extern "C" uint32_t ADD_KQL_Into_DB(const KQLogEventHeader *record)
{
    if (record == nullptr || gKQLDBMutex == nullptr)
        return KQL_STATUS_FAILURE;
    kql::MutexGuard guard(gKQLDBMutex);
    if (g_create_stmt == nullptr)
        return KQL_STATUS_FAILURE;
    char messageID[KQL_MSGID_FIELD_LEN + 1];
    KQLRecCopyMessageID(record, messageID);
    sqlite3_bind_int64(g_create_stmt, 1, KQLRecSeqNumber(record));
    // The whole signed 64-bit time: the column holds it, and its low 32 bits
    // alone would turn times before 1970 and after 2106 into others.
    sqlite3_bind_int64(g_create_stmt, 2, KQLRecTimestamp(record));
    sqlite3_bind_int(g_create_stmt, 3, KQLRecSeverity(record));
    sqlite3_bind_int(g_create_stmt, 4, KQLRecCategory(record));
    sqlite3_bind_int(g_create_stmt, 5, KQLRecAgentID(record));
    // A length of -1 makes SQLite read up to the terminator, for which the buffer has one byte
    // more than the message ID field.
    sqlite3_bind_text(g_create_stmt, 6, messageID, -1, SQLITE_TRANSIENT);
    std::string text;
    bindText(7, itemText(record, TLV_TAG_KQL_Message, text), text);
    std::string args;
    // Arguments that are missing, empty or start with a zero byte are stored as NULL. Others go in
    // as a blob with their exact length, so zero bytes inside them survive.
    if (itemRaw(record, TLV_TAG_KQL_MessageArgs, args) && !args.empty() && args[0] != '\0')
        sqlite3_bind_blob(g_create_stmt, 8, args.data(), static_cast<int>(args.size()), SQLITE_TRANSIENT);
    else
        sqlite3_bind_null(g_create_stmt, 8);
    bindText(9, itemText(record, TLV_TAG_KQL_FQDD, text), text);
    bindText(10, itemText(record, TLV_TAG_KQL_Comment, text, true), text);
    bindText(11, itemText(record, TLV_TAG_KQL_ConfigResults, text), text);
    bindText(12, itemText(record, TLV_TAG_KQL_RawEventData, text), text);
    int rc = sqlite3_step(g_create_stmt);
    // Clearing and resetting happen after a failed step too, so the next record can bind again;
    // SQLite refuses new bindings on a statement that has been stepped but not reset. The step's
    // result is kept in rc beforehand.
    sqlite3_clear_bindings(g_create_stmt);
    sqlite3_reset(g_create_stmt);
    return rc == SQLITE_DONE || rc == SQLITE_OK ? KQL_DB_OK : KQL_DB_FAILED;
}

// Closes the event table and drops the mutex, after which ADD_KQL_Into_DB fails until
// Create_KQL_DB is called again. Adding must have stopped by then, since the lock itself goes
// away. Calling it when nothing was created is a success.
extern "C" uint32_t KQLDBClose(void)
{
    if (gKQLDBMutex == nullptr)
        return KQL_DB_OK;
    uint32_t status;
    {
        // The inner block releases the guard before SMMutexDestroy runs; otherwise the guard would
        // unlock a mutex that no longer exists.
        kql::MutexGuard guard(gKQLDBMutex);
        closeEventDatabase();
        // Read while the lock is still held; a connection that would not close is reported here,
        // yet the mutex is destroyed all the same.
        status = gKQLDBContext == nullptr ? KQL_DB_OK : KQL_DB_FAILED;
    }
    SMMutexDestroy(gKQLDBMutex);
    gKQLDBMutex = nullptr;
    return status;
}
