/*
 * Log aggregation of logins and logouts, and the attribute-notification
 * thread.
 */
#ifndef KQL_ENGINE_KQLAGGREGATION_H
#define KQL_ENGINE_KQLAGGREGATION_H

#include <stdint.h>

#include "records/kqlogrecord.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Sequence number of the open aggregate ("USR0036"), 0 when none is open. */
extern uint32_t gaggregateeventnumber;
/* Event-loop timer of the aggregation, -1 when none runs. */
extern int32_t gtimerID;
/* 1 once the notification thread's event loop started. */
extern uint8_t isZloopRunning;

/* Appends a login or logout to the previous-sequence file; 0 or 0xFFFFFFFF. */
uint32_t SerializePreviousSequenceLogs(const KQLogEventHeader *record);
/* Reads the previous-sequence file: submits a new aggregate (submit != 0) or
 * attaches the lines to the open one, then removes the file. */
uint32_t readPreviousSeqLogs(uint16_t submit);

#ifdef __cplusplus
}
#endif

#endif /* KQL_ENGINE_KQLAGGREGATION_H */
