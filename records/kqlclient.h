/*
 * Submitting events: straight into the event queue from code in the
 * service's process, or through the manager's SubmitKQLog method from any
 * process.
 */
#ifndef KQL_RECORDS_KQLCLIENT_H
#define KQL_RECORDS_KQLCLIENT_H

#include <stdint.h>

#include "records/kqlogsupt.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Status of a bus call that could not be made. */
#define KQL_STATUS_CALL_NOT_CREATED 256u

/* Object type of the log object in the data populator. */
#define KQ_LOG_POPULATOR_OBJ_TYPE 576u

/*
 * Builds the event in memory and queues it; arg1 and arg2 (each optional)
 * become message arguments. 0 means queued, not stored.
 */
uint32_t KQLOGSubmitEvent(uint16_t agentID, uint16_t category, uint16_t severity,
                          const char *messageID, const char *arg1, const char *arg2,
                          const TLVList *list);

/* Builds and validates the event and submits it over the system bus. */
uint32_t KQLOGCMNSubmitEvent(uint16_t agentID, uint16_t category, uint16_t severity,
                             const char *messageID, const char *message, const char *fqdd,
                             const TLVList *list);

/*
 * KQLOGCMNSubmitEvent through SubmitKQLogDurable: returns once the service
 * has forced the event to storage. 0 with *eventSeqNumber (may be NULL) set
 * to the stored event's number, or 0 when the service handled the event
 * without storing it; otherwise the service's status as it answered (11268
 * after its wait for a full queue, -1 when storing or forcing it failed),
 * -1 for a bus failure (*eventSeqNumber 0), or the status of
 * KQLOGCMNSubmitEvent's own steps. Waits at most timeoutUsec microseconds
 * for the answer (0: the bus's default).
 */
uint32_t KQLOGCMNSubmitEventDurable(uint16_t agentID, uint16_t category, uint16_t severity,
                                    const char *messageID, const char *message, const char *fqdd,
                                    const TLVList *list, uint64_t timeoutUsec,
                                    uint32_t *eventSeqNumber);

/*
 * KQLOGCMNSubmitEvent(4, 5, 3, ...) with the message arguments given as a
 * NULL-terminated list of texts, appended to the item list as one item.
 */
uint32_t AddEventsToKQLVAWithMsgArg(const char *messageID, const char *message, TLVList *list,
                                    ...);

/* The fixed notices; failures are logged only. */
void IKQLSubmitKqlog(const char *text);
void IKQLSubmitAggregationKqlog(const char *data, uint32_t length);

/* The log object's ID from the data populator; 0 or -1. */
int32_t KQLOGCMNGetKQLObjOID(uint32_t *outOID);
int32_t IKQLIsManagedComponentPresent(void);
int32_t IKQLCreateKQLogObj(void);

#ifdef __cplusplus
}
#endif

#endif /* KQL_RECORDS_KQLCLIENT_H */
