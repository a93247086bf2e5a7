/*
 * Status codes of the log service: unsigned 32-bit values, 0 is success.
 */
#ifndef KQL_RECORDS_KQLSTATUS_H
#define KQL_RECORDS_KQLSTATUS_H

#include <stdint.h>

#define KQL_STATUS_SUCCESS 0u
#define KQL_STATUS_FAILURE 0xFFFFFFFFu             /* generic failure */
#define KQL_STATUS_DATA_NOT_READY 14u              /* SM_STATUS_DATA_NOT_READY */
#define KQL_STATUS_BUF_TOO_SMALL 16u               /* record buffer too small */
#define KQL_STATUS_NO_SPACE 19u                    /* file copy found no room */
#define KQL_STATUS_NULL_OR_INVALID 271u            /* required pointer or value missing */
#define KQL_STATUS_NO_MEMORY 272u                  /* no memory, thread or buffer */
#define KQL_STATUS_MSGID_NOT_FOUND 295u            /* message registry lacks the ID */
#define KQL_STATUS_OUT_OF_RANGE 4297u              /* agent ID, tag, long string */
#define KQL_STATUS_ARG_COUNT 9219u                 /* argument count below 1 */
#define KQL_STATUS_SEQ_NOT_FOUND 11264u            /* sequence number not held */
#define KQL_STATUS_TLV_LIST_FULL 11265u            /* item list full */
#define KQL_STATUS_TLV_NOT_FOUND 11266u            /* item not found */
#define KQL_STATUS_NOT_RUNNING 11267u              /* engine exiting */
#define KQL_STATUS_QUEUE_FULL 11268u               /* event queue full */
#define KQL_STATUS_LOADING 11269u                  /* log loading */
#define KQL_STATUS_ARCHIVING 11270u                /* archiving, comments refused */
#define KQL_STATUS_COMMENTS_CREATED 11271u         /* comments.log created */
#define KQL_STATUS_EVENTLOG_CREATED 11272u         /* event.log created */
#define KQL_STATUS_STRING_TOO_LONG 11273u          /* string longer than its limit */
#define KQL_STATUS_XML_INVALID_TYPE 11277u         /* XML command type not handled */
#define KQL_STATUS_MSGARGS_BUF_SMALL 11280u        /* argument buffer too small */
#define KQL_STATUS_BAD_CATEGORY 11281u             /* category out of range */
#define KQL_STATUS_BAD_SEVERITY 11282u             /* severity out of range */
#define KQL_STATUS_MSGID_TOO_LONG 11283u           /* message ID too long */
#define KQL_STATUS_MSGID_MALFORMED 11284u          /* message ID malformed */
#define KQL_STATUS_EXPORT_IN_PROGRESS 11287u       /* an export already runs */
#define KQL_STATUS_AGGREGATE_OUT_OF_RANGE 11288u   /* aggregate outside held range */
#define KQL_STATUS_TOO_MANY_TLVS 11291u            /* more than 32 items */
#define KQL_STATUS_ENRICH_FAILED 12902u            /* enrichment failed, switch off */

#endif /* KQL_RECORDS_KQLSTATUS_H */
