/*
 * Events and comments submitted as XML documents.
 */
#ifndef KQL_ENGINE_KQLXMLINPUT_H
#define KQL_ENGINE_KQLXMLINPUT_H

#include <stddef.h>
#include <stdint.h>

#include "engine/ikqlthreads.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Handles an XML command of the queue: type 1 events, 3 comments, 4 job status. */
uint32_t ProcessKQLEventXML(KQLogEventData *command);

/* Work buffers of the XML input, each including the NUL. */
#define KQL_XML_MSGID_BUF 16u
#define KQL_XML_FQDD_BUF 256u
#define KQL_XML_MESSAGE_BUF 512u
#define KQL_XML_ARGS_BUF 1024u
#define KQL_XML_USER_BUF 81u
#define KQL_XML_COMMENT_BUF 129u

/* The parsed-document steps; the document type is libxml2's. */
struct _xmlDoc;
struct _xmlNode;
uint32_t InsertEventXML(struct _xmlDoc *doc);
uint32_t InsertCommentXML(struct _xmlDoc *doc);
/*
 * Copies the text of element's first child called name, cut to at most
 * size - 1 bytes before a UTF-8 character that the cut would split; 0 or -1.
 */
int32_t GetChildNodeContents(struct _xmlNode *element, const char *name, char *buffer,
                             size_t size);

#ifdef __cplusplus
}
#endif

#endif /* KQL_ENGINE_KQLXMLINPUT_H */
