// The per-event pipeline: every event leaving the queue or the XML input is
// checked, dropped, diverted or completed from the message registry,
// numbered, stored, recorded for remote support, gated and announced.
#include "engine/kqlpipeline.h"

#include <strings.h>

#include <cstring>
#include <memory>

#include "dbus/kqlserviceloop.h"
#include "engine/ikqlglobals.h"
#include "engine/ikqlthreads.h"
#include "engine/kqlaggregation.h"
#include "engine/kqlalert.h"
#include "engine/kqlduplicate.h"
#include "engine/kqleventseq.h"
#include "records/kqlitems.hpp"
#include "records/kqlitemtext.hpp"
#include "engine/kqlmsgid.h"
#include "engine/kqlrecordblocks.hpp"
#include "platform/cfgstore.h"
#include "platform/dlog.h"
#include "platform/kqlhold.hpp"
#include "platform/msgregistry.h"
#include "platform/sm.h"
#include "records/kqlogsupt.h"
#include "records/kqlstatus.h"
#include "side/kqldebuglog.h"
#include "side/kqleventdb.h"
#include "side/kqlremoterows.h"
#include "store/kqlappend.h"

namespace {

constexpr const char *kLanguage = "en";
constexpr uint16_t kTestAgent = 60;
constexpr uint16_t kTestAgentStored = 66;
constexpr uint16_t kReParseAgent = 77;
constexpr uint16_t kReParseAgentStored = 64;
// Resolution and description buffers of debug events: the registry's 2048
// bytes and one spare NUL.
constexpr size_t kDebugTextBuffer = KQL_MSGREG_TEXT_MAX + 1;

using RecordPtr = kql::Mem<KQLogEventHeader>;
using BytesPtr = kql::Mem<uint8_t>;

const uint8_t *bytesOf(const KQLogEventHeader *record)
{
    return reinterpret_cast<const uint8_t *>(record);
}

// The message ID as a NUL-terminated text (at most 12 characters).
struct MessageID {
    explicit MessageID(const void *record) { KQLRecCopyMessageID(record, text); }
    char text[KQL_MSGID_FIELD_LEN + 1];
};

bool beginsWithNoCase(const char *text, const char *start)
{
    return strncasecmp(text, start, std::strlen(start)) == 0;
}

// Binary search of the sorted suppression table by the first 12 bytes.
bool isSuppressed(const MessageID &id)
{
    if (pgSupressableMessageIDs == nullptr || gSupressableMessageIDCount == 0)
        return false;
    char key[12] = {};
    std::memcpy(key, id.text, strnlen(id.text, sizeof key));
    uint32_t low = 0;
    uint32_t high = gSupressableMessageIDCount;
    while (low < high) {
        uint32_t middle = low + (high - low) / 2;
        int order = std::memcmp(pgSupressableMessageIDs[middle], key, sizeof key);
        if (order == 0)
            return true;
        if (order < 0)
            low = middle + 1;
        else
            high = middle;
    }
    return false;
}

uint32_t appendItem(KQLogEventHeader *record, uint16_t tag, uint16_t length, const void *value)
{
    return KQLOGSUPTAddEventTLV(record, KQL_EVENT_BUF_SIZE, tag, length, value);
}

// Steps of enrichment for a message ID the registry holds.
uint32_t buildFromRegistry(const KQLogEventHeader *record, const MsgRegContent &content,
                           KQLogEventHeader *enriched)
{
    KQLRecSetSize(enriched, KQL_HDR_LEN);
    KQLRecSetSeqNumber(enriched, KQLRecSeqNumber(record));
    KQLRecSetAgentID(enriched, KQLRecAgentID(record));
    KQLRecSetTimestamp(enriched, KQLRecTimestamp(record));
    KQLRecSetSeverity(enriched, static_cast<uint16_t>(content.severity));
    KQLRecSetCategory(enriched, static_cast<uint16_t>(content.category));
    MessageID id(record);
    KQLRecSetMessageID(enriched, id.text, KQL_MSGID_FIELD_LEN - 1);
    KQLRecSetTlvCount(enriched, 0);

    const uint8_t *in = bytesOf(record);
    uint32_t status = KQL_STATUS_SUCCESS;
    char message[MSGREG_MESSAGE_MAX];
    std::memcpy(message, content.message, sizeof message);
    message[sizeof message - 1] = '\0';
    if (message[0] != '\0') {
        uint32_t length = static_cast<uint32_t>(std::strlen(message)) + 1;
        char *escaped = SMXGEscapeXMLUTF8Str(message, &length, 1);
        if (escaped == nullptr) {
            KQLLOG(DLOG_PROGRESS, "BuildNewLEHFromMRContents: escaping the message of %s failed",
                   id.text);
            return KQL_STATUS_FAILURE;
        }
        status = appendItem(enriched, TLV_TAG_KQL_Message, static_cast<uint16_t>(length + 1),
                            escaped);
        SMFreeMem(escaped);
    } else {
        uint32_t offset = KQLFindItem(record, TLV_TAG_KQL_Message);
        if (offset == 0) {
            KQLLOG(DLOG_PROGRESS, "BuildNewLEHFromMRContents: %s has no message text", id.text);
            return KQL_STATUS_NULL_OR_INVALID;
        }
        status = appendItem(enriched, TLV_TAG_KQL_Message, KQLTlvLength(in + offset),
                            KQLTlvValue(in + offset));
    }
    if (status != KQL_STATUS_SUCCESS)
        return status;
    if (KQLRecTlvCount(record) > KQL_MAX_TLV_COUNT)
        return KQL_STATUS_TOO_MANY_TLVS;

    KQLItemIter it;
    KQLItemIterInit(&it, record);
    uint32_t offset = 0;
    while (KQLItemIterNext(&it, &offset)) {
        uint16_t tag = KQLTlvTag(in + offset);
        if (tag == TLV_TAG_KQL_Message)
            continue;
        status = appendItem(enriched, tag, KQLTlvLength(in + offset), KQLTlvValue(in + offset));
        if (status != KQL_STATUS_SUCCESS)
            KQLLOG(DLOG_PROGRESS, "BuildNewLEHFromMRContents: item of tag %u not copied, status %u",
                   tag, status);
    }
    return status;
}

// The incoming record stands for itself when the registry cannot complete it.
uint32_t copyIncoming(const KQLogEventHeader *record, KQLogEventHeader *enriched)
{
    if (KQLRecSeverity(record) == 0)
        return KQL_STATUS_BAD_SEVERITY;
    if (KQLRecCategory(record) == 0)
        return KQL_STATUS_BAD_CATEGORY;
    if (KQLFindItem(record, TLV_TAG_KQL_Message) == 0)
        return KQL_STATUS_NULL_OR_INVALID;
    uint32_t size = KQLRecSize(record);
    if (size > KQL_EVENT_BUF_SIZE)
        return KQL_STATUS_BUF_TOO_SMALL;
    std::memcpy(enriched, record, size);
    return KQL_STATUS_SUCCESS;
}

void copyText(char *out, const char *text)
{
    if (out == nullptr)
        return;
    std::memcpy(out, text, KQL_MSGREG_TEXT_MAX);
    out[KQL_MSGREG_TEXT_MAX - 1] = '\0';
}

// Step 10: a debug event goes to the debug log instead of the event log.
void divertDebugEvent(KQLogEventHeader *enriched, const char *resolution, const char *description)
{
    if (KQLRecSeqNumber(enriched) == 0)
        KQLRecSetSeqNumber(enriched, IKQLGetEndSeqNum());
    uint32_t status = SerializeDebugLogs(enriched, resolution, description);
    KQLLOG(DLOG_PROGRESS, "ProcessKQLogEvent: SerializeDebugLogs returned %u", status);
}

// Step 11: a re-parse event goes to its pre-handler. The signal sender
// appends items, so the record travels in a full-size copy.
void postForPreHandling(const KQLogEventHeader *record)
{
    uint32_t size = KQLRecSize(record);
    BytesPtr copy(static_cast<uint8_t *>(SMAllocMem(KQL_EVENT_BUF_SIZE)));
    if (!copy || size > KQL_EVENT_BUF_SIZE) {
        KQLLOG(DLOG_ERROR, "ProcessKQLogEvent: no full-size copy for pre-handling (size %u)", size);
        return;
    }
    std::memset(copy.get(), 0, KQL_EVENT_BUF_SIZE);
    std::memcpy(copy.get(), record, size);
    uint32_t status = send_dbus_signal(reinterpret_cast<KQLogEventHeader *>(copy.get()), 0, 0, 0,
                                       KQL_SIGNAL_PRE_HANDLING);
    if (status != KQL_STATUS_SUCCESS)
        KQLLOG(DLOG_ERROR, "ProcessKQLogEvent: send_dbus_signal for pre-handling returned %u",
               status);
}

// Producers do not number events: an EventSeqNumber item that came with the
// event (from a bus caller's "EvtSeqNum" key, an item list, XML) is dropped,
// so that the stored event carries exactly one, the pipeline's.
void dropProducerNumbers(KQLogEventHeader *enriched, const char *messageID)
{
    uint8_t *bytes = reinterpret_cast<uint8_t *>(enriched);
    uint32_t size = KQLRecSize(enriched);
    uint32_t dropped = 0;
    KQLItemIter it;
    KQLItemIterInit(&it, enriched);
    uint32_t offset = 0;
    while (KQLItemIterNext(&it, &offset)) {
        if (KQLTlvTag(bytes + offset) != TLV_TAG_KQL_EventSeqNumber)
            continue;
        const uint32_t itemSize = KQL_TLV_HDR_LEN + KQLTlvLength(bytes + offset);
        std::memmove(bytes + offset, bytes + offset + itemSize, size - offset - itemSize);
        size -= itemSize;
        dropped++;
        // The walk goes on at the item moved into this place.
        it.offset = offset;
        it.size = size;
    }
    if (dropped == 0)
        return;
    KQLRecSetSize(enriched, static_cast<uint16_t>(size));
    KQLRecSetTlvCount(enriched, static_cast<uint16_t>(KQLRecTlvCount(enriched) - dropped));
    KQLLOG(DLOG_RESULT, "ProcessKQLogEvent: %s came with %u EventSeqNumber item(s) of its own; dropped",
           messageID, dropped);
}

// Step 13: the EventSeqNumber item, from the counter, whose attribute
// already lies above the number on storage (engine/kqleventseq.h).
uint32_t numberEvent(KQLogEventHeader *enriched, const char *messageID, uint32_t &number)
{
    dropProducerNumbers(enriched, messageID);
    number = KQLTakeEventSeqNumber();
    uint8_t value[4];
    kql_put_u32(value, number);
    uint32_t status = appendItem(enriched, TLV_TAG_KQL_EventSeqNumber, sizeof value, value);
    if (status != KQL_STATUS_SUCCESS) {
        KQLGiveBackEventSeqNumber(number);
        KQLLOG(DLOG_PROGRESS, "ProcessKQLogEvent: EventSeqNumber not added, status %u", status);
        return status;
    }
    return KQL_STATUS_SUCCESS;
}

// An event that could not be stored gives its EventSeqNumber back (the item
// is its last one) and goes on as an event not logged, without a log
// sequence number, so that neither number is ever announced twice.
void unnumberLostEvent(KQLogEventHeader *enriched)
{
    uint32_t size = KQLRecSize(enriched);
    uint32_t itemSize = KQL_TLV_HDR_LEN + 4;
    const uint8_t *last = bytesOf(enriched) + size - itemSize;
    if (size >= KQL_HDR_LEN + itemSize && KQLTlvTag(last) == TLV_TAG_KQL_EventSeqNumber &&
        KQLTlvLength(last) == 4) {
        KQLGiveBackEventSeqNumber(kql_get_u32(KQLTlvValue(last)));
        KQLRecSetSize(enriched, static_cast<uint16_t>(size - itemSize));
        KQLRecSetTlvCount(enriched, KQLRecTlvCount(enriched) - 1);
    }
    KQLRecSetSeqNumber(enriched, 0);
}

// The item's text, at most maxChars characters cut where no entity
// reference or UTF-8 character is split, and a NUL.
void copyItemText(const KQLogEventHeader *record, uint32_t offset, char *out, size_t maxChars)
{
    std::string_view text = KQLItemText(record, offset);
    size_t n = KQLWholeStoredCut(text, maxChars);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

// Step 15, after storage: one remote-support row for a stored "SRV" event
// that carries a job ID. A failure of the prefix rule ends the event.
uint32_t recordForRemoteSupport(const KQLogEventHeader *enriched)
{
    HelvoraKQLEvent row;
    std::memset(&row, 0, sizeof row);
    MessageID id(enriched);
    char prefix[8];
    const uint8_t *bytes = bytesOf(enriched);
    // The event's message, wherever its item stands: items built from a bus
    // call come in key order, which puts "JobID" before "Message".
    if (uint32_t message = KQLFindItem(enriched, TLV_TAG_KQL_Message))
        copyItemText(enriched, message, row.message, sizeof row.message - 1);
    KQLItemIter it;
    KQLItemIterInit(&it, enriched);
    uint32_t offset = 0;
    while (KQLItemIterNext(&it, &offset)) {
        uint16_t tag = KQLTlvTag(bytes + offset);
        if (tag != TLV_TAG_KQL_Jobid)
            continue;
        copyItemText(enriched, offset, row.jobID, sizeof row.jobID - 1);
        uint32_t status = GetMessageIDPrefix(id.text, prefix);
        if (status != KQL_STATUS_SUCCESS)
            return status;
        if (beginsWithNoCase(prefix, "SRV")) {
            std::memcpy(row.messageID, id.text, strnlen(id.text, sizeof row.messageID - 1));
            // The row holds unsigned 32-bit seconds (1970 to 2106): the low 32 bits.
            row.timeStamp = static_cast<uint32_t>(KQLRecTimestamp(enriched));
            row.sequenceNumber = KQLRecSeqNumber(enriched);
            // Written with the pass's other rows when it ends (side/kqlremoterows);
            // the pass's signals wait for them from here on.
            uint32_t added = KQLRemoteRowsAdd(&row);
            KQLLOG(DLOG_PROGRESS, "ProcessKQLogEvent: KQLRemoteRowsAdd returned %u", added);
            if (KQLRemoteRowsWaiting())
                KQLHoldSignals();
        }
        return KQL_STATUS_SUCCESS;
    }
    return GetMessageIDPrefix(id.text, prefix);
}

}  // namespace

extern "C" uint32_t Verify_Event_content(const KQLogEventHeader *record)
{
    if (record == nullptr || KQLRecSize(record) == 0)
        return KQL_STATUS_NULL_OR_INVALID;
    // Smaller than its header: the header fields lie outside the record.
    if (KQLRecSize(record) < KQL_HDR_LEN)
        return KQL_STATUS_NULL_OR_INVALID;
    uint32_t status = KQLOGSUPTValidateCategory(KQLRecCategory(record));
    if (status == KQL_STATUS_SUCCESS)
        status = KQLOGSUPTValidateAgentID(KQLRecAgentID(record));
    if (status == KQL_STATUS_SUCCESS)
        status = KQLOGSUPTValidateSeverity(KQLRecSeverity(record));
    if (status == KQL_STATUS_SUCCESS) {
        MessageID id(record);
        status = KQLOGSUPTValidateMessageID(id.text);
    }
    if (status == KQL_STATUS_SUCCESS && KQLRecTlvCount(record) > KQL_MAX_TLV_COUNT)
        status = KQL_STATUS_TOO_MANY_TLVS;
    if (status != KQL_STATUS_SUCCESS)
        KQLLOG(DLOG_PROGRESS, "Verify_Event_content: returned %u", status);
    return status;
}

extern "C" uint8_t IsEvtToBeSentForHelvoraMonitoring(const KQLogEventHeader *record)
{
    if (record == nullptr)
        return 0;
    uint16_t category = KQLRecCategory(record);
    uint16_t severity = KQLRecSeverity(record);
    bool categoryQualifies = category == 1 || category == 2 || category == 4 || category == 5;
    bool severityQualifies = severity == 1 || severity == 2;
    return categoryQualifies && severityQualifies ? 1 : 0;
}

namespace {

// The registry's content of the event being completed, kept per thread: it
// is only used inside one completion, which never runs another.
thread_local MsgRegContent tContent;

// Step 9 into a KQL_EVENT_BUF_SIZE buffer.
uint32_t buildEnriched(const KQLogEventHeader *record, KQLogEventHeader *built, uint8_t *notFound,
                       char *resolution, char *description)
{
    // Both builders write the header and then the items densely behind it, so
    // only the header (as the struct declares it) needs clearing.
    std::memset(built, 0, KQL_HDR_DECLARED_LEN);

    void *args = nullptr;
    uint16_t argsLength = 0;
    if (KQLOGSUPTGetValueFromTag(record, TLV_TAG_KQL_MessageArgs, &args, &argsLength) !=
        KQL_STATUS_SUCCESS)
        args = nullptr;
    MsgRegContent &content = tContent;
    std::memset(&content, 0, sizeof content);
    MessageID id(record);
    uint32_t found = MsgRegGetContentWNByMsgID(id.text, kLanguage, static_cast<uint8_t *>(args),
                                               args != nullptr ? argsLength : 0, &content);
    KQLOGSUPTFreeValue(args);

    uint32_t status;
    if (found == MSGREG_STATUS_SUCCESS) {
        status = buildFromRegistry(record, content, built);
        if (status == KQL_STATUS_SUCCESS) {
            copyText(resolution, content.resolution);
            copyText(description, content.detailedDescription);
        }
    } else {
        if (found == MSGREG_STATUS_NOT_FOUND && notFound != nullptr)
            *notFound = 1;
        KQLLOG(DLOG_PROGRESS, "BuildNewLEHFromMRContents: registry status %u for %s", found,
               id.text);
        status = copyIncoming(record, built);
    }
    if (status != KQL_STATUS_SUCCESS) {
        KQLLOG(DLOG_PROGRESS, "BuildNewLEHFromMRContents: returned %u for %s", status, id.text);
        return status;
    }
    KQLLOG(DLOG_TRACE, "BuildNewLEHFromMRContents: Exit %s", id.text);
    return KQL_STATUS_SUCCESS;
}

}  // namespace

extern "C" uint32_t BuildNewLEHFromMRContents(const KQLogEventHeader *record,
                                              KQLogEventHeader **enriched, uint8_t *notFound,
                                              char *resolution, char *description)
{
    KQLLOG(DLOG_TRACE, "BuildNewLEHFromMRContents: Enter");
    if (enriched == nullptr)
        return KQL_STATUS_NULL_OR_INVALID;
    *enriched = nullptr;
    if (record == nullptr)
        return KQL_STATUS_NULL_OR_INVALID;
    RecordPtr built(static_cast<KQLogEventHeader *>(SMAllocMem(KQL_EVENT_BUF_SIZE)));
    if (!built) {
        KQLLOG(DLOG_ERROR, "BuildNewLEHFromMRContents: failed to allocate the record");
        return KQL_STATUS_NO_MEMORY;
    }
    uint32_t status = buildEnriched(record, built.get(), notFound, resolution, description);
    if (status != KQL_STATUS_SUCCESS)
        return status;
    *enriched = built.release();
    return KQL_STATUS_SUCCESS;
}

extern "C" uint32_t ProcessKQLogEvent(KQLogEventHeader *record)
{
    // 1, 2: checks.
    if (record == nullptr)
        return KQL_STATUS_NULL_OR_INVALID;
    uint32_t status = Verify_Event_content(record);
    if (status != KQL_STATUS_SUCCESS) {
        IKQLNoteEventNotStored(status);
        return status;
    }
    MessageID id(record);
    KQLLOG(DLOG_TRACE, "ProcessKQLogEvent: Enter %s", id.text);

    // 3: suppressed IDs are dropped without a trace.
    if (isSuppressed(id)) {
        KQLLOG(DLOG_PROGRESS, "ProcessKQLogEvent: %s is suppressed", id.text);
        return KQL_STATUS_SUCCESS;
    }
    // 4, 5: the prefix; feature-usage events are only tracked.
    char prefix[8];
    status = GetMessageIDPrefix(id.text, prefix);
    if (status != KQL_STATUS_SUCCESS) {
        IKQLNoteEventNotStored(status);
        return status;
    }
    if (beginsWithNoCase(prefix, "MUT")) {
        SendEventToFeatureTracker(record, id.text);
        return KQL_STATUS_SUCCESS;
    }
    // 6: classification.
    bool debug = MsgRegGetIsDebugMsgID(id.text, kLanguage) == 1;
    bool reparse = MsgGetReParsingMsgID(id.text, kLanguage) == 1;

    // 7: repeats of the latest stored event.
    if (!debug && !reparse && match_MsgID(id.text, "USR0036") != 0 &&
        IsDuplicateEventEnabled() == 0 && RunDuplicateEventFilter(record) == 0) {
        KQLLOG(DLOG_PROGRESS, "ProcessKQLogEvent: %s repeats the latest event, dropped", id.text);
        return KQL_STATUS_SUCCESS;
    }
    // 8: test events.
    bool test = false;
    if (KQLRecAgentID(record) == kTestAgent) {
        KQLRecSetAgentID(record, kTestAgentStored);
        test = true;
    }
    // 9: enrichment, in one of the thread's record blocks.
    std::unique_ptr<char[]> resolution;
    std::unique_ptr<char[]> description;
    if (debug) {
        resolution.reset(new (std::nothrow) char[kDebugTextBuffer]());
        description.reset(new (std::nothrow) char[kDebugTextBuffer]());
        if (!resolution || !description)
            return KQL_STATUS_ENRICH_FAILED;
    }
    KQLLOG(DLOG_TRACE, "BuildNewLEHFromMRContents: Enter");
    kql::RecordBlock enriched = kql::takeRecordBlock();
    if (!enriched) {
        KQLLOG(DLOG_ERROR, "BuildNewLEHFromMRContents: failed to allocate the record");
        status = KQL_STATUS_NO_MEMORY;
    } else {
        status = buildEnriched(record, enriched.get(), nullptr, resolution.get(), description.get());
    }
    if (status != KQL_STATUS_SUCCESS) {
        KQLLOG(DLOG_PROGRESS, "ProcessKQLogEvent: BuildNewLEHFromMRContents returned %u", status);
        return KQL_STATUS_ENRICH_FAILED;
    }
    // 10: debug events that are not test events.
    if (debug && !test) {
        divertDebugEvent(enriched.get(), resolution.get(), description.get());
        return KQL_STATUS_SUCCESS;
    }
    // 11: re-parse events that are not test events.
    if (reparse && !test) {
        if (KQLRecAgentID(record) != kReParseAgent) {
            postForPreHandling(record);
            return KQL_STATUS_SUCCESS;
        }
        KQLRecSetAgentID(record, kReParseAgentStored);
        KQLRecSetAgentID(enriched.get(), kReParseAgentStored);
    }
    // 12: alert bitmask and event ID.
    MessageID enrichedID(enriched.get());
    MsgIDEventFilterItem item;
    std::memset(&item, 0, sizeof item);
    uint32_t mask = ACTION_LOG;
    uint32_t eventID = 0;
    if (GetMsgIDEventFilter(enrichedID.text, &item) == KQL_STATUS_SUCCESS)
        mask = GetAlertBitMaskAndEventID(enriched.get(), &item, &eventID);
    // 13: sequence number.
    uint32_t number = 0;
    status = numberEvent(enriched.get(), enrichedID.text, number);
    if (status != KQL_STATUS_SUCCESS)
        return status;
    // 14: test events lose the PEF-controlled bits; remote support is decided later.
    if (test)
        mask &= ~KQL_ALERT_TEST_EVENT_MASK;
    mask |= HELVORA_MONITORING;

    // 15: store, divert or skip.
    if ((gIsLoggingAggregationEnable & 1) != 0 &&
        (match_MsgID(enrichedID.text, "USR0030") == 0 ||
         match_MsgID(enrichedID.text, "USR0032") == 0)) {
        uint32_t diverted = SerializePreviousSequenceLogs(enriched.get());
        KQLLOG(DLOG_PROGRESS, "ProcessKQLogEvent: SerializePreviousSequenceLogs returned %u",
               diverted);
        if (diverted != KQL_STATUS_SUCCESS)
            KQLCountLostEvent();
        mask &= ~ACTION_LOG;
    } else if ((mask & ACTION_LOG) == 0) {
        KQLLOG(DLOG_PROGRESS, "ProcessKQLogEvent: %s is not to be logged (mask 0x%x)",
               enrichedID.text, mask);
    } else {
        uint8_t inLog = 0;
        uint32_t stored = IKQLStoreEvent(enriched.get(), &inLog);
        if (stored != KQL_STATUS_SUCCESS)
            KQLLOG(DLOG_PROGRESS, "ProcessKQLogEvent: AddKQLogEvent returned %u", stored);
        if (inLog != 0) {
            IKQLNoteEventStored(number);
            status = recordForRemoteSupport(enriched.get());
            if (status != KQL_STATUS_SUCCESS)
                return status;
        } else {
            IKQLNoteEventNotStored(stored);
            unnumberLostEvent(enriched.get());
            mask &= ~ACTION_LOG;
        }
    }
    // 16, 17: alert gates, then one signal for every processed event.
    mask = ApplyAlertGates(enriched.get(), mask);
    CheckEventFilterActions(enriched.get(), mask, eventID);
    KQLLOG(DLOG_TRACE, "ProcessKQLogEvent: Exit %s mask 0x%x", enrichedID.text, mask);
    return KQL_STATUS_SUCCESS;
}
