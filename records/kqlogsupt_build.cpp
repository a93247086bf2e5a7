// Building records: item lists, stand-alone items, event and comment records,
// argument lists and the item append.
#include <cstring>
#include <ctime>

#include "platform/dlog.h"
#include "platform/sm.h"
#include "records/kqlitemtext.hpp"
#include "records/kqlogsupt.h"

namespace {

// An XML-escaped copy of a text, freed on scope exit.
class EscapedText {
public:
    // The text must not be null, since its length is measured before anything is escaped. A failed
    // escape shows only through ok(), so callers test that before they use text() or length().
    explicit EscapedText(const char *text)
    {
        length_ = static_cast<uint32_t>(std::strlen(text) + 1);
        // length_ goes in counting the NUL and comes back as the length of the escaped text
        // without it. Callers that store the text therefore add 1 to keep the terminator.
        text_ = SMXGEscapeXMLUTF8Str(text, &length_, 1);
    }
    ~EscapedText() { SMFreeMem(text_); }
    // Copying is disabled because two objects holding the same text_ would both free it.
    EscapedText(const EscapedText &) = delete;
    EscapedText &operator=(const EscapedText &) = delete;

    bool ok() const { return text_ != nullptr; }
    char *text() { return text_; }
    uint32_t length() const { return length_; }  // without the NUL

private:
    char *text_ = nullptr;
    uint32_t length_ = 0;
};

// Writes one item at any alignment. It does no bounds check, so the caller must first make sure
// that 4 + length bytes are free at this position.
void writeItem(uint8_t *at, uint16_t tag, uint16_t length, const void *value)
{
    kql_put_u16(at, tag);
    kql_put_u16(at + 2, length);
    if (length > 0)
        std::memcpy(at + KQL_TLV_HDR_LEN, value, length);
}

}  // namespace

// Allocates an empty list that the caller releases with KQLOGSUPTFreeTLVList. Just the two
// counters are set, as the data area has meaning only up to `used`. When allocation fails,
// *outList is left null.
extern "C" uint32_t KQLOGSUPTCreateTLVList(TLVList **outList)
{
    if (outList == nullptr)
        return KQL_STATUS_NULL_OR_INVALID;
    *outList = static_cast<TLVList *>(SMAllocMem(sizeof(TLVList)));
    if (*outList == nullptr) {
        KQLLOG(DLOG_PROGRESS, "%s: failed to allocate the item list", __func__);
        return KQL_STATUS_NO_MEMORY;
    }
    (*outList)->count = 0;
    (*outList)->used = 0;
    return KQL_STATUS_SUCCESS;
}

// Appends a copy of the value behind the items already there, without looking for an earlier item
// of the same tag. A zero length is accepted and stores a bare tag and length, but the value
// pointer must still be non-null.
extern "C" uint32_t KQLOGSUPTAddTLVToList(uint16_t tag, uint16_t length, const void *value,
                                          TLVList *list)
{
    if (value == nullptr || list == nullptr) {
        KQLLOG(DLOG_PROGRESS, "%s: NULL value or list", __func__);
        return KQL_STATUS_NULL_OR_INVALID;
    }
    uint32_t status = KQLOGSUPTValidateTagValue(tag);
    if (status != KQL_STATUS_SUCCESS)
        return status;
    uint32_t used = list->used;
    // The first test keeps the subtraction in the second from wrapping around. With 65528 data
    // bytes and 65520 used, 8 remain: a value of 4 bytes fits exactly, one of 5 is refused and the
    // list stays unchanged.
    if (used > KQL_TLVLIST_DATA_SIZE ||
        KQL_TLV_HDR_LEN + static_cast<uint32_t>(length) > KQL_TLVLIST_DATA_SIZE - used) {
        KQLLOG(DLOG_PROGRESS, "%s: Not enough space left in pTLVLIst to add the new TLV", __func__);
        return KQL_STATUS_TLV_LIST_FULL;
    }
    // Items are packed back to back in record layout, which lets copyListItems move the whole list
    // into a record with one copy.
    writeItem(list->data + used, tag, length, value);
    list->used = used + KQL_TLV_HDR_LEN + length;
    list->count++;
    return KQL_STATUS_SUCCESS;
}

// Lists and items come from SMAllocMem, so they must be released through these calls and not with
// free or delete.
extern "C" void KQLOGSUPTFreeTLVList(TLVList *list) { SMFreeMem(list); }
extern "C" void KQLOGSUPTFreeTLV(TLV *item) { SMFreeMem(item); }
extern "C" void KQLOGSUPTFreeValue(void *value) { SMFreeMem(value); }

// Builds a single item in its own allocation, holding a copy of the value, and hands ownership to
// the caller. Once the pointers have been checked, *outItem is cleared, so a refused tag or failed
// allocation leaves it null.
extern "C" uint32_t KQLOGSUPTCreateTLV(uint16_t tag, uint16_t length, const void *value,
                                       TLV **outItem)
{
    if (outItem == nullptr || value == nullptr) {
        KQLLOG(DLOG_PROGRESS, "%s: NULL value", __func__);
        return KQL_STATUS_NULL_OR_INVALID;
    }
    *outItem = nullptr;
    uint32_t status = KQLOGSUPTValidateTagValue(tag);
    if (status != KQL_STATUS_SUCCESS)
        return status;
    auto *item = static_cast<uint8_t *>(SMAllocMem(KQL_TLV_HDR_LEN + length));
    if (item == nullptr) {
        KQLLOG(DLOG_PROGRESS, "%s: failed to allocate the item", __func__);
        return KQL_STATUS_NO_MEMORY;
    }
    writeItem(item, tag, length, value);
    *outItem = reinterpret_cast<TLV *>(item);
    return KQL_STATUS_SUCCESS;
}

// Appends an item at the offset given by the record's own size field, so the header must be filled
// in before the first call. Unlike the list version it refuses an empty value. On failure the
// record is left as it was.
extern "C" uint32_t KQLOGSUPTAddEventTLV(KQLogEventHeader *record, uint32_t bufferSize,
                                         uint16_t tag, uint16_t length, const void *value)
{
    if (record == nullptr || length == 0 || value == nullptr) {
        KQLLOG(DLOG_PROGRESS, "%s: NULL record, empty or NULL value", __func__);
        return KQL_STATUS_NO_MEMORY;
    }
    uint32_t size = KQLRecSize(record);
    uint32_t newSize = size + KQL_TLV_HDR_LEN + length;
    // The sum is formed in 32 bits, where it cannot wrap, and must also fit the 16-bit size field,
    // however large the buffer is. A 36-byte record given a 6-byte value grows to 36 + 4 + 6 = 46.
    if (newSize > bufferSize || newSize > KQL_MAX_RECORD_SIZE) {
        KQLLOG(DLOG_PROGRESS, "%s: eventSeq %u not big enough to hold another TLV", __func__,
               KQLRecSeqNumber(record));
        return KQL_STATUS_BUF_TOO_SMALL;
    }
    writeItem(reinterpret_cast<uint8_t *>(record) + size, tag, length, value);
    KQLRecSetSize(record, static_cast<uint16_t>(newSize));
    KQLRecSetTlvCount(record, KQLRecTlvCount(record) + 1);
    return KQL_STATUS_SUCCESS;
}

namespace {

// Stops at the first failing check and returns its status, so the order decides which error a
// caller sees when several fields are bad. A null fqdd is skipped because that item is optional.
uint32_t validateEventFields(uint16_t agentID, uint16_t category, uint16_t severity,
                             const char *messageID, const char *fqdd)
{
    uint32_t status = KQLOGSUPTValidateAgentID(agentID);
    if (status == KQL_STATUS_SUCCESS)
        status = KQLOGSUPTValidateSeverity(severity);
    if (status == KQL_STATUS_SUCCESS)
        status = KQLOGSUPTValidateCategory(category);
    if (status == KQL_STATUS_SUCCESS)
        status = KQLOGSUPTValidateMessageID(messageID);
    if (status == KQL_STATUS_SUCCESS && fqdd != nullptr)
        status = KQLOGSUPTValidateAsciiString(fqdd);
    return status;
}

// Puts the list's items directly after the header and overwrites the record's count and size
// instead of adding to them. It must therefore run before any other item is appended. An empty
// list, or one that does not fit, is logged and left out as a whole; no status is returned, so the
// event is still built without those items.
void copyListItems(const TLVList *list, uint8_t *record, uint32_t bufferSize)
{
    if (list == nullptr)
        return;
    if (list->count == 0 || list->used > KQL_TLVLIST_DATA_SIZE ||
        KQL_HDR_LEN + list->used > bufferSize || KQL_HDR_LEN + list->used > KQL_MAX_RECORD_SIZE) {
        KQLLOG(DLOG_PROGRESS, "KQLOGSUPTCreateEvent: Failed to add pTLVList");
        return;
    }
    std::memcpy(record + KQL_HDR_LEN, list->data, list->used);
    KQLRecSetTlvCount(record, list->count);
    KQLRecSetSize(record, static_cast<uint16_t>(KQL_HDR_LEN + list->used));
}

// Escapes a text and appends it with its NUL; the message is cut to at most
// 255 characters, before an entity reference or a UTF-8 character that the
// cut would split, so that what is stored reads as the start of the message.
uint32_t appendEscapedText(KQLogEventHeader *record, uint32_t bufferSize, uint16_t tag,
                           const char *text, bool cutToMessageLimit)
{
    EscapedText escaped(text);
    if (!escaped.ok()) {
        KQLLOG(DLOG_PROGRESS, "KQLOGSUPTCreateEvent: failed to escape tag %u", tag);
        return KQL_STATUS_FAILURE;
    }
    uint32_t length = escaped.length();
    // The limit applies to the escaped text, without its NUL. If an `&amp;` starts at offset 253,
    // it would end at 258, past 255, so the cut falls at 253 and the stored value is 254 bytes
    // with its NUL.
    if (cutToMessageLimit && length > KQL_MAX_MESSAGE_LEN) {
        KQLLOG(DLOG_PROGRESS, "KQLOGSUPTCreateEvent: message length is greater than the MAX LEN");
        length = static_cast<uint32_t>(
            KQLWholeStoredCut(std::string_view(escaped.text(), length), KQL_MAX_MESSAGE_LEN));
        escaped.text()[length] = '\0';
    }
    // Guards the narrowing below: a length of 65535 plus the NUL is 65536, which would become 0 as
    // a 16-bit value.
    if (length + 1 > 0xFFFF)
        return KQL_STATUS_BUF_TOO_SMALL;
    return KQLOGSUPTAddEventTLV(record, bufferSize, tag, static_cast<uint16_t>(length + 1),
                                escaped.text());
}

}  // namespace

// Builds an event in the caller's buffer: checked fields go into the header, then come the list's
// items, the message and the FQDD. Message, fqdd and list may each be null. If an append fails,
// its status is returned and the buffer keeps the header and the items written so far.
extern "C" uint32_t KQLOGSUPTCreateEvent(uint16_t agentID, uint16_t category, uint16_t severity,
                                         const char *messageID, const char *message,
                                         const char *fqdd, const TLVList *list,
                                         KQLogEventHeader *record, uint32_t bufferSize)
{
    if (messageID == nullptr || record == nullptr) {
        KQLLOG(DLOG_PROGRESS, "%s: NULL message ID or record", __func__);
        return KQL_STATUS_NULL_OR_INVALID;
    }
    uint32_t status = validateEventFields(agentID, category, severity, messageID, fqdd);
    if (status != KQL_STATUS_SUCCESS)
        return status;
    if (bufferSize < KQL_HDR_LEN) {
        KQLLOG(DLOG_PROGRESS, "%s: record buffer of %u bytes too small", __func__, bufferSize);
        return KQL_STATUS_BUF_TOO_SMALL;
    }

    auto *bytes = reinterpret_cast<uint8_t *>(record);
    std::memset(bytes, 0, KQL_HDR_LEN);
    KQLRecSetSeqNumber(bytes, 0);
    KQLRecSetAgentID(bytes, agentID);
    KQLRecSetSeverity(bytes, severity);
    KQLRecSetCategory(bytes, category);
    KQLRecSetTimestamp(bytes, static_cast<int64_t>(std::time(nullptr)));
    // The size starts at the bare 36-byte header because each append takes it as its write
    // position.
    KQLRecSetSize(bytes, KQL_HDR_LEN);
    KQLRecSetTlvCount(bytes, 0);
    copyListItems(list, bytes, bufferSize);
    KQLRecSetMessageID(bytes, messageID, KQL_MAX_MSGID_LEN);

    if (message != nullptr) {
        status = appendEscapedText(record, bufferSize, TLV_TAG_KQL_Message, message, true);
        if (status != KQL_STATUS_SUCCESS)
            return status;
    }
    if (fqdd != nullptr)
        status = appendEscapedText(record, bufferSize, TLV_TAG_KQL_FQDD, fqdd, false);
    return status;
}

// Builds a record with a single Comment item, whose value is an 8-byte time, the user text and the
// comment, each text with its NUL. The current time goes into the item, while the header fields
// not set here, its timestamp included, stay zero.
extern "C" uint32_t KQLOGSUPTCreateEventWithComment(uint32_t seqNumber, const char *comment,
                                                    const char *userInfo,
                                                    KQLogEventHeader *record, uint32_t bufferSize)
{
    if (record == nullptr) {
        KQLLOG(DLOG_PROGRESS, "%s: NULL record", __func__);
        return KQL_STATUS_NO_MEMORY;
    }
    // The limits of 128 and 80 apply to the texts as given; escaping can make the stored ones
    // longer. These checks must come before the escaping, which measures both texts.
    uint32_t status = KQLOGSUPTValidateComment(comment, KQL_MAX_COMMENT_LEN);
    if (status == KQL_STATUS_SUCCESS)
        status = KQLOGSUPTValidateComment(userInfo, KQL_MAX_USERINFO_LEN);
    if (status != KQL_STATUS_SUCCESS)
        return status;

    EscapedText escapedComment(comment);
    EscapedText escapedUser(userInfo);
    if (!escapedComment.ok() || !escapedUser.ok()) {
        KQLLOG(DLOG_PROGRESS, "%s: failed to escape the comment", __func__);
        return KQL_STATUS_FAILURE;
    }
    uint32_t c = escapedComment.length() + 1;
    uint32_t u = escapedUser.length() + 1;
    // Checked before the buffer is touched. For user "bob" and comment "ok", u is 4 and c is 3, so
    // 36 + 4 + 8 + 7 = 55 bytes are needed.
    if (KQL_HDR_LEN + KQL_TLV_HDR_LEN + 8 + u + c > bufferSize) {
        KQLLOG(DLOG_PROGRESS, "%s: pLEH not big enough for the comment", __func__);
        return KQL_STATUS_BUF_TOO_SMALL;
    }

    auto *bytes = reinterpret_cast<uint8_t *>(record);
    std::memset(bytes, 0, KQL_HDR_LEN);
    KQLRecSetSeqNumber(bytes, seqNumber);
    KQLRecSetTlvCount(bytes, 1);
    uint16_t length = static_cast<uint16_t>(8 + u + c);
    uint8_t *item = bytes + KQL_HDR_LEN;
    kql_put_u16(item, TLV_TAG_KQL_Comment);
    kql_put_u16(item + 2, length);
    kql_put_u64(item + KQL_TLV_HDR_LEN, static_cast<uint64_t>(std::time(nullptr)));
    // The user text comes first and its NUL marks where the comment begins, so both terminators
    // have to be copied.
    std::memcpy(item + KQL_TLV_HDR_LEN + 8, escapedUser.text(), u);
    std::memcpy(item + KQL_TLV_HDR_LEN + 8 + u, escapedComment.text(), c);
    // The declared length of 40 already includes the item's 4-byte tag and length, so adding the
    // value length gives the whole record: 40 + 15 = 55 in the example above.
    KQLRecSetSize(bytes, static_cast<uint16_t>(KQL_HDR_DECLARED_LEN + length));
    return KQL_STATUS_SUCCESS;
}

// Writes the escaped arguments one after another, each with its NUL, and closes the list with one
// more NUL. *ioSize is updated only on success; after a failure the buffer may already hold
// earlier arguments.
extern "C" uint32_t KQLOGSUPTBuildMsgArgsBuffer(const char *const *args, uint32_t count,
                                                uint8_t *buffer, uint32_t *ioSize)
{
    if (count < 1) {
        KQLLOG(DLOG_PROGRESS, "%s: argument count below 1", __func__);
        return KQL_STATUS_ARG_COUNT;
    }
    if (args == nullptr || buffer == nullptr || ioSize == nullptr) {
        KQLLOG(DLOG_PROGRESS, "%s: NULL argument", __func__);
        return KQL_STATUS_NULL_OR_INVALID;
    }
    uint32_t remaining = *ioSize;
    uint32_t written = 0;
    for (uint32_t i = 0; i < count; i++) {
        if (args[i] == nullptr) {
            KQLLOG(DLOG_PROGRESS, "%s: NULL argument %u", __func__, i);
            return KQL_STATUS_NULL_OR_INVALID;
        }
        // The limit of 255 is tested on the raw argument, before escaping can lengthen it.
        if (KQLOGSUPTStrlen(args[i], KQL_MAX_MSGARG_LEN) < 0) {
            KQLLOG(DLOG_PROGRESS, "%s: argument %u longer than %d characters", __func__, i,
                   KQL_MAX_MSGARG_LEN);
            return KQL_STATUS_STRING_TOO_LONG;
        }
        EscapedText escaped(args[i]);
        if (!escaped.ok()) {
            KQLLOG(DLOG_PROGRESS, "%s: failed to escape argument %u", __func__, i);
            return KQL_STATUS_FAILURE;
        }
        uint32_t status = KQLOGSUPTValidateAsciiString(escaped.text());
        if (status != KQL_STATUS_SUCCESS)
            return status;
        uint32_t needed = escaped.length() + 1;
        // An exact fit is refused because one byte must remain for the closing NUL. For "ab" and
        // "c" with a capacity of 6, 3 bytes remain after the first and 1 after the second, so the
        // list ends at 6 bytes. With a capacity of 5, the second finds 2 left, needs 2 and is
        // refused.
        if (remaining <= needed) {
            KQLLOG(DLOG_PROGRESS, "%s: pMsgArgsBuf not big enough to hold all the arguments",
                   __func__);
            return KQL_STATUS_MSGARGS_BUF_SMALL;
        }
        std::memcpy(buffer + written, escaped.text(), needed);
        written += needed;
        remaining -= needed;
    }
    buffer[written++] = '\0';
    *ioSize = written;
    return KQL_STATUS_SUCCESS;
}
