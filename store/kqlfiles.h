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

uint32_t GetFileSize(const char *path, uint32_t *size);
uint32_t CheckEventLogFile(void);
uint32_t LoadFileToMemory(const char *path, uint32_t size, uint8_t **outBuffer, uint32_t offset);
uint32_t LoadPreviousSeqFileToMemory(const char *path, uint32_t size, uint8_t **outBuffer,
                                     uint32_t offset);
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
