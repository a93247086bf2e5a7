// In-process submission: the event is built in memory and queued directly,
// without the bus. Also the service's fixed notices and the legacy entries.
#include "records/kqlclient.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <cstring>
#include <memory>

#include "engine/ikqlthreads.h"
#include "engine/kqlownevents.h"
#include "platform/datapopulator.h"
#include "platform/dlog.h"
#include "platform/kqlhold.hpp"
#include "platform/sm.h"
#include "store/kqlappend.h"

namespace {

using ListPtr = kql::ItemList;
using BlockPtr = kql::Block;

// Builds event records in the calling process and hands them to the event queue. The general path
// lays out a command word, a record header and the items in one buffer, collecting the items in a
// temporary list first so that the message arguments come before the caller's own. The fixed
// notices also fill a temporary list but leave the rest to IKQLSubmitOwnEvent. Trouble with a
// single item is logged and the event still goes out, whereas a missing message ID, a failed
// record allocation or an oversized record ends the submission.
bool given(const char *text) { return text != nullptr && *text != '\0'; }

// The message arguments from arg1 and arg2, as the list's first item.
void addArguments(const char *arg1, const char *arg2, TLVList *list)
{
    // Absent arguments are closed up rather than sent as blanks: with arg1 empty and arg2 "x",
    // args[0] is "x" and count is 1.
    const char *args[2];
    uint32_t count = 0;
    if (given(arg1))
        args[count++] = arg1;
    if (given(arg2))
        args[count++] = arg2;
    if (count == 0)
        return;
    uint8_t buffer[128];
    uint32_t size = sizeof buffer;
    uint32_t status = KQLOGSUPTBuildMsgArgsBuffer(args, count, buffer, &size);
    if (status == KQL_STATUS_SUCCESS)
        status = KQLOGSUPTAddTLVToList(TLV_TAG_KQL_MessageArgs, static_cast<uint16_t>(size),
                                       buffer, list);
    // Reached with an error from either step; the list then simply lacks this item and the caller
    // carries on.
    if (status != KQL_STATUS_SUCCESS)
        KQLLOG(DLOG_ERROR, "KQLOGSubmitEvent: message arguments left out, status %u", status);
}

// Copies the caller's items, in order; an item that does not fit is skipped.
void copyItems(const TLVList *from, TLVList *to)
{
    // Caps the list's own byte count at the size of its data array, so a wrong count cannot lead
    // the walk outside it.
    uint32_t used = from->used <= KQL_TLVLIST_DATA_SIZE ? from->used : KQL_TLVLIST_DATA_SIZE;
    uint32_t offset = 0;
    for (uint32_t i = 0; i < from->count && offset + KQL_TLV_HDR_LEN <= used; i++) {
        const uint8_t *item = from->data + offset;
        uint16_t tag = KQLTlvTag(item);
        uint16_t length = KQLTlvLength(item);
        // The loop condition made sure that the item header lies within the used bytes; this does
        // the same for the value. A list cut off in the middle of an item thus yields the whole
        // items before it.
        if (offset + KQL_TLV_HDR_LEN + length > used)
            break;
        if (KQLOGSUPTAddTLVToList(tag, length, KQLTlvValue(item), to) != KQL_STATUS_SUCCESS)
            KQLLOG(DLOG_ERROR, "KQLOGSubmitEvent: Failed to add TLV tag=0x%x", tag);
        // Advances after a refused item as well, so the next one is still read from its proper
        // start.
        offset += KQL_TLV_HDR_LEN + length;
    }
}

// Appends the list's items to the record, stopping at the first refusal.
void appendItems(const TLVList *list, KQLogEventHeader *record)
{
    // The walk trusts the list's count and has no bounds check of its own. That fits its one
    // caller, which passes a list built here item by item, not the list received from outside.
    uint32_t offset = 0;
    for (uint32_t i = 0; i < list->count; i++) {
        const uint8_t *item = list->data + offset;
        uint16_t length = KQLTlvLength(item);
        if (IKQLAddEventTLV(record, KQLTlvTag(item), length, KQLTlvValue(item)) !=
            KQL_STATUS_SUCCESS)
            break;
        offset += KQL_TLV_HDR_LEN + length;
    }
}

}  // namespace

extern "C" uint32_t KQLOGSubmitEvent(uint16_t agentID, uint16_t category, uint16_t severity,
                                     const char *messageID, const char *arg1, const char *arg2,
                                     const TLVList *list)
{
    auto begin = std::chrono::steady_clock::now();
    // Tested before anything is allocated, so this return has nothing to release.
    if (messageID == nullptr) {
        KQLLOG(DLOG_ERROR, "KQLOGSubmitEvent: NULL msgID");
        return KQL_STATUS_NULL_OR_INVALID;
    }
    BlockPtr buffer(static_cast<uint8_t *>(SMAllocMem(KQL_CLIENT_BUF_SIZE)));
    if (!buffer) {
        KQLLOG(DLOG_ERROR, "KQLOGSubmitEvent: failed to allocate the record");
        return KQL_STATUS_NO_MEMORY;
    }
    // Only the command word and the record header are zeroed: the items are
    // written densely behind the header, and the byte after the record, which
    // goes with the command, is cleared once the size is known.
    std::memset(buffer.get(), 0, KQL_CMD_HDR_LEN + KQL_HDR_LEN);
    // The record starts KQL_CMD_HDR_LEN bytes into the buffer, so command and record go to the
    // queue as one contiguous piece.
    uint8_t *command = buffer.get();
    auto *record = reinterpret_cast<KQLogEventHeader *>(command + KQL_CMD_HDR_LEN);
    KQLRecSetCategory(record, category);
    KQLRecSetAgentID(record, agentID);
    KQLRecSetSeverity(record, severity);
    KQLRecSetSeqNumber(record, 0);
    KQLRecSetTimestamp(record, static_cast<int64_t>(std::time(nullptr)));
    // Describes a record without items. Size and item count must be set before appendItems runs,
    // because the items are added to the record as it stands.
    KQLRecSetSize(record, KQL_HDR_LEN);
    KQLRecSetTlvCount(record, 0);
    KQLRecSetMessageID(record, messageID, 11);

    if (arg1 != nullptr || arg2 != nullptr || list != nullptr) {
        TLVList *raw = nullptr;
        if (KQLOGSUPTCreateTLVList(&raw) == KQL_STATUS_SUCCESS) {
            // Takes over the raw list, so nothing further down has to free it by hand.
            ListPtr items(raw);
            addArguments(arg1, arg2, items.get());
            if (list != nullptr)
                copyItems(list, items.get());
            appendItems(items.get(), record);
        } else {
            KQLLOG(DLOG_ERROR, "KQLOGSubmitEvent: no item list, event goes without items");
        }
    }

    // The record is built directly behind the command type, so no shift is needed.
    uint32_t size = KQLRecSize(record);
    // The 5 extra bytes are the command word in front and the cleared byte behind the record: a
    // record of 100 bytes is queued as 105. The check must precede the write of that last byte,
    // which would otherwise land outside the buffer.
    if (size + 5 > KQL_CLIENT_BUF_SIZE) {
        KQLLOG(DLOG_ERROR, "KQLOGSubmitEvent: Event too large: %u bytes (max %u)", size,
               KQL_CLIENT_BUF_SIZE);
        return KQL_STATUS_NULL_OR_INVALID;
    }
    command[KQL_CMD_HDR_LEN + size] = 0;
    kql_put_u32(command, KQ_LOG_EVENT_INSERT_EVENT);
    uint32_t status = HandleInsertEvent(command, size + 5);

    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::steady_clock::now() - begin)
                      .count();
    // Submissions slower than one millisecond are logged, whatever their status.
    if (micros > 1000)
        KQLLOG(DLOG_RESULT, "KQLOGSubmitEvent: %s took %u us (dynamic)", messageID,
               static_cast<unsigned>(micros));
    return status;
}

extern "C" void IKQLSubmitKqlog(const char *text)
{
    // Holds at most 127 bytes of the text, with longer input cut there; a null text leaves it
    // empty.
    char given127[128] = "";
    if (text != nullptr)
        std::snprintf(given127, sizeof given127, "%s", text);
    // Large enough for the longest case: 33 fixed characters, 127 from the argument and the
    // terminator make 161 bytes.
    char sentence[256];
    std::snprintf(sentence, sizeof sentence, "this is test argument for msgid(%s)", given127);

    TLVList *raw = nullptr;
    if (KQLOGSUPTCreateTLVList(&raw) != KQL_STATUS_SUCCESS) {
        KQLLOG(DLOG_ERROR, "IKQLSubmitKqlog: no item list");
        return;
    }
    ListPtr list(raw);
    const char *args[] = {given127};
    uint8_t buffer[128];
    uint32_t size = sizeof buffer;
    uint32_t status = KQLOGSUPTBuildMsgArgsBuffer(args, 1, buffer, &size);
    if (status == KQL_STATUS_SUCCESS)
        status = KQLOGSUPTAddTLVToList(TLV_TAG_KQL_MessageArgs, static_cast<uint16_t>(size),
                                       buffer, list.get());
    if (status != KQL_STATUS_SUCCESS)
        KQLLOG(DLOG_ERROR, "IKQLSubmitKqlog: argument item failed, status %u", status);
    // Submitted even when the argument item could not be added, since the sentence already carries
    // the text.
    status = IKQLSubmitOwnEvent(&KQLOwnTestNotice, sentence, nullptr, list.get());
    if (status != KQL_STATUS_SUCCESS)
        KQLLOG(DLOG_ERROR, "IKQLSubmitKqlog: KQLOGSubmitEvent returned %u", status);
}

extern "C" void IKQLSubmitAggregationKqlog(const char *data, uint32_t length)
{
    TLVList *raw = nullptr;
    // The tests run from left to right, so no list is created for bad input. The length limit is
    // that of the 16-bit item length, to which the value is narrowed below.
    if (data == nullptr || length > 0xFFFF || KQLOGSUPTCreateTLVList(&raw) != KQL_STATUS_SUCCESS) {
        KQLLOG(DLOG_ERROR, "IKQLSubmitAggregationKqlog: invalid data or no item list");
        return;
    }
    ListPtr list(raw);
    uint32_t status = KQLOGSUPTAddTLVToList(TLV_TAG_KQL_PreviousSequenceOfLogs,
                                            static_cast<uint16_t>(length), data, list.get());
    if (status != KQL_STATUS_SUCCESS)
        KQLLOG(DLOG_ERROR, "IKQLSubmitAggregationKqlog: item failed, status %u", status);
    status = IKQLSubmitOwnEvent(&KQLOwnLoginAggregate, "", "Tamrel.Embedded.1", list.get());
    if (status != KQL_STATUS_SUCCESS)
        KQLLOG(DLOG_ERROR, "IKQLSubmitAggregationKqlog: KQLOGSubmitEvent returned %u", status);
}

// On failure outOID is left untouched, so the caller must look at the status before using it.
extern "C" int32_t KQLOGCMNGetKQLObjOID(uint32_t *outOID)
{
    if (outOID == nullptr)
        return -1;
    ObjIDList *list = PopDPDMDListChildOIDByType(2, KQ_LOG_POPULATOR_OBJ_TYPE);
    if (list == nullptr) {
        KQLLOG(DLOG_ERROR, "KQLOGCMNGetKQLObjOID: cannot get KQ_LOG_POPULATOR_OBJ_TYPE");
        return -1;
    }
    int32_t status = 0;
    if (list->objCount == 0) {
        KQLLOG(DLOG_ERROR, "KQLOGCMNGetKQLObjOID: objList has no objects");
        status = -1;
    } else {
        *outOID = list->objIDs[0];
    }
    // Reached both for an empty list and for a filled one, after the ID has been copied out, so
    // the populator's list is freed once either way.
    PopDPDMDFreeGeneric(list);
    return status;
}

// This entry and the next return constants and consult no state.
extern "C" int32_t IKQLIsManagedComponentPresent(void) { return 1; }
extern "C" int32_t IKQLCreateKQLogObj(void) { return 0; }
