/*
 * Record support: building event and comment records, appending items,
 * looking values up and validating what goes into a record. Stateless and
 * re-entrant; every buffer belongs to the caller except the lists, items and
 * looked-up values allocated here and freed through the matching calls.
 */
#ifndef KQL_RECORDS_KQLOGSUPT_H
#define KQL_RECORDS_KQLOGSUPT_H

#include <stdint.h>

#include "records/kqlogrecord.h"
#include "records/kqlstatus.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Item list: one 65536-byte block gathering items before a record exists. */
#define KQL_TLVLIST_BLOCK_SIZE 65536
#define KQL_TLVLIST_DATA_SIZE (KQL_TLVLIST_BLOCK_SIZE - 8)

#pragma pack(push, 1)
typedef struct _TLVList {
    uint32_t count;                        /* items in the list */
    uint32_t used;                         /* bytes of data in use */
    uint8_t data[KQL_TLVLIST_DATA_SIZE];   /* items in record layout */
} TLVList;
#pragma pack(pop)

/* Validators. */
uint32_t KQLOGSUPTValidateAgentID(uint16_t agentID);
uint32_t KQLOGSUPTValidateSeverity(uint16_t severity);
uint32_t KQLOGSUPTValidateCategory(uint16_t category);
uint32_t KQLOGSUPTValidateTagValue(uint16_t tag);
uint32_t KQLOGSUPTValidateAsciiString(const char *text);
uint32_t KQLOGSUPTValidateMessage(const char *text);
uint32_t KQLOGSUPTValidateMessagePrefix(const char *text);
uint32_t KQLOGSUPTValidateComment(const char *text, int32_t max);
uint32_t KQLOGSUPTValidateMessageID(const char *text);

/* Characters before the NUL when at most max, else -1; reads at most max + 1 bytes. */
int32_t KQLOGSUPTStrlen(const char *text, int32_t max);

/* Item lists and stand-alone items. */
uint32_t KQLOGSUPTCreateTLVList(TLVList **outList);
uint32_t KQLOGSUPTAddTLVToList(uint16_t tag, uint16_t length, const void *value, TLVList *list);
void KQLOGSUPTFreeTLVList(TLVList *list);
uint32_t KQLOGSUPTCreateTLV(uint16_t tag, uint16_t length, const void *value, TLV **outItem);
void KQLOGSUPTFreeTLV(TLV *item);
void KQLOGSUPTFreeValue(void *value);

/* Records. */
uint32_t KQLOGSUPTCreateEvent(uint16_t agentID, uint16_t category, uint16_t severity,
                              const char *messageID, const char *message, const char *fqdd,
                              const TLVList *list, KQLogEventHeader *record, uint32_t bufferSize);
uint32_t KQLOGSUPTCreateEventWithComment(uint32_t seqNumber, const char *comment,
                                         const char *userInfo, KQLogEventHeader *record,
                                         uint32_t bufferSize);
uint32_t KQLOGSUPTAddEventTLV(KQLogEventHeader *record, uint32_t bufferSize, uint16_t tag,
                              uint16_t length, const void *value);
/* Copy of the first value with that tag; free it with KQLOGSUPTFreeValue. */
uint32_t KQLOGSUPTGetValueFromTag(const KQLogEventHeader *record, uint16_t tag, void **outValue,
                                  uint16_t *outLength);
/*
 * Splits a Comment item: the timestamp is copied out, the two texts point into
 * the item. Refuses (271) a null item, one shorter than 8 value bytes, or one
 * whose texts are not NUL-terminated inside the item.
 */
uint32_t KQLOGSUPTGetValuesFromCommentTLV(const TLV *commentItem, int64_t *outTimestamp,
                                          const char **outUserInfo, const char **outComment);
/* Writes an argument list (tag 6 layout); *ioSize: capacity in, bytes written out. */
uint32_t KQLOGSUPTBuildMsgArgsBuffer(const char *const *args, uint32_t count, uint8_t *buffer,
                                     uint32_t *ioSize);

#ifdef __cplusplus
}
#endif

#endif /* KQL_RECORDS_KQLOGSUPT_H */
