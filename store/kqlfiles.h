/*
 * The log files on flash and their primitive operations.
 */
#ifndef KQL_STORE_KQLFILES_H
#define KQL_STORE_KQLFILES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Byte size of event.log plus comments.log. */
uint32_t GetKQLSize(uint32_t *size);

#ifdef __cplusplus
}
#endif

#endif /* KQL_STORE_KQLFILES_H */
