/*
 * Database layer over SQLite: tables, rows, counts and row reads described
 * by request structures. Every call returns 0 on success, a negative value
 * for a transient failure (the database is busy; the caller retries), or a
 * positive value for a failure. Values are always bound, never spliced into
 * statement text.
 */
#ifndef KQL_PLATFORM_DEDL_H
#define KQL_PLATFORM_DEDL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DEDL_NAME_MAX 100

/* Open flags (SQLite's). */
#define DEDL_OPEN_READONLY 1
#define DEDL_OPEN_READWRITE 2
#define DEDL_OPEN_CREATE 6

/* Column and value types. */
#define DEDL_TYPE_INTEGER 1
#define DEDL_TYPE_TEXT 3
#define DEDL_TYPE_BLOB 4

/* Comparison codes of conditions. */
#define DEDL_COMPARE_EQUAL 0
#define DEDL_COMPARE_LESS 2

/* Further results. */
#define DEDL_DONE 101     /* also success (adding and reading rows) */
#define DEDL_NO_MORE_ROWS 10

/* The open database; its first member is the SQLite connection. */
typedef struct _DEDLContext {
    struct sqlite3 *db;
} DEDLContext;

/* Column definition (table creation), 108 bytes. */
typedef struct _DEDLColumnDef {
    char name[DEDL_NAME_MAX];
    int32_t type;
    uint8_t primaryKey;
    uint8_t unique;
    uint8_t notNull;
    uint8_t reserved;
} DEDLColumnDef;

/* Column value (row insertion, selected columns), 128 bytes. An integer is
 * 32-bit with length 4, or 64-bit with length 8. Text values of types 3 and 4
 * are freed with the request by Free_GetRowRequest. */
typedef struct _DEDLColumnValue {
    char name[DEDL_NAME_MAX];
    uint32_t reserved0;
    int32_t type;
    uint32_t reserved1;
    union {
        int32_t integer;
        int64_t integer64;
        char *text;
    } value;
    int32_t length;
    uint32_t reserved2;
} DEDLColumnValue;

/* Condition (row deletion, counts, reads), 136 bytes. */
typedef struct _DEDLCondition {
    DEDLColumnValue column;
    int32_t comparison;
    uint32_t reserved;
} DEDLCondition;

/* Table request. `items` holds column definitions, column values or
 * conditions depending on the call; `selectedCount` is the number of
 * selected columns for row reads and a flag for counts (1: all rows). */
typedef struct _DEDLTableRequest {
    char tableName[DEDL_NAME_MAX];
    uint32_t reserved0;
    void *items;
    int32_t itemCount;
    uint32_t reserved1;
    DEDLColumnValue *selected;
    int32_t selectedCount;
    uint32_t reserved2;
} DEDLTableRequest;

/* Result set of a row read, 32 bytes. */
typedef struct _DEDLResultSet {
    struct sqlite3_stmt *statement;
    char (*columnNames)[DEDL_NAME_MAX];
    int32_t columnCount;
    uint32_t reserved0;
    void *reserved1;
} DEDLResultSet;

/* One value of a row, 24 bytes. */
typedef struct _DEDLValue {
    int32_t type;
    uint32_t reserved0;
    union {
        int64_t integer;
        char *text;
    } value;
    int32_t length;
    uint32_t reserved1;
} DEDLValue;

/* One row. */
typedef struct _DEDLRow {
    DEDLValue *values;
    int32_t valueCount;
    uint32_t reserved;
} DEDLRow;

/* `path` is a fixed path of the service; it resolves under the data root. */
int32_t DEDL_DatabaseOpen(const char *path, int32_t flags, DEDLContext **outContext);
int32_t DEDL_DatabaseClose(DEDLContext *context);
int32_t DEDL_ExecuteSQL(DEDLContext *context, const char *statement);
int32_t DEDL_CreateTable(DEDLContext *context, const DEDLTableRequest *request);
int32_t DEDL_AddRow(DEDLContext *context, const DEDLTableRequest *request);
int32_t DEDL_DeleteRow(DEDLContext *context, const DEDLTableRequest *request);
int32_t DEDL_CountRow(DEDLContext *context, const DEDLTableRequest *request, uint32_t *outCount);
int32_t DEDL_InitGetRow(DEDLContext *context, const DEDLTableRequest *request,
                        DEDLResultSet **outResultSet);
int32_t DEDL_GetRow(DEDLResultSet *resultSet, DEDLRow **outRow);
void DEDL_FreeResult(DEDLRow *row);
void DEDL_FreeResultSet(DEDLResultSet *resultSet);

#ifdef __cplusplus
}
#endif

#endif /* KQL_PLATFORM_DEDL_H */
