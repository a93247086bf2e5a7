/*
 * The events a load of the store would hold, read without changing any
 * file: for tools that show a data root offline while the service may be
 * running or stopped.
 */
#ifndef KQL_STORE_KQLSNAPSHOT_H
#define KQL_STORE_KQLSNAPSHOT_H

#include <stdint.h>

#include "records/kqlogrecord.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Called for each held record, oldest first; the record is valid for the
 * call only. */
typedef void (*KQLStoreRecordVisit)(void *context, const KQLogEventHeader *record);

/*
 * Reads event.log and comments.log of the data root by the load's rules:
 * damaged records left out, the load's numbering, the events that the
 * newest archive holds already left out, and each event's newest comment
 * merged into it (an event that announces more than 32 items and has a
 * comment is left out, as the load leaves it out). Returns 0 (also when
 * event.log is missing or empty: no events), -1 when a file exists but
 * cannot be read, 272 when memory runs out.
 */
uint32_t KQLReadStoreEvents(KQLStoreRecordVisit visit, void *context);

#ifdef __cplusplus
}
#endif

#endif /* KQL_STORE_KQLSNAPSHOT_H */
