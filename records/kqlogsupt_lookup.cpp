// Looking values up in records and splitting comment items.
#include <cstring>

#include "platform/dlog.h"
#include "platform/sm.h"
#include "records/kqlogsupt.h"

namespace {

// Returns a value as a fresh allocation that the caller owns and releases with KQLOGSUPTFreeValue.
// Both outputs are set only once the copy exists.
uint32_t copyOut(const void *value, uint16_t length, void **outValue, uint16_t *outLength)
{
    void *copy = SMAllocMem(length);
    if (copy == nullptr) {
        KQLLOG(DLOG_PROGRESS, "KQLOGSUPTGetValueFromTag: failed to allocate %u bytes", length);
        return KQL_STATUS_NO_MEMORY;
    }
    if (length > 0)
        std::memcpy(copy, value, length);
    *outValue = copy;
    *outLength = length;
    return KQL_STATUS_SUCCESS;
}

}  // namespace

// Finds the first item with the tag and hands back a copy, so the result outlives the record.
// After the argument check outValue is null on every failure, while outLength is left as it was.
extern "C" uint32_t KQLOGSUPTGetValueFromTag(const KQLogEventHeader *record, uint16_t tag,
                                             void **outValue, uint16_t *outLength)
{
    if (record == nullptr || outLength == nullptr || outValue == nullptr) {
        KQLLOG(DLOG_PROGRESS, "%s: NULL record or output", __func__);
        return KQL_STATUS_NULL_OR_INVALID;
    }
    *outValue = nullptr;
    uint32_t status = KQLOGSUPTValidateTagValue(tag);
    if (status != KQL_STATUS_SUCCESS)
        return status;

    // The message ID is a header field and not an item, so it is answered before the item scan.
    // The returned length counts the NUL: an ID of 7 characters gives 8.
    if (tag == TLV_TAG_KQL_MessageID) {
        char id[KQL_MSGID_FIELD_LEN + 1];
        KQLRecCopyMessageID(record, id);
        return copyOut(id, static_cast<uint16_t>(std::strlen(id) + 1), outValue, outLength);
    }

    uint32_t count = KQLRecTlvCount(record);
    // A count above the limit is taken as a sign of a bad record, and its items are not walked.
    if (count > KQL_MAX_TLV_COUNT) {
        KQLLOG(DLOG_PROGRESS, "%s: tlvCount %u above %d", __func__, count, KQL_MAX_TLV_COUNT);
        return KQL_STATUS_TOO_MANY_TLVS;
    }
    KQLItemIter it;
    KQLItemIterInit(&it, record);
    uint32_t offset = 0;
    const auto *bytes = reinterpret_cast<const uint8_t *>(record);
    while (KQLItemIterNext(&it, &offset)) {
        uint16_t itemTag = KQLTlvTag(bytes + offset);
        uint16_t itemLength = KQLTlvLength(bytes + offset);
        // An item without a value ends the search, so items behind it are not found. This matches
        // KQLOGSUPTAddEventTLV, which refuses to append empty values.
        if (itemLength == 0)
            break;
        if (itemTag == tag)
            return copyOut(KQLTlvValue(bytes + offset), itemLength, outValue, outLength);
    }
    KQLLOG(DLOG_TRACE, "%s: tag %u not found", __func__, tag);
    return KQL_STATUS_TLV_NOT_FOUND;
}

// Splits a comment item without copying: both returned texts point into the item and are valid
// only as long as it is. The outputs are written after all checks, so a refused item leaves them
// untouched.
extern "C" uint32_t KQLOGSUPTGetValuesFromCommentTLV(const TLV *commentItem, int64_t *outTimestamp,
                                                     const char **outUserInfo,
                                                     const char **outComment)
{
    if (commentItem == nullptr || outTimestamp == nullptr || outUserInfo == nullptr ||
        outComment == nullptr) {
        KQLLOG(DLOG_PROGRESS, "%s: NULL comment item", __func__);
        return KQL_STATUS_NULL_OR_INVALID;
    }
    uint16_t length = KQLTlvLength(commentItem);
    const uint8_t *value = KQLTlvValue(commentItem);
    if (KQLTlvTag(commentItem) != TLV_TAG_KQL_Comment || length < 8) {
        KQLLOG(DLOG_PROGRESS, "%s: not a comment item", __func__);
        return KQL_STATUS_NULL_OR_INVALID;
    }
    const auto *texts = reinterpret_cast<const char *>(value + 8);
    // Both searches are limited to the item's declared length. For a 15-byte value holding "ann"
    // and "ok", 7 bytes remain; the first NUL is at 3, the comment starts at 4 and has 3 bytes
    // left for its own NUL.
    size_t left = length - 8u;
    const void *userEnd = std::memchr(texts, '\0', left);
    if (userEnd == nullptr) {
        KQLLOG(DLOG_PROGRESS, "%s: user information not terminated", __func__);
        return KQL_STATUS_NULL_OR_INVALID;
    }
    const char *comment = static_cast<const char *>(userEnd) + 1;
    size_t commentLeft = left - static_cast<size_t>(comment - texts);
    // If the user text's NUL is the last byte, nothing is left to search and the item is refused.
    // An empty comment therefore still needs its own NUL.
    if (std::memchr(comment, '\0', commentLeft) == nullptr) {
        KQLLOG(DLOG_PROGRESS, "%s: comment not terminated", __func__);
        return KQL_STATUS_NULL_OR_INVALID;
    }
    *outTimestamp = static_cast<int64_t>(kql_get_u64(value));
    *outUserInfo = texts;
    *outComment = comment;
    return KQL_STATUS_SUCCESS;
}
