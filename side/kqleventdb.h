/*
 * The event databases: remote-support rows by job ID, and the volatile event
 * table.
 */
#ifndef KQL_SIDE_KQLEVENTDB_H
#define KQL_SIDE_KQLEVENTDB_H

#include <stdint.h>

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

#define KQL_HELVORA_DB_PATH "/flash/data1/KQL/KQL.db"

/* Adds one row to the remote-support table; 0, 1 or 3. */
uint32_t ADD_Helvora_KQL_Into_DB(const char *databasePath, HelvoraKQLEvent row);

/* Rows of the remote-support table that belong to a job; 0, 1, 2 or 3. */
uint32_t GetMatchingRowCount(const char *jobID, uint32_t *outCount);

#ifdef __cplusplus
}
#endif

#endif /* KQL_SIDE_KQLEVENTDB_H */
