/*
 * Configuration store: persistent attributes by key, shared by every process
 * that uses the same data root. Values survive restarts; a value set by one
 * process is seen by the others. Safe from several threads.
 *
 * Keys are texts such as "Tamrel.Embedded.1#Logging.1#KQLogAggregation".
 * Attributes published as objects are addressed by an object path and a
 * property name (for example "CurrentValue").
 *
 * Every status is 0 on success; a non-zero value in the low 16 bits means the
 * attribute is not available.
 */
#ifndef KQL_PLATFORM_CFGSTORE_H
#define KQL_PLATFORM_CFGSTORE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CFG_STATUS_SUCCESS 0u
#define CFG_STATUS_NOT_AVAILABLE 0x0101u  /* no such attribute */
#define CFG_STATUS_BAD_TYPE 0x0102u       /* value cannot be read as that type */
#define CFG_STATUS_BUF_TOO_SMALL 0x0103u  /* *ioLength receives the size needed */
#define CFG_STATUS_INVALID_ARG 0x0104u
#define CFG_STATUS_STORE_ERROR 0x0105u    /* the store could not be read or written */

typedef enum {
    CFG_TYPE_INT = 1,
    CFG_TYPE_TEXT = 2,
    CFG_TYPE_BINARY = 3,
    CFG_TYPE_ENUM = 4
} CfgAttributeType;

/*
 * Current value as text (integers in decimal, binary values in hexadecimal)
 * into a buffer of *ioLength bytes; *ioLength receives the text length plus 1.
 * `reserved` is ignored.
 */
uint32_t CfgGetAttribute(const char *key, char *buffer, uint32_t *ioLength, uint32_t reserved);
uint32_t CfgSetAttribute(const char *key, const char *value);

/* 32-bit integer attributes. A text value holding a whole decimal number reads too. */
uint32_t CfgGetAttributeInt(const char *key, int32_t *outValue);
uint32_t CfgSetAttributeInt(const char *key, int32_t value, uint32_t reserved1, uint32_t reserved2);
/*
 * As CfgSetAttributeInt, and the value has reached storage when it returns
 * 0: a power cut afterwards cannot bring back an older value. Other sets may
 * be lost to a power cut (the latest ones first).
 */
uint32_t CfgSetAttributeIntDurable(const char *key, int32_t value);

/* Binary attributes; *ioLength: capacity in, bytes copied out. */
uint32_t CfgGetAttributeBin(const char *key, uint8_t *outBytes, uint32_t *ioLength);
uint32_t CfgSetAttributeBin(const char *key, const uint8_t *bytes, uint32_t length);

/* Enumerated attributes: a text value marked as an enumeration. */
uint32_t CfgSetAttributeEnum(const char *key, const char *value);

/*
 * Attributes published as objects. The text returned through outText is
 * allocated with malloc; the caller frees it with free.
 */
uint32_t CfgEnumAttribute_get_property(const char *objectPath, const char *property,
                                       char **outText);
uint32_t CfgEnumAttribute_set_property(const char *objectPath, const char *property,
                                       const char *value);

/* Removes an attribute (key) or an object property; missing ones are not an error. */
uint32_t CfgDeleteAttribute(const char *key);
uint32_t CfgEnumAttribute_delete_property(const char *objectPath, const char *property);

/*
 * Calls visit for every attribute and object property, in key order. Object
 * properties are reported with the key "<object path>:<property>".
 */
typedef void (*CfgVisitFn)(const char *key, CfgAttributeType type, const char *textValue,
                           void *context);
uint32_t CfgForEachAttribute(CfgVisitFn visit, void *context);

/*
 * Change notification: called in the setting thread after every successful
 * set or delete made by this process, with the attribute's key (object
 * properties as "<object path>:<property>"). One hook; NULL removes it.
 * The default hook, ddsc_publish_attribute_change (platform/ddsc.h),
 * publishes each change to the configuration-notification client of the
 * data root without ever blocking the setter.
 */
typedef void (*CfgChangeHook)(const char *key, void *context);
void CfgSetChangeHook(CfgChangeHook hook, void *context);

/* Closes the store; the next call reopens it under the data root current then. */
void CfgStoreClose(void);

/*
 * Changes made by other processes are looked for at most every 100 ms, so
 * that reads stay cheap; after a change notification, this makes the next
 * read look at once.
 */
void CfgStoreInvalidate(void);

#ifdef __cplusplus
}
#endif

#endif /* KQL_PLATFORM_CFGSTORE_H */
