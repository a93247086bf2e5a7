/*
 * Debug-log files of debug-only events, and feature-usage tracking.
 */
#ifndef KQL_SIDE_KQLDEBUGLOG_H
#define KQL_SIDE_KQLDEBUGLOG_H

#include <stdint.h>

#include "records/kqlogrecord.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Appends the record to the rotating debug-log files; 0 or -1. */
uint32_t SerializeDebugLogs(const KQLogEventHeader *record, const char *resolution,
                            const char *detailedDescription);
/* Appends a feature-usage event to the collection file. */
void SendEventToFeatureTracker(const KQLogEventHeader *record, const char *messageID);
/* 1 when the file system reports the path. */
uint8_t fileExists(const char *path);
/* Logs the location; 0. */
uint32_t TrackFeatureUsage(void *context, const char *location);

#define KQL_DEBUGLOG_FULL_SIZE 262144
/* The feature-usage collection file holds at most this many bytes, and one
 * of its lines (the newline included) at most KQL_MUT_LINE_MAX. */
#define KQL_MUT_FILE_MAX 4194304
#define KQL_MUT_LINE_MAX 1024

#ifdef __cplusplus
}
#endif

#endif /* KQL_SIDE_KQLDEBUGLOG_H */
