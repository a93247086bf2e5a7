/*
 * The event queue and the worker thread that drains it.
 */
#ifndef KQL_ENGINE_IKQLTHREADS_H
#define KQL_ENGINE_IKQLTHREADS_H

#include <stdint.h>

#include "records/kqlogrecord.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Queue command: a 32-bit command type, then a record or a NUL-terminated XML text. */
#pragma pack(push, 1)
typedef struct _KQLogEventData {
    uint32_t commandType;
    KQLogEventHeader header; /* start of the payload */
} KQLogEventData;
#pragma pack(pop)

#define KQL_CMD_HDR_LEN 4

#define KQ_LOG_EVENT_INSERT_EVENT 0u
#define KQ_LOG_EVENT_INSERT_EVENT_XML 1u
#define KQ_LOG_EVENT_INSERT_COMMENT_XML 3u
#define KQ_LOG_EVENT_INSERT_JOBSTATUS_XML 4u
#define KQ_LOG_EVENT_INSERT_COMMENT 8u

/* Commands handled per pass of the worker. */
#define KQL_WORKER_COMMANDS_PER_PASS 20u

uint32_t HandleInsertEvent(const void *command, uint32_t length);
uint32_t InsertEventIntoEventQ(const void *command, uint32_t length);

/*
 * What a durable submission is told, once, on a thread of the engine: status
 * 0 once the pass that handled the command has been forced to storage, with
 * the stored event's EventSeqNumber (0 when the event was handled without
 * being stored: a repeat, a suppressed ID, ...); otherwise the reason it is
 * not on storage (the store or the sync failed: -1; the queue was emptied by
 * a clear: 14; the engine stopped first: 11267).
 */
typedef void (*IKQLDurableDone)(void *context, uint32_t status, uint32_t eventSeqNumber);
/*
 * HandleInsertEvent for a command that is answered once it is on storage:
 * when it is queued (0), done(context, ...) follows once; a refusal is
 * returned and done is not called.
 */
uint32_t IKQLInsertDurable(const void *command, uint32_t length, IKQLDurableDone done,
                           void *context);
/* The pipeline, about the event being handled: stored with this number, or
 * refused by the checks or not stored by the store (their status). */
void IKQLNoteEventStored(uint32_t eventSeqNumber);
void IKQLNoteEventNotStored(uint32_t status);

/*
 * 1 unless KQL_DURABLE is "0": the events of each pass are forced to
 * storage, and so are the counter's blocks (engine/kqleventseq.h).
 */
int IKQLDurableByPass(void);

uint32_t IKQLAttachThreads(void);
uint32_t IKQLDetachThreads(void);

/* A callback run on the service-loop thread (the one-way channel's form). */
typedef int (*IKQLLoopCallback)(void *context, void *data, uint32_t size);
/* How long, in milliseconds, the worker is idle before the counter attribute
 * takes the exact next number. */
#define KQL_REST_MS 1000u
/* How long, in milliseconds, the worker goes on with queued commands at a stop. */
#define KQL_STOP_DRAIN_MS 3000u
/*
 * Begins the stop: new commands are refused with 11267, and the worker
 * handles every queued one (archiving as it must) for at most
 * KQL_STOP_DRAIN_MS, writes what is left to the spool DMDownKQLog for the
 * next start, forces its passes to storage, writes the exact counter and
 * ends. Returns 1 when a worker runs: done is then posted through the one-way
 * channel once it has ended its work. 0 when none runs (done is not posted).
 * IKQLDetachThreads then waits for the thread.
 */
int IKQLBeginStop(IKQLLoopCallback done);
/* While the worker drains at a stop, the service's own events are queued. */
void IKQLSetDrainingAtStop(int draining);
uint32_t IKQLThreadStart(void);
uint32_t IKQLThreadStop(void);
void IKQLThreadWorker(void *arg);

/* The attribute-notification thread. */
uint32_t IKQLAttachAttributeNotifyThread(void);
uint32_t IKQLDetachAttributeNotifyThreads(void);

/*
 * What the worker calls for each of its steps. The defaults are the log
 * engine's own operations; tests may run the worker against others.
 */
typedef struct _IKQLWorkerOps {
    uint32_t (*removeTempExportFiles)(void);
    uint32_t (*replaySpool)(void);
    uint32_t (*load)(void);
    uint32_t (*processEvent)(KQLogEventHeader *record);
    uint32_t (*addComment)(KQLogEventHeader *record);
    uint32_t (*processXml)(KQLogEventData *command);
    uint32_t (*getLogSize)(uint32_t *size);
    uint32_t (*archive)(uint32_t rewriteEvents);
    uint32_t (*rearrangeOnArchiveFailure)(void);
} IKQLWorkerOps;

/* Replaces the worker's operations (NULL restores the defaults). */
void IKQLSetWorkerOps(const IKQLWorkerOps *ops);

#ifdef __cplusplus
}
#endif

#endif /* KQL_ENGINE_IKQLTHREADS_H */
