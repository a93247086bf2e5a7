/*
 * How the load walks the records of a loaded event.log payload or
 * comments.log: which records it keeps and which bytes it drops as damaged.
 * Shared by the load and the offline check, so that both say the same.
 *
 * A record is kept when it is sound; a bad record whose size still leads to
 * the next whole record is dropped alone. Any other damage (a changed size or
 * length field among them) drops only the bytes up to the next whole record
 * found again: the one where the damaged record's own items end, else the
 * first found by scanning forward, preferring one whose sequence number
 * continues the log, so that a record image inside a record's data is not
 * taken for a record.
 */
#ifndef KQL_STORE_KQLRECORDWALK_H
#define KQL_STORE_KQLRECORDWALK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum _KQLRecordFault {
    KQL_RECORD_SOUND = 0,
    KQL_RECORD_HEADER_CUT,   /* fewer bytes left than a header */
    KQL_RECORD_TOO_SMALL,    /* event size below 40, comment length below 4 */
    KQL_RECORD_PAST_END,     /* the record runs past the end */
    KQL_RECORD_BAD_CATEGORY, /* event category out of range */
    KQL_RECORD_BAD_SEVERITY, /* event severity out of range */
    KQL_RECORD_BAD_TAG,      /* comment tag other than 4 */
    KQL_RECORD_BAD_ITEMS,    /* event items that do not end where its size does */
    KQL_RECORD_BAD_TEXT      /* comment value that does not end with its texts */
} KQLRecordFault;

/* The header checks of one record: size, category, severity (events); length
 * and tag (comments). */
KQLRecordFault KQLCheckEventRecord(const uint8_t *records, uint32_t size, uint32_t offset);
KQLRecordFault KQLCheckCommentRecord(const uint8_t *records, uint32_t size, uint32_t offset);

/*
 * One step of the walk: a record kept (fault KQL_RECORD_SOUND, length its
 * size) or length bytes dropped from offset, fault being that of the damaged
 * record there. Steps come in order and cover the payload without a gap.
 */
typedef void (*KQLRecordWalkVisit)(void *context, uint32_t offset, uint32_t length, KQLRecordFault fault);
void KQLWalkEventRecords(const uint8_t *records, uint32_t size, KQLRecordWalkVisit visit, void *context);
void KQLWalkCommentRecords(const uint8_t *records, uint32_t size, KQLRecordWalkVisit visit, void *context);

#ifdef __cplusplus
}
#endif

#endif /* KQL_STORE_KQLRECORDWALK_H */
