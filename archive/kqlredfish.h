/*
 * The log as Redfish serves it: an event as a LogEntry (v1_21_0), a page of
 * events as the LogEntryCollection, the log as its LogService (v1_9_0) and
 * the message registry as a MessageRegistry (v1_7_0), each a JSON document.
 *
 * Every document names its resources under one service path, the LogService's
 * own: the default "/redfish/v1/Managers/1/LogServices/KQL", its entries under
 * "<service>/Entries/<Id>". A service path is an absolute path of letters,
 * digits and "-._~/" (no query, no white space), so that it stays a valid URI
 * reference; any other is refused with KQL_STATUS_OUT_OF_RANGE.
 *
 * Every call hands back a NUL-terminated document in *json, to be freed with
 * KQLRedfishFree; on failure *json stays NULL.
 */
#ifndef KQL_ARCHIVE_KQLREDFISH_H
#define KQL_ARCHIVE_KQLREDFISH_H

#include <stdint.h>

#include "records/kqlogrecord.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KQL_REDFISH_DEFAULT_SERVICE "/redfish/v1/Managers/1/LogServices/KQL"
/* The Oem namespace of this service inside LogEntry documents. */
#define KQL_REDFISH_OEM_NAMESPACE "KQLog"

/*
 * One event as a LogEntry. servicePath NULL or "": the default. 0; 271 for a
 * null record or json; 0xFFFFFFFF for a record shorter than its header;
 * 4297 for a service path refused; 272 without memory.
 */
uint32_t KQLRedfishRenderEntry(const KQLogEventHeader *record, const char *servicePath, char **json);

/*
 * One page of the entry collection: `count` records (the page, already
 * skipped and cut to at most `top`), out of `total` events in the log, the
 * page starting at event `skip` (0 for the first). The members are whole
 * LogEntry documents; "Members@odata.nextLink" ("...Entries?$skip=S&$top=T")
 * is written while events follow the page. Statuses as for one entry; 271
 * also for records NULL with a count above 0.
 */
uint32_t KQLRedfishRenderEntryPage(const KQLogEventHeader *const *records, uint32_t count,
                                   uint32_t total, uint32_t skip, uint32_t top,
                                   const char *servicePath, char **json);

/*
 * The LogService: "MaxNumberOfRecords" the held-event limit, the overwrite
 * policy "WrapsWhenFull" (the oldest events move to the archive to make
 * room), "DateTime" and "DateTimeLocalOffset" of `now` (seconds since the
 * epoch) in the local time zone, and the link to its entries.
 */
uint32_t KQLRedfishRenderLogService(int64_t now, const char *servicePath, char **json);

/*
 * The message registry (KQL_MESSAGE_REGISTRY or the shipped one) as a
 * MessageRegistry: each message with its text and its %1, %2, ... slots,
 * "NumberOfArgs", "MessageSeverity", "Description" and "Resolution".
 * MSGREG_STATUS_UNAVAILABLE when the registry cannot be read.
 */
uint32_t KQLRedfishRenderMessageRegistry(char **json);

void KQLRedfishFree(char *json);

#ifdef __cplusplus
}
#endif

#endif /* KQL_ARCHIVE_KQLREDFISH_H */
