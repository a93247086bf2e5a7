/*
 * The duplicate-event filter: repeats of the latest stored event are counted
 * instead of stored, and summarised by one event when the run ends.
 */
#ifndef KQL_ENGINE_KQLDUPLICATE_H
#define KQL_ENGINE_KQLDUPLICATE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when a run of repeats is open (the counter file exists), else 0. */
uint32_t CheckKQLDuplicateEventCounterFile(void);
/* Stores the summary event of the open run and closes the run. */
void LogDuplicateEvent(void);

#ifdef __cplusplus
}
#endif

#endif /* KQL_ENGINE_KQLDUPLICATE_H */
