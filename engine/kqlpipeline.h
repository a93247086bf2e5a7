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

/* The next EventSeqNumber to give out; starts at 1, restored at load. While
 * the engine runs, only engine/kqleventseq.h reads and writes it. */
extern uint32_t geventseqnumber;
#define KQL_EVENT_SEQUENCE_NUMBER_KEY "Tamrel.Embedded.1#KQLog.1#EventSequenceNumber"
/* How far ahead of the counter its attribute is set while events are
 * numbered (engine/kqleventseq.h). */
#define KQL_EVENT_SEQ_RESERVE 64u

/* Suppressed message IDs: at most 30 entries of 12 bytes, sorted. */
#define KQL_MAX_SUPPRESSED_IDS 30u
extern char (*pgSupressableMessageIDs)[12];
extern uint32_t gSupressableMessageIDCount;

/* Size of the resolution and detailed-description buffers of enrichment. */
#define KQL_MSGREG_TEXT_MAX 2048u

uint32_t ProcessKQLogEvent(KQLogEventHeader *record);
uint32_t Verify_Event_content(const KQLogEventHeader *record);
/*
 * The record completed from the message registry in a new 32768-byte buffer
 * (free with SMFreeMem). notFound (may be NULL) is set to 1 when the registry
 * lacks the ID; the two text buffers (2048 bytes each, may be NULL) receive
 * the resolution and the detailed description.
 */
uint32_t BuildNewLEHFromMRContents(const KQLogEventHeader *record, KQLogEventHeader **enriched,
                                   uint8_t *notFound, char *resolution, char *description);
uint8_t IsEvtToBeSentForHelvoraMonitoring(const KQLogEventHeader *record);
/* Reads the suppression list; called by the host before events flow. 0 or 272. */
uint32_t CreateEventSuppressionList(void);

#ifdef __cplusplus
}
#endif

#endif /* KQL_ENGINE_KQLPIPELINE_H */
