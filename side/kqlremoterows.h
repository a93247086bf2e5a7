/*
 * The worker's writer of remote-support rows into "/flash/data1/KQL/KQL.db".
 *
 * The database stays open from the first row to KQLRemoteRowsClose, in WAL
 * mode with synchronous=NORMAL: a commit is an append to the write-ahead log
 * and never corrupts the file on a power loss. During a drain pass the rows
 * wait and are committed together when the pass ends, in one transaction,
 * each row pruned and added by the table's own rules (a year, 200 rows);
 * the pass's sync then forces the log to storage with the pass's events
 * (KQLRemoteRowsSync), so that the rows are exactly as durable as the pass
 * that stored their events. The worker holds the pass's signals from its
 * first row on until the rows are committed (KQLHoldSignals), so that no
 * event is announced before its row can be read. A row added outside a pass
 * is committed and forced at once.
 */
#ifndef KQL_SIDE_KQLREMOTEROWS_H
#define KQL_SIDE_KQLREMOTEROWS_H

#include <stdint.h>

#include "side/kqleventdb.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Worker: rows added from now on wait for KQLRemoteRowsEndPass. */
void KQLRemoteRowsBeginPass(void);
/* Adds the row of a stored remote-support event: queued during a pass (0),
 * otherwise committed and forced at once (0, 1 database failure, 3 no
 * memory). */
uint32_t KQLRemoteRowsAdd(const HelvoraKQLEvent *row);
/* Worker: commits the rows of the pass in one transaction; 0 or 1 (the rows
 * are logged and dropped, as a failed row always was). */
uint32_t KQLRemoteRowsEndPass(void);
/* Any thread: forces the rows committed so far to storage (one fdatasync of
 * the write-ahead log, none when nothing was committed since the last);
 * 0 or -1. */
uint32_t KQLRemoteRowsSync(void);
/* Worker: true while rows of the open pass wait for KQLRemoteRowsEndPass. */
int KQLRemoteRowsWaiting(void);
/* Commits what waits and closes the database (the worker's exit). */
void KQLRemoteRowsClose(void);

#ifdef __cplusplus
}
#endif

#endif /* KQL_SIDE_KQLREMOTEROWS_H */
