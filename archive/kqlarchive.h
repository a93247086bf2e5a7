/*
 * Archiving the oldest events into numbered compressed XML files in the
 * archive directory, with a history, a space budget and a fallback that
 * drops old events when archiving fails.
 */
#ifndef KQL_ARCHIVE_KQLARCHIVE_H
#define KQL_ARCHIVE_KQLARCHIVE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KQL_ARCHIVE_HISTORY_FILE "history.log"
#define KQL_ARCHIVE_HEADROOM 204800u

/* One history.log record, newest first in the file. */
#pragma pack(push, 1)
typedef struct _ArchiveHistoryEntry {
    uint16_t archiveNum;
    uint16_t numEntries;
} ArchiveHistoryEntry;
#pragma pack(pop)

/* Archives the oldest events; 0, -1 or 272. rewriteEvents 1 rewrites event.log afterwards. */
uint32_t ArchiveKQLog(uint32_t rewriteEvents);
/* The fallback after a failed archive: drops a share of the oldest events. */
uint32_t RearrangeCacheOnArchiveFailure(void);
uint32_t GetEventCountToArchive(void);
/* Warns about the archive space and makes room for a new file of archiveSize
 * bytes; 1 when it fits. */
uint8_t VerifyPostArchiveSize(uint32_t archiveSize);
/* Deletes the oldest tenth of the archive files; 0, -1 or 272. */
uint32_t CleanUpArchive(void);
/* The last event of the newest archive file the history names: its sequence
 * number and its time stamp, read back from the Timestamp written for it
 * whatever the time zone then and now (*timeKnown 0 when that text is empty:
 * a time no zone can write). 0 when found; -1 when there is no archive or it
 * holds no event that can be read. */
uint32_t KQLArchiveNewestEvent(uint32_t *seqNumber, int64_t *timestamp, int *timeKnown);
/* The time stamp of the archived event of that sequence number, as
 * KQLArchiveNewestEvent gives it, from the newest archive file the history
 * names that holds it. 0 when found; -1 when no archive holds it. */
uint32_t KQLArchivedEventTime(uint32_t seqNumber, int64_t *timestamp, int *timeKnown);
uint32_t GetStartEndArchiveFileNumbersForExport(uint32_t *start, uint32_t *end);
uint32_t GetArchiveNumbersForExport(int32_t eventBudget, uint32_t *start, uint32_t *end);

#ifdef __cplusplus
}
#endif

#endif /* KQL_ARCHIVE_KQLARCHIVE_H */
