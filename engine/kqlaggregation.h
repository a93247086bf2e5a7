/*
 * Log aggregation of logins and logouts, and the attribute-notification
 * thread.
 *
 * While aggregation is on, logins ("USR0030") and logouts ("USR0032") are
 * not stored one by one: each becomes a line of the previous-sequence file,
 * and one stored "USR0036" event (the open aggregate) receives the lines in
 * its PreviousSequenceOfLogs item when the timer fires, the file grows past
 * 30 KiB, an archive runs or the settings change.
 */
#ifndef KQL_ENGINE_KQLAGGREGATION_H
#define KQL_ENGINE_KQLAGGREGATION_H

#include <stdint.h>

#include "platform/ddsc.h"
#include "records/kqlogrecord.h"

#ifdef __cplusplus
extern "C" {
#endif

struct _zloop_t;
struct _zsock_t;

/* Sequence number of the open aggregate ("USR0036"), 0 when none is open. */
extern uint32_t gaggregateeventnumber;
/* Event-loop timer of the aggregation, -1 when none runs. */
extern int32_t gtimerID;
/* 1 once the notification thread's event loop started (not cleared when it ends). */
extern uint8_t isZloopRunning;
/* The notification thread, NULL when it does not run. */
extern void *gGlobalPtrAttributeNotificationThread;

#define KQL_AGGREGATION_TIMEOUT_KEY "Tamrel.Embedded.1#Logging.1#KQLogAggregationTimeout"
/* A file larger than this is attached before another line goes in. */
#define KQL_PREVSEQ_FILE_LIMIT 30719u
/* Timestamp of a line when it cannot be formatted. */
#define KQL_PREVSEQ_NO_TIME "0-0-0T0:0:00"
/* Milliseconds in a minute of the aggregation timeout (the environment
 * variable KQL_AGGREGATION_MINUTE_MS replaces it, for tests). */
#define KQL_MS_PER_MINUTE 60000u
/* The notification thread's stop channel. */
#define KQL_NOTIFY_EXIT_ENDPOINT "inproc://ddsc_endpoint#1"
#define KQL_NOTIFY_CLIENT_NAME "KQLPop_AttributeNotify"
#define KQL_NOTIFY_CLIENT_OPTIONS 18u

/* The previous-sequence file. */

/* Appends a login or logout to the previous-sequence file; 0 or 0xFFFFFFFF. */
uint32_t SerializePreviousSequenceLogs(const KQLogEventHeader *record);
/* Reads the previous-sequence file: submits a new aggregate (submit != 0) or
 * attaches the lines to the open one, then removes the file. */
uint32_t readPreviousSeqLogs(uint16_t submit);
/* Replaces the PreviousSequenceOfLogs item of the open aggregate with text
 * (length bytes); 0, 11288, 0xFFFFFFFF or an item-append status. */
uint32_t IKQLSetPreviousSequenceTLVInLastSequence(const char *text, uint32_t length);
/* A copy of record without its PreviousSequenceOfLogs items, in a new
 * 32768-byte block (free with SMFreeMem); 0, 271, 272 or 11291. */
uint32_t CopyeventExcludingPreviousSequence(KQLogEventHeader **outRecord,
                                            const KQLogEventHeader *record);

/* Settings. */

/* 0 when the aggregation switch reads exactly "1", else 12902. */
uint32_t isLoggingAggregationEnabled(void);
/* The timeout attribute in minutes (12902 when it cannot be read). */
int32_t GetCfgAttributeFromLoggingTimerCfg(void);

/* The timer and the notifications; all run on the notification loop. */

/* (Re)arms the aggregation timer; 0 or 12902. */
uint32_t enableLoggingAggregationTimer(ddsc_handle_t *handle);
/* Arms aggregation when the notification thread starts. */
void enableKQLAggregationLog(ddsc_handle_t *handle);
/* Timer callback (arg: the notification handle): attaches the pending lines
 * and re-arms; 1, or -1 for a null loop or argument. */
int KQAggregationTimer_Handler(struct _zloop_t *loop, int timerID, void *arg);
/* Subscription callback of the three aggregation and PEF topics. */
void KQLPOPNotifyAggregationAttributeCB(const char *publisher, const char *topic,
                                        ddsc_notification_desc_t *desc, ddsc_handle_t *handle);

/* The notification thread. */

void IKQLAttributeNotifyThreadWorker(void *arg);
/* 0, or 272 when the thread cannot be started. */
uint32_t IKQLAttributeNotifyThreadStart(void);
uint32_t IKQLAttributeNotifyThreadStop(void);
/* Reader of the stop channel: ends the timer and the loop (returns -1). */
int KQLPOPDDSCExitHandler(struct _zloop_t *loop, struct _zsock_t *reader, void *arg);

#ifdef __cplusplus
}
#endif

#endif /* KQL_ENGINE_KQLAGGREGATION_H */
