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

uint32_t ProcessKQLogEvent(KQLogEventHeader *record);

#ifdef __cplusplus
}
#endif

#endif /* KQL_ENGINE_KQLPIPELINE_H */
