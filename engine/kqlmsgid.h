/*
 * Message-ID helpers shared by event processing: the family prefix and the
 * leading-text test.
 */
#ifndef KQL_ENGINE_KQLMSGID_H
#define KQL_ENGINE_KQLMSGID_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 0 and the run of up to 4 leading letters (buffer of at least 5 bytes), or 11283 / 11284. */
uint32_t GetMessageIDPrefix(const char *messageID, char *prefix);
/* 0 when messageID begins with text (or either is null), non-zero otherwise. */
int32_t match_MsgID(const char *messageID, const char *text);

#ifdef __cplusplus
}
#endif

#endif /* KQL_ENGINE_KQLMSGID_H */
