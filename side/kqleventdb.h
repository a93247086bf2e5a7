/*
 * The event databases: remote-support rows by job ID in
 * "/flash/data1/KQL/KQL.db", and the volatile event table in
 * "/var/run/KQL/KQLNEW.db" that the host fills.
 */
#ifndef KQL_SIDE_KQLEVENTDB_H
#define KQL_SIDE_KQLEVENTDB_H

#include <stdint.h>

#include "platform/dedl.h"
#include "records/kqlogrecord.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One remote-support row. */
typedef struct _HelvoraKQLEvent {
    uint32_t timeStamp;
    uint32_t sequenceNumber;
    char jobID[26];
    char messageID[9];
    char message[257];
} HelvoraKQLEvent;

/* Rows of a job: a count, then that many rows (at most 100 are read). */
typedef struct _HelvoraKQLList {
    uint32_t NoOfHelvoraKQLogEvent;
    HelvoraKQLEvent events[1];
} HelvoraKQLList;

#define KQL_HELVORA_DB_PATH "/flash/data1/KQL/KQL.db"
#define KQL_HELVORA_TABLE "HelvoraKQLTable"
#define KQL_HELVORA_MAX_ROWS 200u
#define KQL_HELVORA_READ_MAX 100u
#define KQL_HELVORA_LIST_BUFFER 32768u
#define KQL_EVENT_TABLE_DB_PATH "/var/run/KQL/KQLNEW.db"

/* Statuses of the remote-support calls. */
#define KQL_DB_OK 0u
#define KQL_DB_FAILED 1u
#define KQL_DB_BAD_JOB_ID 2u
#define KQL_DB_NO_MEMORY 3u

/* Adds one row; 0, 1 (database failure) or 3 (no memory). */
uint32_t ADD_Helvora_KQL_Into_DB(const char *databasePath, HelvoraKQLEvent row);
uint32_t Delete_Older_Helvora_KQL_Entries(DEDLContext *context, uint32_t timeStamp);
uint32_t Delete_Helvora_KQL_Entries_If_Max_Row_Is_Reached(DEDLContext *context, uint32_t maxRows);
/* Rows of a job; 0, 1, 2 (null or empty job ID) or 3. */
uint32_t GetMatchingRowCount(const char *jobID, uint32_t *outCount);
/* Fills the list; its count on entry is the number of rows wanted (cut to 100). */
uint32_t GetHelvoraKQLByJobid(const char *jobID, HelvoraKQLList *list);
uint32_t InitGetRowbyColumnValueMatch(DEDLContext *context, const char *jobID,
                                      const char *tableName, DEDLResultSet **outResultSet);
uint32_t Populate_HelvoraKQLEvent_List_structure(const DEDLResultSet *resultSet,
                                                 const DEDLRow *row, HelvoraKQLEvent *outEntry);
void Free_GetRowRequest(DEDLTableRequest *request);

/* The volatile event table, for the host. */
uint32_t Create_KQL_DB(void);
uint32_t ADD_KQL_Into_DB(const KQLogEventHeader *record);
uint32_t KQLDBClose(void);

#ifdef __cplusplus
}
#endif

#endif /* KQL_SIDE_KQLEVENTDB_H */
