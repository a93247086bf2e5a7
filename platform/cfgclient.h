/*
 * Configuration client: attribute objects and event filters by key, read
 * from the configuration store (platform/cfgstore.h) of the data root.
 *
 * An object holds, as texts, what the store has under one key: the
 * attribute's current value when an attribute of that key exists, otherwise
 * the fields of the event filter that the key names.
 *
 * Stored form of an event filter: object properties whose object path is the
 * filter's key (for example "Tamrel.Embedded.1#RACEvtFilterCfgRoot#USR_4_3"):
 *   "FilterActions"  the action bitmask (required: without it there is no filter)
 *   "EventID"        the event ID (optional, 0 when absent)
 *   "PEFIndex"       the platform event filter index, 0 to 255; 255 (0xFF),
 *                    also when absent, means not a platform event filter
 * Each value is a decimal number or a hexadecimal one with "0x" in front, e.g.
 *   kqlcfg set-prop 'Tamrel.Embedded.1#RACEvtFilterCfgRoot#USR_4_3' FilterActions 0x0109
 *
 * Reads go to the store's in-memory copy: no file is parsed per read.
 */
#ifndef KQL_PLATFORM_CFGCLIENT_H
#define KQL_PLATFORM_CFGCLIENT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CLIENT_FILTER_ACTIONS_PROPERTY "FilterActions"
#define CLIENT_EVENT_ID_PROPERTY "EventID"
#define CLIENT_PEF_INDEX_PROPERTY "PEFIndex"
#define CLIENT_PEF_INDEX_NONE 0xFFu

/* One object of the client, a single block: release it with free. */
typedef struct _ClientObject ClientObject;

/* Where a text lies inside its object; offset 0 means the object lacks it. */
typedef struct _ClientValueRef {
    uint32_t offset;
} ClientValueRef;

typedef struct _ClientObjBody {
    ClientValueRef value;          /* the attribute's current value */
    ClientValueRef filterActions;  /* the event filter's fields */
    ClientValueRef eventID;
    ClientValueRef pefIndex;
} ClientObjBody;

/*
 * 0 and the object of a key (NULL first), or CFG_STATUS_NOT_AVAILABLE when
 * the store has neither an attribute nor an event filter under it, or
 * another configuration-store status.
 */
uint32_t client_get_obj_by_key(const char *key, ClientObject **outObject);
/* 0 and the object's body (inside the object), or CFG_STATUS_INVALID_ARG. */
uint32_t client_get_obj_body_ptr(const ClientObject *object, const ClientObjBody **outBody);
/* 0 and the text a reference of the body points to (inside the object), or
 * CFG_STATUS_NOT_AVAILABLE when the object lacks it. */
uint32_t client_get_string_ptr(const ClientObject *object, const ClientValueRef *ref,
                               const char **outText);
/* 0 and the text of a reference read as a decimal or "0x" hexadecimal
 * 32-bit number, CFG_STATUS_NOT_AVAILABLE, or CFG_STATUS_BAD_TYPE. */
uint32_t client_get_uint_value(const ClientObject *object, const ClientValueRef *ref,
                               uint32_t *outValue);

#ifdef __cplusplus
}
#endif

#endif /* KQL_PLATFORM_CFGCLIENT_H */
