/*
 * Loading the log at start: recovery, sequence numbers and the spool.
 */
#ifndef KQL_STORE_KQLLOAD_H
#define KQL_STORE_KQLLOAD_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

uint32_t IKQLLoad(void);
uint32_t DeSerializeDMDownKQLog(void);

#ifdef __cplusplus
}
#endif

#endif /* KQL_STORE_KQLLOAD_H */
