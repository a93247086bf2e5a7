/*
 * The log files on flash: event.log (a version word, then event records),
 * comments.log (comment records), the sequence-counter hand-over file and the
 * spool of commands queued while the service was down. Appends, measurements,
 * and the corruption checks and repairs applied when the files are loaded.
 */
#ifndef KQL_STORE_KQLFILES_H
#define KQL_STORE_KQLFILES_H

#include <stdint.h>

#include "platform/kqlpaths.h"
#include "records/kqlogrecord.h"
#include "store/kqlrecordwalk.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KQLOG_FILE_VERSION 1u
#define KQL_EVENT_LOG_FILE "event.log"
#define KQL_COMMENT_LOG_FILE "comments.log"
#define KQL_EVENTSEQNUM_FILE "eventseqnum.log"
#define KQL_PREVSEQ_FILE "PreviousSequenceLogs.log"
#define KQL_SPOOL_FILE "DMDownKQLog"
#define KQL_VERSION_WORD_LEN 4u

/*
 * A comments.log record: the event's sequence number, then the comment item
 * (tag 4, length, `length` value bytes). Packed little-endian, at any
 * alignment in the file: read its fields byte-wise, never through a pointer.
 */
#pragma pack(push, 1)
typedef struct _CommentFileRecord {
    uint32_t seqNumber;
    uint16_t tag;
    uint16_t length;
    /* `length` comment value bytes follow */
} CommentFileRecord;
#pragma pack(pop)
#define KQL_COMMENT_FILE_HDR_LEN 8u /* sizeof(CommentFileRecord) */

/* Resolved path of a file of the store, runtime or archive directory. */
int KQLStoreFilePath(const char *file, char *out);
int KQLRuntimeFilePath(const char *file, char *out);
int KQLArchiveFilePath(const char *file, char *out);
/* The store file's resolved path alone, its folder not made: for a file
 * that is only looked at, or whose opener makes the folder when missing. */
int KQLStoreFileName(const char *file, char *out);

uint32_t GetFileSize(const char *path, uint32_t *size);
uint32_t CheckEventLogFile(void);
uint32_t LoadFileToMemory(const char *path, uint32_t size, uint8_t **outBuffer, uint32_t offset);
uint32_t LoadPreviousSeqFileToMemory(const char *path, uint32_t size, uint8_t **outBuffer,
                                     uint32_t offset);
/*
 * Validate a loaded payload by the walk of store/kqlrecordwalk.h: on damage
 * the kept records are moved together, the size shrinks to theirs and the
 * repair (RecoverEvents, RecoverComments) runs; its status is returned. 0
 * when nothing was wrong.
 */
/* The load's corruption rules applied in memory only, for readers that
 * change no file: the kept records of a payload are moved together in
 * place and their size returned. */
uint32_t KQLKeepSoundEvents(uint8_t *records, uint32_t size);
uint32_t KQLKeepSoundComments(uint8_t *records, uint32_t size);
uint32_t CheckEventsForCorruption(uint8_t **buffer, uint32_t *size);
uint32_t CheckCommentsForCorruption(uint8_t **buffer, uint32_t *size);
uint32_t RecoverEvents(uint8_t **buffer, uint32_t validSize);
uint32_t RecoverComments(uint8_t **buffer, uint32_t validSize);
uint32_t ReadStartEndSeqNum(uint8_t *buffer, uint32_t size, uint32_t *start, uint32_t *end);
/*
 * Appends size bytes to the file as one whole. A write that comes up short
 * (a full disk) cuts the file back to the length it had, so that no torn
 * record is left for later appends to land behind. 0, or -1 with errno kept.
 */
uint32_t KQLAppendWhole(const char *path, const void *data, uint32_t size);
/*
 * Replaces the file with size bytes through a work file beside it and an
 * atomic rename: afterwards it holds either its old or its new content.
 * 0, or -1 with errno kept.
 */
uint32_t KQLReplaceWhole(const char *path, const void *data, uint32_t size);

/*
 * The numbers the load gives the records of a checked event payload. A
 * record keeps its stored number when it is one above the number before it,
 * or when it jumps forward within what the cache can hold and the next two
 * records continue from it or both lie above it. Any other number (a repeat,
 * a step back, a jump that the records after it undercut, such as a flipped
 * bit) is damage in that record alone: it takes the number one above the
 * record before it.
 * The first record keeps its number unless the next record lies at or below
 * it and the sequence goes on from there: it then takes the number one below
 * the next record's (at least 1). visit, when not null, is called for every record
 * whose number changes, with its offset, the stored and the given number.
 * start and end receive the first and last given numbers (0 for none).
 */
typedef void (*KQLSeqRenumberVisit)(void *context, uint32_t offset, uint32_t stored,
                                    uint32_t given);
void KQLPlanSeqNumbers(const uint8_t *buffer, uint32_t size, KQLSeqRenumberVisit visit,
                       void *context, uint32_t *start, uint32_t *end);
/* 1 when the load can merge a comment into the record, 0 when the record
 * announces more than 32 items: the load drops such a record when it has a
 * comment, and keeps it as stored otherwise. */
int KQLRecordTakesComment(const uint8_t *record);
/* The highest EventSeqNumber among the records of a checked event payload,
 * each record's number being its last EventSeqNumber item (the pipeline's);
 * 0 when none holds one. */
uint32_t KQLHighestEventSeqNumber(const uint8_t *buffer, uint32_t size);
/*
 * Append a record to event.log, and a comment to comments.log, as
 * KQLAppendWhole does, over a descriptor that the store keeps open; it
 * follows the path when a rewrite or a clear replaced or removed the file.
 */
uint32_t SerializeKQLog(const KQLogEventHeader *record);
uint32_t SerializeComments(const KQLogEventHeader *commentRecord);
/*
 * Forces what was appended to event.log and comments.log since the last call
 * to storage (one fdatasync each, only of a file written to). 0 or -1.
 */
uint32_t KQLSyncStoreFiles(void);
/*
 * The same in two steps, so that the wait for storage can run on another
 * thread while appends go on: KQLTakeStoreSync takes (under the held-file
 * lock) what was appended since the last sync, NULL when nothing was;
 * KQLRunStoreSync forces it to storage and frees it, 0 or -1 (0 for NULL).
 * Appends made after the take belong to the next sync.
 */
typedef struct KQLStoreSync KQLStoreSync;
KQLStoreSync *KQLTakeStoreSync(void);
uint32_t KQLRunStoreSync(KQLStoreSync *sync);
/* Closes the held descriptors; the next append opens the files again. */
void KQLCloseStoreFiles(void);
uint32_t GetKQLogVersion(uint32_t *version);
/* Byte size of event.log plus comments.log. */
uint32_t GetKQLSize(uint32_t *size);
/* Copies a file; 0, or 1 when either file cannot be opened. */
uint32_t cp(const char *source, const char *destination);
/* Logs a repair of the store as an event of the service's own. */
uint32_t InsertKQLEventForLogCorruption(const char *messageID, const char *text);

#ifdef __cplusplus
}
#endif

#endif /* KQL_STORE_KQLFILES_H */
