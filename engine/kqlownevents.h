/*
 * The events the log service logs about its own work (recovery, archive,
 * export, repeats, lost events, login aggregation): who reports each, in
 * which category and with which severity. They go through the event queue in
 * room the queue keeps for them beyond its bound, so that a flood of other
 * submissions can never push them out.
 */
#ifndef KQL_ENGINE_KQLOWNEVENTS_H
#define KQL_ENGINE_KQLOWNEVENTS_H

#include <stdint.h>

#include "records/kqlogsupt.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Agents of the service's own events. */
#define KQL_AGENT_LOG_SERVICE 66u
#define KQL_AGENT_LOG_AGGREGATION 65u

/* Categories and severities of the record format that these events use. */
#define KQL_CATEGORY_AUDIT 4u
#define KQL_CATEGORY_CONFIGURATION 5u
#define KQL_SEVERITY_WARNING 2u
#define KQL_SEVERITY_INFORMATIONAL 3u

typedef struct _KQLOwnEvent {
    uint16_t agentID;
    uint16_t category;
    uint16_t severity;
    const char *messageID;
} KQLOwnEvent;

extern const KQLOwnEvent KQLOwnRepeatSummary;     /* LOG007: repeats of the previous entry */
extern const KQLOwnEvent KQLOwnFullExport;        /* LOG008: log and archives exported */
extern const KQLOwnEvent KQLOwnCacheExport;       /* LOG009: held events exported */
extern const KQLOwnEvent KQLOwnLogRecovered;      /* LOG201: damaged event.log repaired */
extern const KQLOwnEvent KQLOwnCommentsRecovered; /* LOG202: damaged comments.log repaired */
extern const KQLOwnEvent KQLOwnArchived;          /* LOG203: oldest events archived */
extern const KQLOwnEvent KQLOwnArchiveFailed;     /* LOG204: oldest events dropped unarchived */
extern const KQLOwnEvent KQLOwnEventsLost;        /* LOG205: events that could not be stored */
extern const KQLOwnEvent KQLOwnArchiveSpace;      /* RAC1287: archive storage filling up */
extern const KQLOwnEvent KQLOwnTestNotice;        /* RAC0312: test notice */
extern const KQLOwnEvent KQLOwnLoginAggregate;    /* USR0036: collected logins and logouts */

/* The own event of that message ID, or NULL. */
const KQLOwnEvent *KQLFindOwnEvent(const char *messageID);

/*
 * Queues one of the service's own events as KQLOGSubmitEvent does (arg1 and
 * arg2 optional message arguments), using the queue's room for them when
 * the queue is otherwise full. 0 means queued; 271 for a null event.
 */
uint32_t IKQLSubmitOwnEvent(const KQLOwnEvent *event, const char *arg1, const char *arg2,
                            const TLVList *list);

#ifdef __cplusplus
}
#endif

#endif /* KQL_ENGINE_KQLOWNEVENTS_H */
