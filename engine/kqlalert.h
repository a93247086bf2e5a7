/*
 * Alert actions: the message-ID filter cache, event filters and syslog.
 */
#ifndef KQL_ENGINE_KQLALERT_H
#define KQL_ENGINE_KQLALERT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#include "records/kqlogrecord.h"

/* Alert bitmask bits. */
#define ACTION_LOG 0x0001u
#define ACTION_BIT1 0x0002u
#define ACTION_PEF_ALERT 0x0004u
#define ACTION_SNMP_TRAP 0x0008u
#define ACTION_BIT4 0x0010u
#define ACTION_PEF_POWER_DOWN 0x0020u
#define ACTION_PEF_POWER_CYCLE 0x0040u
#define ACTION_PEF_RESET 0x0080u
#define ACTION_SYSLOG 0x0100u
#define ACTION_WS_EVENTING 0x0200u
#define ACTION_OS_LOG 0x0400u
#define ACTION_BIT11 0x0800u
#define ACTION_REDFISH_EVENTING 0x1000u
#define HELVORA_MONITORING 0x2000u
#define ACTION_BIT14 0x4000u
/* Bits that make an event worth forwarding, and the bits cleared for test events. */
#define KQL_ALERT_FORWARD_MASK 0x56FCu
#define KQL_ALERT_TEST_EVENT_MASK 0x40E4u

/* Configuration read by the alert decisions. */
#define KQL_EVENT_FILTER_ROOT "Tamrel.Embedded.1#RACEvtFilterCfgRoot#"
#define KQL_ALERT_ENABLE_OBJECT "/com/zarvane/tamrel/Config/Attributes/tamrel_embedded_1/ipmilan_1/alertenable"
#define KQL_REPLICATION_KEY "Tamrel.Embedded.1#ServiceModule.1#KQLReplication"
#define KQL_HOST_SNMP_ALERT_KEY "Tamrel.Embedded.1#ServiceModule.1#HostSNMPAlert"
#define KQL_AUTO_COLLECTION_KEY "Tamrel.Embedded.1#Helvora.1#EventBasedAutoCollection"

/* One item of the message-ID filter cache, as in the cache file. */
#pragma pack(push, 1)
typedef struct _MsgIDEventFilterItem {
    uint32_t key;                     /* CRC-32 of the message ID */
    uint8_t reserved[12];
    uint32_t filterActions;           /* actions of the default filter */
    uint32_t permittedFilterActions;  /* actions the message ID may carry */
} MsgIDEventFilterItem;
#pragma pack(pop)

/* All items as read from the cache file, and their number. */
extern MsgIDEventFilterItem *pgMsgIDEventFiltersCache;
extern uint32_t msgIDEventFiltersCount;

#define KQL_PEF_GLOBAL_CONTROL_KEY "Tamrel.Embedded.1#IPMIPEFSeldom.1#GlobalControl"
#define KQL_PEF_GLOBAL_CONTROL_DEFAULT 0x0Fu

/* Loads the message-ID filter cache file; 0. A missing or damaged file (logged)
 * leaves the cache empty. */
uint32_t BuildMsgIDEventFiltersCache(void);
/* 0 and the item of a message ID, or 0xFFFFFFFF when it has none. */
uint32_t GetMsgIDEventFilter(const char *messageID, MsgIDEventFilterItem *outItem);
/* Reads the PEF global control into the cache (0x0F when unreadable). */
void CachePefGlobalControl(void);
uint8_t GetPefGlobalControl(void);

/* The alert bitmask of a record; *eventID is written only when an event filter exists. */
uint32_t GetAlertBitMaskAndEventID(const KQLogEventHeader *record,
                                   const MsgIDEventFilterItem *item, uint32_t *eventID);
/* 1 when alerts are enabled (also when the setting cannot be read), else 0. */
void GetCurrentAlertEnableSetting(uint8_t *setting);
/* 1 when the attribute's value does not begin with "Disabled" (any case), 0 otherwise. */
uint8_t IsObjKeyEnabled(const char *key);
/* The six alert gates, in order; returns the mask after them. */
uint32_t ApplyAlertGates(const KQLogEventHeader *record, uint32_t mask);
/* The forwarding decision: one KQLEntryEventAdded for every processed event.
 * The record lies in a 32768-byte buffer. */
void CheckEventFilterActions(KQLogEventHeader *record, uint32_t mask, uint32_t eventID);
/* One syslog line for the record (facility LOG_LOCAL5). */
void AddToSyslog(const KQLogEventHeader *record);
int GetSysLogSeverity(uint16_t severity);

/*
 * Where syslog lines go: the syslog socket (platform/kqlsyslog.h) unless a
 * writer is set (tests). The writer gets the line without its frame, or in
 * the RFC 5424 form (KQL_SYSLOG_FORMAT=rfc5424) the whole message.
 */
typedef void (*KQLSyslogWriter)(int priority, const char *line, void *context);
void KQLSetSyslogWriter(KQLSyslogWriter writer, void *context);

#ifdef __cplusplus
}
#endif

#endif /* KQL_ENGINE_KQLALERT_H */
