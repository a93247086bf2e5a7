/*
 * Appending events and comments, rewriting and clearing the log.
 */
#ifndef KQL_STORE_KQLAPPEND_H
#define KQL_STORE_KQLAPPEND_H

#include <stdint.h>

#include "records/kqlogrecord.h"

#ifdef __cplusplus
extern "C" {
#endif

uint32_t AddKQLogComment(KQLogEventHeader *commentRecord);

#ifdef __cplusplus
}
#endif

#endif /* KQL_STORE_KQLAPPEND_H */
