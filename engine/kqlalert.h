/*
 * Alert actions: the message-ID filter cache, event filters and syslog.
 */
#ifndef KQL_ENGINE_KQLALERT_H
#define KQL_ENGINE_KQLALERT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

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

/* Loads the message-ID filter cache file; 0, or 0xFFFFFFFF for a damaged file. */
uint32_t BuildMsgIDEventFiltersCache(void);
/* 0 and the item of a message ID, or 0xFFFFFFFF when it has none. */
uint32_t GetMsgIDEventFilter(const char *messageID, MsgIDEventFilterItem *outItem);
/* Reads the PEF global control into the cache (0x0F when unreadable). */
void CachePefGlobalControl(void);
uint8_t GetPefGlobalControl(void);

#ifdef __cplusplus
}
#endif

#endif /* KQL_ENGINE_KQLALERT_H */
