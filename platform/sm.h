/*
 * Support runtime: memory, locks, events, threads, lists, file copies and
 * string helpers used throughout the log library.
 */
#ifndef KQL_PLATFORM_SM_H
#define KQL_PLATFORM_SM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Wait without limit. */
#define SM_INFINITE_TIMEOUT 0xFFFFFFFFu

/* Runtime statuses. */
#define SM_STATUS_SUCCESS 0
#define SM_STATUS_GENERIC_ERROR (-1)
#define SM_STATUS_TIMED_OUT 3
#define SM_STATUS_NO_SPACE 19
#define SM_STATUS_BUF_TOO_SMALL 16
#define SM_STATUS_INVALID_PARAMETER 271

/* Memory. */
void *SMAllocMem(uint32_t size);
void SMFreeMem(void *block);
/* Frees texts that the runtime itself returned (SMUTF8Strdup). */
void SMFreeGeneric(void *block);

/* Mutexes. A timeout of SM_INFINITE_TIMEOUT waits without limit. */
void *SMMutexCreate(uint32_t flags);
int32_t SMMutexLock(void *mutex, uint32_t timeoutMs);
int32_t SMMutexUnLock(void *mutex);
void SMMutexDestroy(void *mutex);

/* Reader/writer lock: several readers or one writer. */
void *SMRWLCreate(uint32_t flags);
int32_t SMRWLReadLockGet(void *rwl, uint32_t timeoutMs);
int32_t SMRWLReadLockRelease(void *rwl);
int32_t SMRWLWriteLockGet(void *rwl, uint32_t timeoutMs);
int32_t SMRWLWriteLockRelease(void *rwl);
void SMRWLDestroy(void *rwl);

/*
 * Events: auto-reset. SMEventSet wakes one waiter (or the next one to wait);
 * SMEventWait returns 0 when set, SM_STATUS_TIMED_OUT after the timeout.
 */
void *SMEventCreate(uint32_t manualReset, uint32_t initialState, uint32_t flags);
int32_t SMEventSet(void *event);
int32_t SMEventReset(void *event);
int32_t SMEventWait(void *event, uint32_t timeoutMs);
void SMEventDestroy(void *event);

/*
 * Threads. SMThreadStop does not cancel: its caller first asks the thread to
 * end (a flag and a wake-up), then SMThreadStop waits for it and frees the
 * handle.
 */
typedef void (*SMThreadEntry)(void *arg);
void *SMThreadStart(SMThreadEntry entry, void *arg);
int32_t SMThreadStop(void *thread);

/* Singly linked list. Not locked: callers hold their own mutex. */
typedef struct _SMSLListEntry {
    struct _SMSLListEntry *pNext;
    uint32_t dataSize;
    uint8_t *pData; /* dataSize bytes owned by the entry */
} SMSLListEntry;

typedef struct _SMSLList {
    SMSLListEntry *pHead;
    SMSLListEntry *pTail;
} SMSLList;

SMSLList *SMSLListAlloc(void);
/* Frees the list and every entry still in it. */
void SMSLListFree(SMSLList *list);
SMSLListEntry *SMSLListEntryAlloc(uint32_t dataSize);
void SMSLListInsertEntryAtTail(SMSLList *list, SMSLListEntry *entry);
SMSLListEntry *SMSLListRemoveEntryAtHead(SMSLList *list);
void SMSLListEntryFree(SMSLListEntry *entry);

/*
 * Whole-file copies. The destination is replaced atomically: the data goes to
 * a temporary file in the destination's directory that is renamed over it, so
 * a crash or a full disk never leaves a half-written destination. The Sync
 * variant forces the data and the rename to storage. Both return 0,
 * SM_STATUS_NO_SPACE when the destination has no room, or -1.
 */
int32_t SMFileCopy(const char *source, const char *destination, int32_t overwrite);
int32_t SMFileCopyAndSync(const char *source, const char *destination, int32_t overwrite);

/* Strings. */
/* IEEE 802.3 CRC-32 of the bytes of a NUL-terminated string. */
uint32_t SMCRC32Compute_str(const char *text);
/* Copy of a text; free it with SMFreeGeneric. */
char *SMUTF8Strdup(const char *text);
/*
 * XML-escapes & < > " '. On entry *ioLength holds the text's length plus 1;
 * on return the escaped length without the terminator. Returns a new copy to
 * free with SMFreeMem, or NULL.
 */
char *SMXGEscapeXMLUTF8Str(const char *text, uint32_t *ioLength, int32_t flags);

/* Type code of raw bytes rendered as upper-case hexadecimal text. */
#define SM_XLT_TYPE_BINARY 1036
/*
 * Renders a typed value as UTF-8 text into out. *ioOutSize holds the buffer's
 * size on entry and the text length without the NUL on return. Output that
 * does not fit is cut at a whole character. Returns 0, or
 * SM_STATUS_INVALID_PARAMETER for a null argument, an empty buffer or an
 * unknown type code.
 */
int32_t SMXLTTypeValueToUTF8(const void *value, uint32_t valueSize, uint32_t typeCode,
                             char *out, uint32_t *ioOutSize);

#ifdef __cplusplus
}
#endif

#endif /* KQL_PLATFORM_SM_H */
