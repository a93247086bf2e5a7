/*
 * The duplicate-event filter: repeats of the latest stored event are counted
 * instead of stored, and summarised by one event when the run ends.
 */
#ifndef KQL_ENGINE_KQLDUPLICATE_H
#define KQL_ENGINE_KQLDUPLICATE_H

#include <stdint.h>

#include "records/kqlogsupt.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KQL_DUPLICATE_SWITCH_KEY "Tamrel.Embedded.1#Logging.1#KQDuplicateEventEnable"
#define KQL_DUPLICATE_COUNTER_FILE "KQLogDupEventCounter"

/* 1 when the switch reads exactly "1" (duplicates wanted, filter off), else 0. */
uint8_t IsDuplicateEventEnabled(void);
/* 0 when the record repeats the latest stored event (drop it), else 0xFFFFFFFF. */
uint32_t RunDuplicateEventFilter(const KQLogEventHeader *record);
/* 0 for a duplicate, 0xFFFFFFFF for none or a failure, 11291 for more than 32 items. */
uint32_t CheckDuplicateKQLogEvent(const KQLogEventHeader *record);

/* The counter file: 1 when a run of repeats is open (the file exists), else 0. */
uint32_t CheckKQLDuplicateEventCounterFile(void);
uint32_t CreateKQLDuplicateEventCounter(void);
uint32_t IncrementKQLDuplicateEventCounter(uint32_t *count);
uint32_t ReadAndCleanKQLDuplicateEventCounter(uint32_t *count);
/* Stores the summary event of the open run and closes the run. */
void LogDuplicateEvent(void);

/* Builds, completes and stores an event at once, bypassing the queue. */
uint32_t KQLOGSubmitEventByPassQueue(uint16_t agentID, uint16_t category, uint16_t severity,
                                     const char *messageID, const char *message,
                                     const char *fqdd, const TLVList *list);
/* The alert bitmask the latest stored event would get now, or 0. */
uint32_t GetEventFilterOfLatestEventInCache(void);

#ifdef __cplusplus
}
#endif

#endif /* KQL_ENGINE_KQLDUPLICATE_H */
