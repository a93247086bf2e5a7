/*
 * Loading the log at start: repairs, the merge of comments into their
 * events, the sequence-counter restore, and the replay of the spool.
 */
#ifndef KQL_STORE_KQLLOAD_H
#define KQL_STORE_KQLLOAD_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The records at the front of a checked event payload that the archives
 * hold already (a kill or a power cut between placing an archive and
 * rewriting event.log leaves them in both, and event.log on storage may end
 * before the archive's last event): the byte count to cut, 0 for none.
 * lastArchived, when given, receives the newest archive's last number. */
uint32_t KQLArchivedPrefix(const uint8_t *events, uint32_t size, uint32_t *lastArchived);
/* The record with the comment item as its last item, as the load merges a
 * comment: an older comment item is replaced, otherwise the comment is
 * appended. A runtime block (SMFreeMem), or null: with *status 0 when the
 * record would grow past the largest record (the comment is left out),
 * else the failure. */
uint8_t *KQLMergeComment(const uint8_t *record, const uint8_t *commentItem, uint32_t *status);
/* The load entry point of the worker: filter cache, then the store. */
uint32_t IKQLLoad(void);
uint32_t DeSerializeKQLog(void);
/* Queues the commands spooled while the service was down, then deletes the spool. */
uint32_t DeSerializeDMDownKQLog(void);
/*
 * Appends eventDataHeader blocks (a 4-byte length, then that many command
 * bytes) to the spool, forced to storage; used for the commands still queued
 * when the worker stops. 0, or -1 when they could not all be written.
 */
uint32_t KQLAppendToSpool(const uint8_t *blocks, uint32_t size);
/* Writes the event sequence counter to eventseqnum.log for the next start. */
uint32_t updateEventSequenceNumber(void);
/* Writes next to eventseqnum.log, which the next load takes as the counter. */
uint32_t KQLHandOverEventSeqNumber(uint32_t next);

#ifdef __cplusplus
}
#endif

#endif /* KQL_STORE_KQLLOAD_H */
