/*
 * The event record: a packed little-endian header followed by tag-length-value
 * items. Records sit at any alignment, so their fields are read and written
 * byte-wise through the accessors below, never through a field of the struct.
 */
#ifndef KQL_RECORDS_KQLOGRECORD_H
#define KQL_RECORDS_KQLOGRECORD_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

#pragma pack(push, 1)
typedef struct _TLV {
    uint16_t tag;
    uint16_t length;
    /* `length` value bytes follow */
} TLV;

typedef struct _KQLogEventHeader {
    uint16_t size;       /* whole record, header and items */
    uint16_t category;   /* 0..6 */
    uint32_t seqNumber;  /* log sequence number */
    uint16_t agentID;    /* 1..77 */
    uint16_t severity;   /* 0..3 */
    int64_t timestamp;   /* seconds since the epoch */
    char messageID[12];  /* NUL-terminated, zero-filled */
    uint32_t tlvCount;   /* items that follow */
    TLV tlv;             /* first item's tag and length */
} KQLogEventHeader;
#pragma pack(pop)

/* Offsets and sizes of the layout. */
#define KQL_HDR_OFF_SIZE 0
#define KQL_HDR_OFF_CATEGORY 2
#define KQL_HDR_OFF_SEQNUMBER 4
#define KQL_HDR_OFF_AGENTID 8
#define KQL_HDR_OFF_SEVERITY 10
#define KQL_HDR_OFF_TIMESTAMP 12
#define KQL_HDR_OFF_MESSAGEID 20
#define KQL_HDR_OFF_TLVCOUNT 32
#define KQL_HDR_LEN 36            /* header proper: size of a record without items */
#define KQL_HDR_DECLARED_LEN 40   /* sizeof(KQLogEventHeader) */
#define KQL_MSGID_FIELD_LEN 12
#define KQL_TLV_HDR_LEN 4
#define KQL_MAX_TLV_COUNT 32
#define KQL_MAX_RECORD_SIZE 65535
#define KQL_EVENT_BUF_SIZE 32768   /* record buffers inside the service */
#define KQL_CLIENT_BUF_SIZE 65536  /* record buffers of the client side */

/* Tags. */
#define TLV_TAG_KQL_MessageID 1
#define TLV_TAG_KQL_Message 2
#define TLV_TAG_KQL_FQDD 3
#define TLV_TAG_KQL_Comment 4
#define TLV_TAG_KQL_RawEventData 5
#define TLV_TAG_KQL_MessageArgs 6
#define TLV_TAG_KQL_ConfigResults 7
#define TLV_TAG_KQL_UserName 8
#define TLV_TAG_KQL_Ipaddress 9
#define TLV_TAG_KQL_Component 10
#define TLV_TAG_KQL_Jobid 15
#define TLV_TAG_KQL_EventSeqNumber 16
#define TLV_TAG_KQL_PreviousSequenceOfLogs 17
#define TLV_TAG_KQL_ServiceTag 18
#define TLV_TAG_KQL_RedfishAlert 19
#define TLV_TAG_KQL_FQDN_Host 20
#define TLV_TAG_KQL_MIN 1
#define TLV_TAG_KQL_MAX 21

/* Limits of the built items. */
#define KQL_MAX_MESSAGE_LEN 255
#define KQL_MAX_COMMENT_LEN 128
#define KQL_MAX_USERINFO_LEN 80
#define KQL_MAX_MSGARG_LEN 255
#define KQL_MAX_MSGID_LEN 8
#define KQL_MAX_SERVICETAG_LEN 32
#define KQL_MAX_FQDN_LEN 1024

/* Categories and severities. */
#define KQL_CATEGORY_MAX 6
#define KQL_SEVERITY_MAX 3
#define KQL_CATEGORY_WORK_NOTES 6

/* Name of a category 1..6 or severity 1..3; NULL for values without a name. */
const char *KQLCategoryName(uint32_t category);
const char *KQLSeverityName(uint32_t severity);

/* Tag-name table: 16 rows of a tag and its name. */
typedef struct _KQLTagName {
    uint16_t tag;
    uint16_t nameLength;
    const char *name;
} KQLTagName;

#define KQL_TAG_NAME_TABLE_ROWS 16
extern const KQLTagName gKQLTagNameTable[KQL_TAG_NAME_TABLE_ROWS];

/* Name of a tag from the table; NULL when the tag has no row there. */
const char *tag_to_string(uint16_t tag);

/* Little-endian field access at any alignment. */
static inline uint16_t kql_get_u16(const void *p)
{
    const uint8_t *b = (const uint8_t *)p;
    return (uint16_t)(b[0] | (b[1] << 8));
}

static inline uint32_t kql_get_u32(const void *p)
{
    const uint8_t *b = (const uint8_t *)p;
    return (uint32_t)b[0] | ((uint32_t)b[1] << 8) | ((uint32_t)b[2] << 16) |
           ((uint32_t)b[3] << 24);
}

static inline uint64_t kql_get_u64(const void *p)
{
    const uint8_t *b = (const uint8_t *)p;
    return (uint64_t)kql_get_u32(b) | ((uint64_t)kql_get_u32(b + 4) << 32);
}

static inline void kql_put_u16(void *p, uint16_t v)
{
    uint8_t *b = (uint8_t *)p;
    b[0] = (uint8_t)v;
    b[1] = (uint8_t)(v >> 8);
}

static inline void kql_put_u32(void *p, uint32_t v)
{
    uint8_t *b = (uint8_t *)p;
    b[0] = (uint8_t)v;
    b[1] = (uint8_t)(v >> 8);
    b[2] = (uint8_t)(v >> 16);
    b[3] = (uint8_t)(v >> 24);
}

static inline void kql_put_u64(void *p, uint64_t v)
{
    kql_put_u32(p, (uint32_t)v);
    kql_put_u32((uint8_t *)p + 4, (uint32_t)(v >> 32));
}

/* Header fields. */
static inline uint16_t KQLRecSize(const void *r) { return kql_get_u16((const uint8_t *)r + KQL_HDR_OFF_SIZE); }
static inline uint16_t KQLRecCategory(const void *r) { return kql_get_u16((const uint8_t *)r + KQL_HDR_OFF_CATEGORY); }
static inline uint32_t KQLRecSeqNumber(const void *r) { return kql_get_u32((const uint8_t *)r + KQL_HDR_OFF_SEQNUMBER); }
static inline uint16_t KQLRecAgentID(const void *r) { return kql_get_u16((const uint8_t *)r + KQL_HDR_OFF_AGENTID); }
static inline uint16_t KQLRecSeverity(const void *r) { return kql_get_u16((const uint8_t *)r + KQL_HDR_OFF_SEVERITY); }
static inline int64_t KQLRecTimestamp(const void *r) { return (int64_t)kql_get_u64((const uint8_t *)r + KQL_HDR_OFF_TIMESTAMP); }
static inline uint32_t KQLRecTlvCount(const void *r) { return kql_get_u32((const uint8_t *)r + KQL_HDR_OFF_TLVCOUNT); }
static inline const char *KQLRecMessageIDPtr(const void *r) { return (const char *)r + KQL_HDR_OFF_MESSAGEID; }

static inline void KQLRecSetSize(void *r, uint16_t v) { kql_put_u16((uint8_t *)r + KQL_HDR_OFF_SIZE, v); }
static inline void KQLRecSetCategory(void *r, uint16_t v) { kql_put_u16((uint8_t *)r + KQL_HDR_OFF_CATEGORY, v); }
static inline void KQLRecSetSeqNumber(void *r, uint32_t v) { kql_put_u32((uint8_t *)r + KQL_HDR_OFF_SEQNUMBER, v); }
static inline void KQLRecSetAgentID(void *r, uint16_t v) { kql_put_u16((uint8_t *)r + KQL_HDR_OFF_AGENTID, v); }
static inline void KQLRecSetSeverity(void *r, uint16_t v) { kql_put_u16((uint8_t *)r + KQL_HDR_OFF_SEVERITY, v); }
static inline void KQLRecSetTimestamp(void *r, int64_t v) { kql_put_u64((uint8_t *)r + KQL_HDR_OFF_TIMESTAMP, (uint64_t)v); }
static inline void KQLRecSetTlvCount(void *r, uint32_t v) { kql_put_u32((uint8_t *)r + KQL_HDR_OFF_TLVCOUNT, v); }

/*
 * Copies the message ID field (at most 12 bytes, stopping at the first NUL)
 * into out, which receives a NUL-terminated text; out holds at least 13 bytes.
 */
static inline void KQLRecCopyMessageID(const void *r, char *out)
{
    const char *id = KQLRecMessageIDPtr(r);
    size_t n = 0;
    while (n < KQL_MSGID_FIELD_LEN && id[n] != '\0')
        n++;
    memcpy(out, id, n);
    out[n] = '\0';
}

/* Writes text into the message ID field: at most maxChars characters, then zeros. */
static inline void KQLRecSetMessageID(void *r, const char *text, size_t maxChars)
{
    char *field = (char *)r + KQL_HDR_OFF_MESSAGEID;
    size_t n = 0;
    if (maxChars > KQL_MSGID_FIELD_LEN - 1)
        maxChars = KQL_MSGID_FIELD_LEN - 1;
    memset(field, 0, KQL_MSGID_FIELD_LEN);
    while (text != NULL && n < maxChars && text[n] != '\0') {
        field[n] = text[n];
        n++;
    }
}

/* Item fields, at the start of an item. */
static inline uint16_t KQLTlvTag(const void *item) { return kql_get_u16(item); }
static inline uint16_t KQLTlvLength(const void *item) { return kql_get_u16((const uint8_t *)item + 2); }
static inline const uint8_t *KQLTlvValue(const void *item) { return (const uint8_t *)item + KQL_TLV_HDR_LEN; }

/*
 * Item walk that never reads past the record: it yields at most `tlvCount`
 * items and stops early when the next item would not fit inside `size`.
 */
typedef struct _KQLItemIter {
    const uint8_t *record;
    uint32_t size;    /* bytes of the record that may be read */
    uint32_t offset;  /* offset of the next item */
    uint32_t index;   /* items yielded so far */
    uint32_t count;   /* items announced by the header */
} KQLItemIter;

static inline void KQLItemIterInit(KQLItemIter *it, const void *record)
{
    it->record = (const uint8_t *)record;
    it->size = KQLRecSize(record);
    it->offset = KQL_HDR_LEN;
    it->index = 0;
    it->count = KQLRecTlvCount(record);
}

/* Returns 1 with the next item's offset in *itemOffset, or 0 at the end. */
static inline int KQLItemIterNext(KQLItemIter *it, uint32_t *itemOffset)
{
    uint32_t len;
    if (it->index >= it->count || it->offset + KQL_TLV_HDR_LEN > it->size)
        return 0;
    len = KQLTlvLength(it->record + it->offset);
    if (it->offset + KQL_TLV_HDR_LEN + len > it->size)
        return 0;
    *itemOffset = it->offset;
    it->offset += KQL_TLV_HDR_LEN + len;
    it->index++;
    return 1;
}

#ifdef __cplusplus
}
#endif

#endif /* KQL_RECORDS_KQLOGRECORD_H */
