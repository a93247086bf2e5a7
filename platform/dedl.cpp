// Database layer on SQLite. Statements are built from the request
// structures with quoted identifiers and bound values.
#include "platform/dedl.h"

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "platform/dlog.h"
#include "platform/kqlpaths.h"

// The layer's documented layout on the 64-bit target. A 32-bit target lays
// the pointer members out at their natural 4 bytes; both sides of the layer
// are built together, so only the 64-bit figures are pinned.
#if UINTPTR_MAX > UINT32_MAX
static_assert(sizeof(DEDLColumnDef) == 108);
static_assert(offsetof(DEDLColumnDef, type) == 100);
static_assert(offsetof(DEDLColumnDef, primaryKey) == 104);
static_assert(sizeof(DEDLColumnValue) == 128);
static_assert(offsetof(DEDLColumnValue, type) == 104);
static_assert(offsetof(DEDLColumnValue, value) == 112);
static_assert(offsetof(DEDLColumnValue, length) == 120);
// The column value fills the first 128 bytes and the comparison follows it. Condition arrays are
// walked in steps of this size, so caller and layer must agree on it.
static_assert(sizeof(DEDLCondition) == 136);
static_assert(offsetof(DEDLCondition, comparison) == 128);
// An untyped pointer whose element type depends on the call: DEDLColumnDef for DEDL_CreateTable,
// DEDLColumnValue for DEDL_AddRow, and DEDLCondition for deleting, counting and reading. Passing
// the wrong kind compiles but is read with the wrong stride.
static_assert(offsetof(DEDLTableRequest, items) == 104);
static_assert(offsetof(DEDLTableRequest, itemCount) == 112);
static_assert(offsetof(DEDLTableRequest, selected) == 120);
static_assert(offsetof(DEDLTableRequest, selectedCount) == 128);
static_assert(sizeof(DEDLResultSet) == 32);
static_assert(offsetof(DEDLResultSet, columnNames) == 8);
static_assert(offsetof(DEDLResultSet, columnCount) == 16);
static_assert(sizeof(DEDLValue) == 24);
static_assert(offsetof(DEDLValue, value) == 8);
static_assert(offsetof(DEDLRow, valueCount) == 8);
#endif

namespace {

// How long SQLite keeps trying for a locked database before a call gives up with SQLITE_BUSY,
// which resultOf turns into a negative status.
constexpr int kBusyTimeoutMs = 100;

// SQLite results in the layer's convention.
int32_t resultOf(int rc)
{
    // Lock conflicts come back negative, so a caller can tell them from other errors by sign:
    // SQLITE_BUSY (5) gives -5 and SQLITE_LOCKED (6) gives -6. Other errors keep their positive
    // SQLite code, and the fallback to 1 keeps an unexpected value from looking like success or a
    // lock conflict.
    switch (rc) {
    case SQLITE_OK:
        return 0;
    case SQLITE_DONE:
        return DEDL_DONE;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return -rc;
    default:
        return rc > 0 ? rc : 1;
    }
}

// Doubling an inner quote keeps the whole name inside the identifier: a"b becomes "a""b". Names
// cannot be bound as parameters, so every table or column name put into a statement has to pass
// through here.
std::string quoted(const char *name)
{
    std::string out = "\"";
    for (const char *p = name; *p != '\0'; p++) {
        if (*p == '"')
            out += '"';
        out += *p;
    }
    return out + "\"";
}

// A name may fill its array with no terminator, so the length is bounded. The parameter is really
// a pointer: what it points to must be terminated or at least DEDL_NAME_MAX bytes long.
std::string nameOf(const char name[DEDL_NAME_MAX])
{
    return std::string(name, strnlen(name, DEDL_NAME_MAX));
}

bool valid(const DEDLContext *context) { return context != nullptr && context->db != nullptr; }

// The index counts from 1, as SQLite numbers its parameters. SQLITE_TRANSIENT makes SQLite copy
// texts and blobs, so the caller's request may be released once the call returns.
int bindValue(sqlite3_stmt *statement, int index, const DEDLColumnValue &column)
{
    switch (column.type) {
    case DEDL_TYPE_INTEGER:
        // The length selects the union member: 8 reads the 64-bit integer, anything else the
        // 32-bit one.
        return column.length == 8 ? sqlite3_bind_int64(statement, index, column.value.integer64)
                                  : sqlite3_bind_int(statement, index, column.value.integer);
    case DEDL_TYPE_TEXT:
        // A null text becomes SQL NULL. In an inserted row it is stored as such; in a condition it
        // matches no row, because comparing with NULL is not true in SQL.
        if (column.value.text == nullptr)
            return sqlite3_bind_null(statement, index);
        // A negative length means the text runs up to its terminator.
        return sqlite3_bind_text(statement, index, column.value.text,
                                 column.length >= 0 ? column.length : -1, SQLITE_TRANSIENT);
    case DEDL_TYPE_BLOB:
        return sqlite3_bind_blob(statement, index, column.value.text, column.length, SQLITE_TRANSIENT);
    default:
        return SQLITE_MISMATCH;
    }
}

// " WHERE a = ? AND b < ?" for the conditions, or "".
std::string whereClause(const DEDLCondition *conditions, int count)
{
    // Marks appear in array order, so condition i belongs to parameter i + 1; prepareFiltered
    // binds by that rule. Conditions on id (equal) and seq (less) give WHERE "id" = ? AND "seq" <
    // ?. Any comparison other than DEDL_COMPARE_LESS is an equality, and a count of zero gives no
    // clause, which selects the whole table.
    std::string where;
    for (int i = 0; i < count; i++) {
        where += i == 0 ? " WHERE " : " AND ";
        where += quoted(nameOf(conditions[i].column.name).c_str());
        where += conditions[i].comparison == DEDL_COMPARE_LESS ? " < ?" : " = ?";
    }
    return where;
}

int32_t prepare(DEDLContext *context, const std::string &sql, sqlite3_stmt **statement)
{
    int rc = sqlite3_prepare_v2(context->db, sql.c_str(), -1, statement, nullptr);
    if (rc != SQLITE_OK) {
        // The logged statement shows names and question marks but not the bound values.
        KQLLOG(DLOG_PROGRESS, "DEDL: cannot prepare \"%s\": %s", sql.c_str(), sqlite3_errmsg(context->db));
        return resultOf(rc);
    }
    return 0;
}

// Prepares "<head> FROM <table> WHERE ...;" with the conditions' values
// bound; on failure no statement is left to finalize.
int32_t prepareFiltered(DEDLContext *context, const std::string &head, const char *table,
                        const DEDLCondition *conditions, int count, sqlite3_stmt **statement)
{
    int32_t status = prepare(context,
                             head + " FROM " + quoted(nameOf(table).c_str()) + whereClause(conditions, count) + ";",
                             statement);
    // Stops at the first value that cannot be bound, and is skipped altogether when preparing
    // failed.
    for (int i = 0; status == 0 && i < count; i++) {
        int rc = bindValue(*statement, i + 1, conditions[i].column);
        if (rc != SQLITE_OK)
            status = resultOf(rc);
    }
    if (status != 0) {
        // Covers both failures: after a failed prepare the statement is null, and finalizing null
        // does nothing.
        sqlite3_finalize(*statement);
        *statement = nullptr;
    }
    return status;
}

// Runs a statement that returns no rows.
int32_t runOnce(sqlite3_stmt *statement)
{
    // The step's result is saved before the statement is finalized, so the statement is released
    // whether it succeeded or not. A returned row also counts as success.
    int rc = sqlite3_step(statement);
    sqlite3_finalize(statement);
    return rc == SQLITE_DONE || rc == SQLITE_ROW ? 0 : resultOf(rc);
}

}  // namespace

// The flags are SQLite's own open flags. With SQLITE_OPEN_NOMUTEX the connection does no locking
// of its own, so callers must not use one context from two threads at the same time.
extern "C" int32_t DEDL_DatabaseOpen(const char *path, int32_t flags, DEDLContext **outContext)
{
    if (path == nullptr || outContext == nullptr)
        return 1;
    *outContext = nullptr;
    char resolved[KQL_PATH_MAX];
    if (KQLResolvePath(path, resolved, sizeof resolved) != 0)
        return 1;
    // Folders are made only when the database itself may be created. For /a/b/c.db that is /a/b; a
    // file directly under the root has its slash at position 0 and needs none. The result is not
    // checked, as a missing folder makes the open below fail.
    if ((flags & SQLITE_OPEN_CREATE) != 0) {
        std::string dir(resolved);
        auto slash = dir.rfind('/');
        if (slash != std::string::npos && slash > 0)
            KQLMakeDirs(dir.substr(0, slash).c_str());
    }
    sqlite3 *db = nullptr;
    // A database file is never opened through a link.
    int rc = sqlite3_open_v2(resolved, &db, flags | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite can hand out a connection even when opening fails, and it must still be closed; a
        // null one is accepted.
        sqlite3_close(db);
        return resultOf(rc);
    }
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    auto *context = new (std::nothrow) DEDLContext{db};
    if (context == nullptr) {
        sqlite3_close(db);
        return 1;
    }
    *outContext = context;
    return 0;
}

extern "C" int32_t DEDL_DatabaseClose(DEDLContext *context)
{
    if (context == nullptr)
        return 0;
    // SQLite refuses to close while statements are open, so each result set must first be released
    // with DEDL_FreeResultSet. On refusal the context stays valid, the status is -5, and the close
    // can be called again later.
    int rc = sqlite3_close(context->db);
    if (rc != SQLITE_OK)
        return resultOf(rc);
    delete context;
    return 0;
}

// The text runs as it stands, with nothing quoted or bound, and may hold several statements
// separated by semicolons. Rows they produce are discarded, as no callback is given.
extern "C" int32_t DEDL_ExecuteSQL(DEDLContext *context, const char *statement)
{
    if (!valid(context) || statement == nullptr)
        return 1;
    char *error = nullptr;
    int rc = sqlite3_exec(context->db, statement, nullptr, nullptr, &error);
    if (rc != SQLITE_OK)
        KQLLOG(DLOG_PROGRESS, "DEDL_ExecuteSQL: %s", error != nullptr ? error : sqlite3_errstr(rc));
    // The message is allocated by SQLite and must be released by it; null is accepted.
    sqlite3_free(error);
    return resultOf(rc);
}

extern "C" int32_t DEDL_CreateTable(DEDLContext *context, const DEDLTableRequest *request)
{
    if (!valid(context) || request == nullptr || request->items == nullptr || request->itemCount <= 0)
        return 1;
    const auto *columns = static_cast<const DEDLColumnDef *>(request->items);
    // Builds, for example, CREATE TABLE IF NOT EXISTS "t" ("a" INT NOT NULL, "b" TEXT, PRIMARY KEY
    // ("a")); a table that already exists is left as it is, even if its columns differ, and the
    // call still succeeds.
    std::string sql = "CREATE TABLE IF NOT EXISTS " + quoted(nameOf(request->tableName).c_str()) + " (";
    std::string key;
    for (int i = 0; i < request->itemCount; i++) {
        const DEDLColumnDef &c = columns[i];
        std::string name = quoted(nameOf(c.name).c_str());
        // Types other than DEDL_TYPE_INTEGER are declared TEXT. Because the word is INT and not
        // INTEGER, a single integer key does not become an alias of SQLite's rowid.
        sql += (i > 0 ? ", " : "") + name + (c.type == DEDL_TYPE_INTEGER ? " INT" : " TEXT");
        if (c.unique)
            sql += " UNIQUE";
        if (c.notNull)
            sql += " NOT NULL";
        // Key columns are collected for one clause at the end, since a key may span several
        // columns; their order in the key is their order in the request.
        if (c.primaryKey)
            key += (key.empty() ? "" : ", ") + name;
    }
    if (!key.empty())
        sql += ", PRIMARY KEY (" + key + ")";
    sql += ");";
    return DEDL_ExecuteSQL(context, sql.c_str());
}

// Success is DEDL_DONE here, not 0 as in the deleting and counting calls, so callers must compare
// with that value.
extern "C" int32_t DEDL_AddRow(DEDLContext *context, const DEDLTableRequest *request)
{
    if (!valid(context) || request == nullptr || request->items == nullptr || request->itemCount <= 0)
        return 1;
    const auto *values = static_cast<const DEDLColumnValue *>(request->items);
    std::string names;
    std::string marks;
    // Names and marks grow together, so value i belongs to parameter i + 1 in the binding loop
    // below.
    for (int i = 0; i < request->itemCount; i++) {
        names += (i > 0 ? ", " : "") + quoted(nameOf(values[i].name).c_str());
        marks += i > 0 ? ", ?" : "?";
    }
    sqlite3_stmt *statement = nullptr;
    int32_t status = prepare(context,
                             "INSERT INTO " + quoted(nameOf(request->tableName).c_str()) + " (" +
                                 names + ") VALUES (" + marks + ");",
                             &statement);
    if (status != 0)
        return status;
    for (int i = 0; i < request->itemCount; i++) {
        int rc = bindValue(statement, i + 1, values[i]);
        if (rc != SQLITE_OK) {
            sqlite3_finalize(statement);
            return resultOf(rc);
        }
    }
    int rc = sqlite3_step(statement);
    sqlite3_finalize(statement);
    return rc == SQLITE_DONE ? DEDL_DONE : resultOf(rc);
}

// Null items or a zero itemCount means no WHERE clause, and every row of the table is deleted. The
// status is 0 even when no row matched.
extern "C" int32_t DEDL_DeleteRow(DEDLContext *context, const DEDLTableRequest *request)
{
    if (!valid(context) || request == nullptr)
        return 1;
    const auto *conditions = static_cast<const DEDLCondition *>(request->items);
    int count = conditions != nullptr ? request->itemCount : 0;
    sqlite3_stmt *statement = nullptr;
    int32_t status = prepareFiltered(context, "DELETE", request->tableName, conditions, count, &statement);
    return status != 0 ? status : runOnce(statement);
}

extern "C" int32_t DEDL_CountRow(DEDLContext *context, const DEDLTableRequest *request,
                                 uint32_t *outCount)
{
    if (!valid(context) || request == nullptr || outCount == nullptr)
        return 1;
    *outCount = 0;
    const auto *conditions = static_cast<const DEDLCondition *>(request->items);
    // A selectedCount of 1 asks for the size of the whole table: any conditions in the request are
    // then ignored.
    int count = (request->selectedCount == 1 || conditions == nullptr) ? 0 : request->itemCount;
    sqlite3_stmt *statement = nullptr;
    int32_t status =
        prepareFiltered(context, "SELECT COUNT(*)", request->tableName, conditions, count, &statement);
    if (status == 0) {
        int rc = sqlite3_step(statement);
        if (rc == SQLITE_ROW)
            *outCount = static_cast<uint32_t>(sqlite3_column_int64(statement, 0));
        else
            status = resultOf(rc);
    }
    // Also reached when preparing failed; the statement is null then, and finalizing it has no
    // effect.
    sqlite3_finalize(statement);
    return status;
}

// Prepares and binds the query without running it: rows are fetched one at a time by DEDL_GetRow.
// On success the caller owns the result set and must release it with DEDL_FreeResultSet before
// closing the context.
extern "C" int32_t DEDL_InitGetRow(DEDLContext *context, const DEDLTableRequest *request,
                                   DEDLResultSet **outResultSet)
{
    if (!valid(context) || request == nullptr || outResultSet == nullptr ||
        request->selected == nullptr || request->selectedCount <= 0)
        return 1;
    *outResultSet = nullptr;
    std::string columns;
    for (int i = 0; i < request->selectedCount; i++)
        columns += (i > 0 ? ", " : "") + quoted(nameOf(request->selected[i].name).c_str());
    const auto *conditions = static_cast<const DEDLCondition *>(request->items);
    int count = conditions != nullptr ? request->itemCount : 0;
    sqlite3_stmt *statement = nullptr;
    int32_t status =
        prepareFiltered(context, "SELECT " + columns, request->tableName, conditions, count, &statement);
    if (status != 0)
        return status;
    auto *resultSet = static_cast<DEDLResultSet *>(std::calloc(1, sizeof(DEDLResultSet)));
    auto *names = static_cast<char(*)[DEDL_NAME_MAX]>(
        std::calloc(static_cast<size_t>(request->selectedCount), DEDL_NAME_MAX));
    if (resultSet == nullptr || names == nullptr) {
        std::free(resultSet);
        std::free(names);
        sqlite3_finalize(statement);
        return 1;
    }
    // The last byte of each slot keeps calloc's zero, so the copied names are terminated even if
    // the request's were not. Name i describes value i of every row.
    for (int i = 0; i < request->selectedCount; i++)
        std::memcpy(names[i], request->selected[i].name, DEDL_NAME_MAX - 1);
    // From here the result set owns the statement, so it must not be finalized separately.
    resultSet->statement = statement;
    resultSet->columnNames = names;
    resultSet->columnCount = request->selectedCount;
    *outResultSet = resultSet;
    return 0;
}

// Returns 0 with a row, DEDL_NO_MORE_ROWS at the end, or an error; the row pointer is null in the
// last two cases. Stop at the end: SQLite restarts a finished statement on its next step, so a
// further call would begin again with the first row.
extern "C" int32_t DEDL_GetRow(DEDLResultSet *resultSet, DEDLRow **outRow)
{
    if (resultSet == nullptr || resultSet->statement == nullptr || outRow == nullptr)
        return 1;
    *outRow = nullptr;
    int rc = sqlite3_step(resultSet->statement);
    if (rc == SQLITE_DONE)
        return DEDL_NO_MORE_ROWS;
    if (rc != SQLITE_ROW)
        return resultOf(rc);
    int count = sqlite3_column_count(resultSet->statement);
    auto *row = static_cast<DEDLRow *>(std::calloc(1, sizeof(DEDLRow)));
    auto *values = static_cast<DEDLValue *>(std::calloc(static_cast<size_t>(count), sizeof(DEDLValue)));
    if (row == nullptr || values == nullptr) {
        std::free(row);
        std::free(values);
        return 1;
    }
    for (int i = 0; i < count; i++) {
        // Only integers keep their type. Floats and blobs are read as text, and NULL becomes an
        // empty text of length 0, so a caller cannot tell NULL from an empty string.
        if (sqlite3_column_type(resultSet->statement, i) == SQLITE_INTEGER) {
            values[i].type = DEDL_TYPE_INTEGER;
            values[i].value.integer = sqlite3_column_int64(resultSet->statement, i);
            values[i].length = 8;
            continue;
        }
        // The text is requested before its size, because asking for text may convert the value and
        // the size must be that of the converted form.
        const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(resultSet->statement, i));
        int length = sqlite3_column_bytes(resultSet->statement, i);
        values[i].type = DEDL_TYPE_TEXT;
        // Copied because SQLite's pointer does not outlive the next step. The extra byte is the
        // terminator and is not counted: "abc" takes 4 bytes and has length 3.
        values[i].value.text = static_cast<char *>(std::calloc(static_cast<size_t>(length) + 1, 1));
        if (values[i].value.text != nullptr && text != nullptr)
            std::memcpy(values[i].value.text, text, static_cast<size_t>(length));
        values[i].length = length;
    }
    // The row holds copies only, so it stays usable after further steps and after the result set
    // is freed; it needs its own DEDL_FreeResult.
    row->values = values;
    row->valueCount = count;
    *outRow = row;
    return 0;
}

extern "C" void DEDL_FreeResult(DEDLRow *row)
{
    if (row == nullptr)
        return;
    // An integer occupies the same storage as the text pointer, so the type must be checked before
    // freeing or a number would be taken for an address.
    for (int i = 0; i < row->valueCount; i++)
        if (row->values[i].type != DEDL_TYPE_INTEGER)
            std::free(row->values[i].value.text);
    std::free(row->values);
    std::free(row);
}

extern "C" void DEDL_FreeResultSet(DEDLResultSet *resultSet)
{
    if (resultSet == nullptr)
        return;
    // Ends the query, even one not read to its end, and with it this statement's hold on the
    // connection that would make DEDL_DatabaseClose fail.
    sqlite3_finalize(resultSet->statement);
    std::free(resultSet->columnNames);
    std::free(resultSet);
}
