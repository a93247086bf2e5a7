/*
 * Message registry: for each message ID its severity, category, message
 * text (with argument slots), resolution, detailed description, and whether
 * it is a debug message or belongs to the diagnostic re-parse family.
 *
 * The registry is a JSON file found through the setting KQL_MESSAGE_REGISTRY
 * (an environment variable); by default the copy that ships with the service:
 * the source tree's when the library runs from its build tree, else the copy
 * installed with the library.
 */
#ifndef KQL_PLATFORM_MSGREGISTRY_H
#define KQL_PLATFORM_MSGREGISTRY_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MSGREG_STATUS_SUCCESS 0u
#define MSGREG_STATUS_NOT_FOUND 295u      /* the registry does not hold the ID */
#define MSGREG_STATUS_UNAVAILABLE 0x0130u /* the registry file cannot be read */
#define MSGREG_STATUS_INVALID 271u

#define MSGREG_MESSAGE_MAX 512u
#define MSGREG_TEXT_MAX 2048u

typedef struct _MsgRegContent {
    uint32_t severity;
    uint32_t category;
    char message[MSGREG_MESSAGE_MAX];              /* arguments filled in, at most 511 characters */
    char resolution[MSGREG_TEXT_MAX];
    char detailedDescription[MSGREG_TEXT_MAX];
} MsgRegContent;

/* 1 for a debug message, else 0. */
uint8_t MsgRegGetIsDebugMsgID(const char *messageID, const char *language);
/* 1 for a member of the diagnostic re-parse family, else 0. */
uint8_t MsgGetReParsingMsgID(const char *messageID, const char *language);
/*
 * The content of a message. args (may be NULL) is an argument list in the
 * layout of the MessageArgs item, argsLength bytes long; its arguments fill
 * the slots %1, %2, ... of the message text.
 */
uint32_t MsgRegGetContentWNByMsgID(const char *messageID, const char *language,
                                   const uint8_t *args, uint32_t argsLength,
                                   MsgRegContent *content);
/* Display names of severities and categories; 0, or non-zero for a value without one. */
uint32_t MsgRegGetSeverityStr(uint32_t severity, const char *language, char *buffer,
                              uint32_t size);
uint32_t MsgRegGetCategoryStr(uint32_t category, const char *language, char *buffer,
                              uint32_t size);

/*
 * The registry's identity, as its Redfish form names it: the prefix and the
 * version "MAJOR.MINOR.ERRATA" that make message IDs such as
 * "KQLog.1.0.LOG203", the owner and the language. A file without them (or
 * with a prefix that is not letters and digits, or a version of another
 * form) gets the defaults below.
 */
#define MSGREG_DEFAULT_PREFIX "KQLog"
#define MSGREG_DEFAULT_VERSION "1.0.0"
#define MSGREG_DEFAULT_OWNER "Zarvane"
#define MSGREG_NAME_MAX 64u

typedef struct _MsgRegIdentity {
    char prefix[MSGREG_NAME_MAX];
    char version[MSGREG_NAME_MAX];
    char owningEntity[MSGREG_NAME_MAX];
    char language[MSGREG_NAME_MAX];
    uint32_t major; /* the version's numbers */
    uint32_t minor;
    uint32_t errata;
} MsgRegIdentity;

/* 0, MSGREG_STATUS_INVALID for a null argument, or MSGREG_STATUS_UNAVAILABLE. */
uint32_t MsgRegGetIdentity(MsgRegIdentity *identity);

/* One message as the file holds it: its text with the slots %1, %2, ... open. */
typedef struct _MsgRegMessage {
    const char *messageID;
    uint32_t severity;
    uint32_t category;
    const char *message;
    const char *resolution;
    const char *detailedDescription;
} MsgRegMessage;

/*
 * Calls visit for every message, in ascending byte order of the message IDs,
 * until it returns non-zero. The texts live until visit returns. 0, or
 * MSGREG_STATUS_INVALID for a null visit, or MSGREG_STATUS_UNAVAILABLE.
 */
typedef int (*MsgRegVisitor)(const MsgRegMessage *message, void *context);
uint32_t MsgRegForEachMessage(MsgRegVisitor visit, void *context);

/* The registry file read when KQL_MESSAGE_REGISTRY is unset or empty. */
const char *MsgRegGetDefaultPath(void);

#ifdef __cplusplus
}
#endif

#endif /* KQL_PLATFORM_MSGREGISTRY_H */
