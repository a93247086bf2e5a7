/*
 * Shared state of the log engine: the globals block, its locks, the
 * populator status and the tuning values.
 */
#ifndef KQL_ENGINE_IKQLGLOBALS_H
#define KQL_ENGINE_IKQLGLOBALS_H

#include <stdint.h>

#include "platform/sm.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Range of log sequence numbers held; both 0 when the log holds none. */
typedef struct _KQLLogCache {
    uint32_t startSeqNum;
    uint32_t endSeqNum;
} KQLLogCache;

typedef struct _KQLGlobalsData {
    int16_t exitingFlag;              /* 1 while the engine is not running */
    int16_t exportFlag;               /* 1 while an export runs */
    KQLLogCache *pgLogCache;          /* held range, under rwLock for writing */
    void *rwLock;                     /* held range and entry tree */
    void *pgKQLEventQMutex;           /* guards pgKQLEventQ and eventQSize */
    SMSLList *pgKQLEventQ;            /* queued commands */
    uint32_t eventQSize;
    void *pgSignalKQLWorkerThread;    /* wakes the worker */
    void *workerThread;               /* worker handle or NULL */
    uint32_t popStatus;               /* populator status */
    void *pgPopStatusMutex;           /* guards popStatus */
} KQLGlobalsData;

extern KQLGlobalsData *piKQLGlobalsData;

/* Locks outside the block. */
extern void *piKQLGlobalsLock;         /* exitingFlag, exportFlag, workerThread */
extern void *piKQLAggregateThreadLock; /* aggregation state */
extern void *piKQLDebugLogThreadLock;  /* debug-log files */
extern void *piKQLThreadLock;          /* created and destroyed with the rest */

/* Populator status values. */
#define KQL_POP_STATUS_READY 0u
#define KQL_POP_STATUS_NOT_READY 14u
#define KQL_POP_STATUS_LOADING 11269u
#define KQL_POP_STATUS_ARCHIVING 11270u

/* Tuning values, filled by IKQLGlobalsAlloc from their getters. */
extern uint32_t gMaxNumEventsCached;
extern uint32_t gGetNumEventQueueFull;
extern uint32_t gGetArchiveThreshold;
extern uint32_t gGetLogSizeArchive;
extern uint32_t gGetArchiveTriggerCount;
extern uint32_t gPercentageEventsToRetain;
extern uint32_t gNumberOfPreviousEventsForDup;
extern uint32_t gNumberOfSecForDup;
/* Queue room kept beyond gGetNumEventQueueFull for the service's own events. */
extern uint32_t gGetOwnEventQueueReserve;
/* Bit 0: log aggregation switched on. */
extern uint8_t gIsLoggingAggregationEnable;

#define KQL_AGGREGATION_KEY "Tamrel.Embedded.1#Logging.1#KQLogAggregation"
#define KQL_WORKER_WAIT_MS 300000u

uint32_t IKQLGetMaxNumEventsCached(void);
uint32_t IKQLGetNumEventQueueFull(void);
uint32_t IKQLGetArchiveThreshold(void);
uint32_t IKQLGetLogSizeArchive(void);
uint32_t IKQLGetArchiveTriggerCount(void);
uint32_t IKQLPercentageEventsToRetain(void);
uint32_t IKQLNumberOfPreviousEventsForDup(void);
uint32_t IKQLNumberOfSecForDup(void);
uint32_t IKQLGetOwnEventQueueReserve(void);

/* Set-up and teardown. */
uint32_t IKQLGlobalsAlloc(void);
void IKQLGlobalsFree(void);
/* Empties the queue and forgets the held range. */
void IKQLClearCache(void);

/* Lock wrappers; each waits without limit. */
void IKQLGlobalsLock(void);
void IKQLGlobalsUnLock(void);
void IKQLPopStatusLock(void);
void IKQLPopStatusUnLock(void);
void IKQLEventQLock(void);
void IKQLEventQUnLock(void);
void IKQLRWLGetReadLock(void);
void IKQLRWLReleaseReadLock(void);
void IKQLRWLGetWriteLock(void);
void IKQLRWLReleaseWriteLock(void);

/*
 * Room again in the queue. A producer that was refused with 11268 and holds
 * its command asks to be told (IKQLEventQWatchRoom(1)); the next release of
 * the queue lock that finds the queue at or below its low mark then posts
 * the callback through the one-way channel, once per request, with no data.
 * The callback is set by the service loop (NULL to remove it).
 */
typedef int (*IKQLEventQRoomCallback)(void *context, void *data, uint32_t size);
void IKQLSetEventQRoomCallback(IKQLEventQRoomCallback callback);
void IKQLEventQWatchRoom(int watch);
/* The queue size at or below which room is signalled. */
uint32_t IKQLEventQLowMark(void);

/* Worker signalling. */
void IKQLWorkerThreadSet(void);
int32_t IKQLWorkerThreadWait(void);
/* As IKQLWorkerThreadWait, at most timeoutMs; SM_STATUS_TIMED_OUT without the signal. */
int32_t IKQLWorkerThreadWaitFor(uint32_t timeoutMs);

/* Accessors, each under its lock. Without shared state the flags read 1. */
uint32_t IKQLGetPopStatus(void);
void IKQLSetPopStatus(uint32_t status);
uint32_t IKQLGetEventQSize(void);
void IKQLSetEventQSize(uint32_t size);
int16_t IKQLGlobalsGetExitingFlag(void);
int16_t IKQLGlobalsSetExitingFlag(uint16_t value);
int16_t IKQLGlobalsGetExportFlag(void);
int16_t IKQLGlobalsSetExportFlag(uint16_t value);
void *IKQLGlobalsSetWorkerThreadPtr(void *thread);

/*
 * The held range, read without the reader/writer lock (writers hold it for
 * writing). 0 without shared state.
 */
uint32_t IKQLGetStartSeqNum(void);
uint32_t IKQLGetEndSeqNum(void);
void IKQLSetStartSeqNum(uint32_t value);
void IKQLSetEndSeqNum(uint32_t value);

#ifdef __cplusplus
}
#endif

#endif /* KQL_ENGINE_IKQLGLOBALS_H */
