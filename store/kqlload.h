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
/* Makes sure the next start finds the event sequence counter without the
 * log: raises the attribute to it when it fell behind, else (when that
 * write fails) hands it over in eventseqnum.log. Called before a clear. */
uint32_t KQLSaveEventSequenceNumber(void);
/* Writes the event sequence counter to eventseqnum.log for the next start. */
uint32_t updateEventSequenceNumber(void);

#ifdef __cplusplus
}
#endif

#endif /* KQL_STORE_KQLLOAD_H */
