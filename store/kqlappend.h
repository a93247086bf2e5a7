/*
 * The write side of the store: appending events and comments, rewriting the
 * files from the entry tree, and clearing the log.
 */
#ifndef KQL_STORE_KQLAPPEND_H
#define KQL_STORE_KQLAPPEND_H

#include <stdint.h>

#include "records/kqlogrecord.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Stores one processed event: numbers it, appends it to event.log, adds its entry. */
uint32_t AddKQLogEvent(KQLogEventHeader *record);
/*
 * AddKQLogEvent that also tells whether the record reached event.log (*stored
 * 1). An event that did not is counted as lost (see KQLCountLostEvent).
 */
uint32_t IKQLStoreEvent(KQLogEventHeader *record, uint8_t *stored);
/*
 * Counts one accepted event (or comment, or repeat) that could not be
 * stored. The count is reported in one "LOG205" notice, stored just before
 * the next event that can be stored again.
 */
void KQLCountLostEvent(void);
/* Lost events not yet reported. */
uint32_t KQLGetLostEventCount(void);
/* Forgets them: a new engine starts with none. */
void KQLResetLostEventCount(void);
/* Stores one comment: appends it to comments.log and merges it into its event. */
uint32_t AddKQLogComment(KQLogEventHeader *commentRecord);
/* Puts a numbered record into the entry tree; *archived is set to 1 after an archive. */
uint32_t IKQLAddEvent(const KQLogEventHeader *record, uint8_t *archived);
uint32_t IKQLAddComment(const KQLogEventHeader *commentRecord);
uint32_t updateKQLComments(const KQLogEventHeader *commentRecord);
/* Appends one item to a record held in a 32768-byte buffer; 0, 271 or 16. */
uint32_t IKQLAddEventTLV(KQLogEventHeader *record, uint16_t tag, uint16_t length,
                         const void *value);
uint32_t ReWriteEventLogFile(void);
uint32_t ReWriteCommentLogFile(void);
/* Drops the `count` oldest events; called with the reader/writer lock held for writing. */
uint32_t RearrangeEventsComments(uint32_t count, uint32_t rewriteEvents);
/* Clears the log and the archive directory; 0 or -1. */
uint32_t IKQLClearKQLog(void);

#ifdef __cplusplus
}
#endif

#endif /* KQL_STORE_KQLAPPEND_H */
