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
