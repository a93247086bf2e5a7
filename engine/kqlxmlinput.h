/*
 * Events and comments submitted as XML documents.
 */
#ifndef KQL_ENGINE_KQLXMLINPUT_H
#define KQL_ENGINE_KQLXMLINPUT_H

#include <stdint.h>

#include "engine/ikqlthreads.h"

#ifdef __cplusplus
extern "C" {
#endif

uint32_t ProcessKQLEventXML(KQLogEventData *command);

#ifdef __cplusplus
}
#endif

#endif /* KQL_ENGINE_KQLXMLINPUT_H */
