/*
 * The per-event processing pipeline.
 */
#ifndef KQL_ENGINE_KQLPIPELINE_H
#define KQL_ENGINE_KQLPIPELINE_H

#include <stdint.h>

#include "records/kqlogrecord.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The next EventSeqNumber to give out; starts at 1, restored at load. */
extern uint32_t geventseqnumber;
#define KQL_EVENT_SEQUENCE_NUMBER_KEY "Tamrel.Embedded.1#KQLog.1#EventSequenceNumber"

uint32_t ProcessKQLogEvent(KQLogEventHeader *record);
/* Reads the suppression list; called by the host before events flow. 0 or 272. */
uint32_t CreateEventSuppressionList(void);

#ifdef __cplusplus
}
#endif

#endif /* KQL_ENGINE_KQLPIPELINE_H */
