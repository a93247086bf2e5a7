/*
 * Archiving the oldest events into compressed XML files.
 */
#ifndef KQL_ARCHIVE_KQLARCHIVE_H
#define KQL_ARCHIVE_KQLARCHIVE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

uint32_t ArchiveKQLog(uint32_t rewriteEvents);
uint32_t RearrangeCacheOnArchiveFailure(void);

#ifdef __cplusplus
}
#endif

#endif /* KQL_ARCHIVE_KQLARCHIVE_H */
