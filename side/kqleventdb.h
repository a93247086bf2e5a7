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

/* Rows of the remote-support table that belong to a job; 0, 1, 2 or 3. */
uint32_t GetMatchingRowCount(const char *jobID, uint32_t *outCount);

#ifdef __cplusplus
}
#endif

#endif /* KQL_SIDE_KQLEVENTDB_H */
