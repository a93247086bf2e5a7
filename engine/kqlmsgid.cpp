// The message-ID prefix rule and the leading-text test.
#include "engine/kqlmsgid.h"

#include <cctype>
#include <cstring>

#include "platform/dlog.h"
#include "records/kqlstatus.h"

// Two stateless text helpers: one takes the one to four leading letters of an ID of at most 8
// characters, so "LOG007" gives "LOG", and the other tests how an ID begins.
extern "C" uint32_t GetMessageIDPrefix(const char *messageID, char *prefix)
{
    if (messageID == nullptr || prefix == nullptr)
        return KQL_STATUS_MSGID_MALFORMED;
    prefix[0] = '\0';
    if (strnlen(messageID, 257) > 8) {
        KQLLOG(DLOG_PROGRESS, "GetMessageIDPrefix: message ID longer than 8 characters");
        return KQL_STATUS_MSGID_TOO_LONG;
    }
    size_t n = 0;
    while (n < 4 && std::isalpha(static_cast<unsigned char>(messageID[n])))
        n++;
    // A fifth letter is refused and not cut off: "ABCD1" gives "ABCD", while "ABCDE1" is
    // malformed.
    if (n == 0 || (n == 4 && std::isalpha(static_cast<unsigned char>(messageID[4])))) {
        KQLLOG(DLOG_PROGRESS, "GetMessageIDPrefix: malformed message ID %s", messageID);
        return KQL_STATUS_MSGID_MALFORMED;
    }
    std::memcpy(prefix, messageID, n);
    prefix[n] = '\0';
    return KQL_STATUS_SUCCESS;
}

extern "C" int32_t match_MsgID(const char *messageID, const char *text)
{
    if (messageID == nullptr || text == nullptr)
        return 0;
    // An empty text has length 0 and so matches any ID.
    size_t length = strnlen(text, 1024);
    return std::strncmp(messageID, text, length) == 0 ? 0 : 1;
}
