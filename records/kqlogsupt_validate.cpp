// Validators of the values that go into an event record.
#include <cctype>
#include <cstring>

#include "platform/dlog.h"
#include "records/kqlogsupt.h"

namespace {

// Both bounds are inclusive. The caller passes its own name for the log, since __func__ in here
// would name this helper, and the status to return on refusal, as that differs between fields.
uint32_t checkRange(const char *op, uint32_t value, uint32_t low, uint32_t high, uint32_t refusal)
{
    if (value >= low && value <= high)
        return KQL_STATUS_SUCCESS;
    KQLLOG(DLOG_PROGRESS, "%s: value out of range (%u-%u): %u", op, low, high, value);
    return refusal;
}

bool isAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isDecimalDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Returns the length, or -1 for a null text, a negative limit or a text longer than max.
extern "C" int32_t KQLOGSUPTStrlen(const char *text, int32_t max)
{
    if (text == nullptr || max < 0)
        return -1;
    // Looking one byte past the limit separates a text that just fits from a longer one. With max
    // 4, "ABCD" gives 4 and "ABCDE" stops at 5 and returns -1. The addition is done in size_t so
    // that the largest max does not overflow.
    size_t n = strnlen(text, static_cast<size_t>(max) + 1);
    return n > static_cast<size_t>(max) ? -1 : static_cast<int32_t>(n);
}

extern "C" uint32_t KQLOGSUPTValidateAgentID(uint16_t agentID)
{
    return checkRange(__func__, agentID, 1, 77, KQL_STATUS_OUT_OF_RANGE);
}

extern "C" uint32_t KQLOGSUPTValidateSeverity(uint16_t severity)
{
    return checkRange(__func__, severity, 0, KQL_SEVERITY_MAX, KQL_STATUS_BAD_SEVERITY);
}

extern "C" uint32_t KQLOGSUPTValidateCategory(uint16_t category)
{
    return checkRange(__func__, category, 0, KQL_CATEGORY_MAX, KQL_STATUS_BAD_CATEGORY);
}

extern "C" uint32_t KQLOGSUPTValidateTagValue(uint16_t tag)
{
    return checkRange(__func__, tag, TLV_TAG_KQL_MIN, TLV_TAG_KQL_MAX, KQL_STATUS_OUT_OF_RANGE);
}

// Accepts the bytes 0x20 to 0x7E, so tabs, line breaks and multi-byte UTF-8 characters are
// refused. An empty string passes, and more than KQL_MAX_MESSAGE_LEN characters is out of range.
extern "C" uint32_t KQLOGSUPTValidateAsciiString(const char *text)
{
    if (text == nullptr) {
        KQLLOG(DLOG_PROGRESS, "%s: NULL string", __func__);
        return KQL_STATUS_NULL_OR_INVALID;
    }
    int32_t length = KQLOGSUPTStrlen(text, KQL_MAX_MESSAGE_LEN);
    if (length < 0) {
        KQLLOG(DLOG_PROGRESS, "%s: value out of range (%d-%d)", __func__, 0, KQL_MAX_MESSAGE_LEN);
        return KQL_STATUS_OUT_OF_RANGE;
    }
    for (int32_t i = 0; i < length; i++) {
        // Plain char may be signed; the cast keeps bytes from 0x80 up positive for the comparison
        // and for the hexadecimal log output.
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c > 0x7E) {
            KQLLOG(DLOG_PROGRESS, "%s: non-printable char 0x%02x at the %d position", __func__, c, i);
            return KQL_STATUS_NULL_OR_INVALID;
        }
    }
    return KQL_STATUS_SUCCESS;
}

// A message is optional, so null passes here, unlike in the other string checks.
extern "C" uint32_t KQLOGSUPTValidateMessage(const char *text)
{
    return text == nullptr ? KQL_STATUS_SUCCESS : KQLOGSUPTValidateAsciiString(text);
}

// Null skips the length test but is then refused by the string check. A prefix may have at most 4
// characters and may be empty.
extern "C" uint32_t KQLOGSUPTValidateMessagePrefix(const char *text)
{
    if (text != nullptr && KQLOGSUPTStrlen(text, 4) < 0) {
        KQLLOG(DLOG_PROGRESS, "%s: value out of range (%d-%d)", __func__, 0, 4);
        return KQL_STATUS_OUT_OF_RANGE;
    }
    return KQLOGSUPTValidateAsciiString(text);
}

// A text over max gets KQL_STATUS_STRING_TOO_LONG. The string check that follows applies its own
// limit, KQL_MAX_MESSAGE_LEN, and reports KQL_STATUS_OUT_OF_RANGE.
extern "C" uint32_t KQLOGSUPTValidateComment(const char *text, int32_t max)
{
    if (text == nullptr) {
        KQLLOG(DLOG_PROGRESS, "%s: NULL comment", __func__);
        return KQL_STATUS_NULL_OR_INVALID;
    }
    if (KQLOGSUPTStrlen(text, max) < 0) {
        KQLLOG(DLOG_PROGRESS, "%s: comment longer than %d characters", __func__, max);
        return KQL_STATUS_STRING_TOO_LONG;
    }
    return KQLOGSUPTValidateAsciiString(text);
}

// Accepts one to four letters followed by up to four digits and nothing else. The digits may be
// missing, but the letters may not, so an empty ID is malformed.
extern "C" uint32_t KQLOGSUPTValidateMessageID(const char *text)
{
    uint32_t status = KQLOGSUPTValidateAsciiString(text);
    if (status != KQL_STATUS_SUCCESS)
        return status;
    size_t length = std::strlen(text);
    if (length > KQL_MAX_MSGID_LEN) {
        KQLLOG(DLOG_PROGRESS, "%s: message ID longer than %d characters", __func__,
               KQL_MAX_MSGID_LEN);
        return KQL_STATUS_MSGID_TOO_LONG;
    }
    size_t pos = 0;
    while (pos < length && pos < 4 && isAsciiLetter(text[pos]))
        pos++;
    if (pos == 0) {
        KQLLOG(DLOG_PROGRESS, "%s: string contains invalid char at the %d position", __func__, 0);
        return KQL_STATUS_MSGID_MALFORMED;
    }
    // The digits must reach the end of the text. "ABC123" has pos 3 and digitsEnd 6, its full
    // length, and passes. "ABCDE1" stops after four letters, finds no digit at index 4 and is
    // refused there.
    size_t digitsEnd = pos;
    while (digitsEnd < length && digitsEnd - pos < 4 && isDecimalDigit(text[digitsEnd]))
        digitsEnd++;
    if (digitsEnd < length) {
        KQLLOG(DLOG_PROGRESS, "%s: string contains invalid char at the %d position", __func__,
               static_cast<int>(digitsEnd));
        return KQL_STATUS_MSGID_MALFORMED;
    }
    return KQL_STATUS_SUCCESS;
}
