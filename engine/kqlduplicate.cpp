// The duplicate-event filter. An event that repeats the latest stored event
// within the time window is not stored; the repeats are counted in a 4-byte
// file on flash whose existence marks an open run, and one summary event
// ("LOG007") reports the count when the run ends. The summary is stored at
// once through the queue bypass.
#include "engine/kqlduplicate.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "dbus/kqlentrytree.h"
#include "engine/ikqlglobals.h"
#include "engine/ikqlguards.hpp"
#include "engine/kqlrecordblocks.hpp"
#include "engine/kqlalert.h"
#include "engine/kqlownevents.h"
#include "records/kqlitems.hpp"
#include "engine/kqlpipeline.h"
#include "platform/cfgstore.h"
#include "platform/dlog.h"
#include "platform/kqlhold.hpp"
#include "platform/kqlsafefile.h"
#include "platform/sm.h"
#include "records/kqlstatus.h"
#include "store/kqlappend.h"
#include "store/kqlfiles.h"

namespace {

// Decides whether an incoming record repeats the latest stored one and turns the answer into an
// action on the counter file. RunDuplicateEventFilter drives it: CheckDuplicateKQLogEvent compares
// the two records under the reader lock, and only after that lock is released is the counter file
// created, raised, or read and removed. That file is the whole state of a run, so a run survives a
// restart of the process. LogDuplicateEvent removes the file before it builds the summary, and a
// failure while building loses the summary but leaves the run closed. The summary goes straight to
// the store and does not pass through the filter again.
constexpr const char *kSummaryText = "The previous log entry was repeated times";
constexpr uint32_t kSummaryArgsBuffer = 255;

using RecordPtr = kql::Mem<KQLogEventHeader>;

// The buffer comes without a length, so a caller must pass KQL_PATH_MAX bytes.
bool counterPath(char *path)
{
    if (KQLStoreFilePath(KQL_DUPLICATE_COUNTER_FILE, path) != 0) {
        KQLLOG(DLOG_ERROR, "KQLDuplicateEventCounter: no path for %s", KQL_DUPLICATE_COUNTER_FILE);
        return false;
    }
    return true;
}

// The latest stored event in one of the thread's 32768-byte record blocks;
// null when there is none or it cannot be read. The caller holds the reader
// lock.
kql::RecordBlock readLatestEvent()
{
    // An end number of 0 means an empty store, so the first event ever stored can never count as a
    // repeat.
    uint32_t end = IKQLGetEndSeqNum();
    if (end == 0)
        return nullptr;
    kql::RecordBlock latest = kql::takeRecordBlock();
    if (!latest) {
        KQLLOG(DLOG_ERROR, "CheckDuplicateKQLogEvent: failed to allocate the latest event");
        return nullptr;
    }
    uint32_t status = getKQLEntry(end, latest.get(), KQL_EVENT_BUF_SIZE);
    if (status != KQL_STATUS_SUCCESS) {
        KQLLOG(DLOG_PROGRESS, "CheckDuplicateKQLogEvent: getKQLEntry(%u) returned %u", end, status);
        return nullptr;
    }
    return latest;
}

// The view points into the record and copies nothing, so it must not outlive the record. It
// carries the item's own length, so zero bytes inside the value are compared like other bytes.
std::string_view valueOf(const void *record, uint32_t offset)
{
    const auto *item = static_cast<const uint8_t *>(record) + offset;
    return std::string_view(reinterpret_cast<const char *>(KQLTlvValue(item)), KQLTlvLength(item));
}

// Compares one item of the incoming event with the latest event's first item
// of the same tag. Returns false when they differ; sets lacking when the
// latest event has no such item.
bool sameAsLatest(const KQLogEventHeader *record, uint32_t offset, const KQLogEventHeader *latest,
                  bool asText, bool &lacking)
{
    uint16_t tag = KQLTlvTag(reinterpret_cast<const uint8_t *>(record) + offset);
    uint32_t other = KQLFindItem(latest, tag);
    // Offset 0 means that the latest event has no item of this tag. That is only noted here, and
    // CheckDuplicateKQLogEvent turns it into "no repeat" after its loop.
    if (other == 0) {
        lacking = true;
        return true;
    }
    if (asText)
        return KQLItemText(record, offset) == KQLItemText(latest, other);
    return valueOf(record, offset) == valueOf(latest, other);
}

// More seconds from the latest event to the incoming one than the window.
// When the incoming one is later, the difference lies in 1 .. 2^64 - 1, which
// the unsigned subtraction gives exactly on every target; an older incoming
// event lies inside the window.
bool outsideWindow(int64_t incoming, int64_t latest)
{
    if (incoming <= latest)
        return false;
    const uint64_t difference = static_cast<uint64_t>(incoming) - static_cast<uint64_t>(latest);
    // The window includes its last second: with a window of 30, an event 30 seconds after the
    // latest one is still inside, and one 31 seconds after it is outside.
    return difference > gNumberOfSecForDup;
}

}  // namespace

// A failed read gives 0, and so does a value such as "01" or "1 ", because the whole text must
// match. Only the low 16 bits of the read status decide whether the read failed.
extern "C" uint8_t IsDuplicateEventEnabled(void)
{
    char value[20] = {};
    uint32_t length = sizeof value;
    uint32_t status = CfgGetAttribute(KQL_DUPLICATE_SWITCH_KEY, value, &length, 20);
    if ((status & 0xFFFFu) != 0)
        return 0;
    // A value of 20 characters would fill the buffer and leave no terminator for strcmp.
    value[sizeof value - 1] = '\0';
    return std::strcmp(value, "1") == 0 ? 1 : 0;
}

// Goes from the cheap tests to the dear ones: time, category, message ID, then the items.
// KQL_STATUS_FAILURE stands both for "differs" and for "cannot tell", so an event in doubt is kept
// and not dropped.
extern "C" uint32_t CheckDuplicateKQLogEvent(const KQLogEventHeader *record)
{
    KQLLOG(DLOG_TRACE, "CheckDuplicateKQLogEvent: Enter");
    if (record == nullptr)
        return KQL_STATUS_FAILURE;
    // Taken before the end number is read, so that the number and the entry fetched with it belong
    // together. It is held until the function returns.
    kql::ReadGuard lock;
    kql::RecordBlock latest = readLatestEvent();
    if (!latest)
        return KQL_STATUS_FAILURE;
    if (outsideWindow(KQLRecTimestamp(record), KQLRecTimestamp(latest.get())))
        return KQL_STATUS_FAILURE;
    // Work notes are never repeats: the same note entered twice is kept twice.
    if (KQLRecCategory(record) == KQL_CATEGORY_WORK_NOTES)
        return KQL_STATUS_FAILURE;
    char incomingID[KQL_MSGID_FIELD_LEN + 1];
    char latestID[KQL_MSGID_FIELD_LEN + 1];
    KQLRecCopyMessageID(record, incomingID);
    KQLRecCopyMessageID(latest.get(), latestID);
    if (std::strncmp(incomingID, latestID, KQL_MAX_MSGID_LEN) != 0)
        return KQL_STATUS_FAILURE;
    // Tested only once time, category and ID agree, so an overfull record that already differs in
    // one of those gets the plain failure.
    if (KQLRecTlvCount(record) > KQL_MAX_TLV_COUNT)
        return KQL_STATUS_TOO_MANY_TLVS;

    bool lacking = false;
    bool hasJobID = false;
    uint32_t jobOffset = 0;
    const auto *bytes = reinterpret_cast<const uint8_t *>(record);
    KQLItemIter it;
    KQLItemIterInit(&it, record);
    uint32_t offset = 0;
    while (KQLItemIterNext(&it, &offset)) {
        switch (KQLTlvTag(bytes + offset)) {
        // An event that carries configuration results is never a repeat, whatever the results say.
        case TLV_TAG_KQL_ConfigResults:
            return KQL_STATUS_FAILURE;
        case TLV_TAG_KQL_FQDD:
            if (!sameAsLatest(record, offset, latest.get(), true, lacking))
                return KQL_STATUS_FAILURE;
            break;
        case TLV_TAG_KQL_MessageArgs:
        case TLV_TAG_KQL_RawEventData:
            if (!sameAsLatest(record, offset, latest.get(), false, lacking))
                return KQL_STATUS_FAILURE;
            break;
        // The first job ID is only remembered here and compared after the loop; later ones in the
        // same record are ignored.
        case TLV_TAG_KQL_Jobid:
            if (!hasJobID) {
                hasJobID = true;
                jobOffset = offset;
            }
            break;
        default:
            break;
        }
    }
    if (hasJobID) {
        uint32_t other = KQLFindItem(latest.get(), TLV_TAG_KQL_Jobid);
        if (other == 0)
            return KQL_STATUS_FAILURE;
        // The lengths must agree as well as the texts, so values of different size never count as
        // equal, however KQLItemText renders them.
        if (KQLTlvLength(bytes + jobOffset) !=
                KQLTlvLength(reinterpret_cast<const uint8_t *>(latest.get()) + other) ||
            KQLItemText(record, jobOffset) != KQLItemText(latest.get(), other))
            return KQL_STATUS_FAILURE;
    }
    // An item compared above that the latest event does not have makes the incoming event a new
    // one.
    if (lacking)
        return KQL_STATUS_FAILURE;
    KQLLOG(DLOG_PROGRESS, "CheckDuplicateKQLogEvent: %s repeats event %u", incomingID,
           KQLRecSeqNumber(latest.get()));
    return KQL_STATUS_SUCCESS;
}

// Takes events A, A, A, B like this: the second A creates the counter with 1, the third raises it
// to 2, and B closes the run with a summary of 2. Success tells the caller to drop the record, and
// it is returned even when the repeat could not be counted. Other results of the check, the one
// for too many items included, come out as KQL_STATUS_FAILURE.
extern "C" uint32_t RunDuplicateEventFilter(const KQLogEventHeader *record)
{
    uint32_t status = CheckDuplicateKQLogEvent(record);
    KQLLOG(DLOG_TRACE, "RunDuplicateEventFilter: CheckDuplicateKQLogEvent returned %u", status);
    if (status == KQL_STATUS_SUCCESS) {
        if (CheckKQLDuplicateEventCounterFile() == 1) {
            uint32_t count = 0;
            // A repeat that cannot be counted is reported as lost instead.
            if (IncrementKQLDuplicateEventCounter(&count) != KQL_STATUS_SUCCESS) {
                KQLLOG(DLOG_ERROR, "RunDuplicateEventFilter: IncrementKQLDuplicateEventCounter failed");
                KQLCountLostEvent();
            }
            // Closes a long run early. With a limit of 3, the third repeat brings the count to 3
            // and the summary is written at once. Once stored, the summary is itself the latest
            // event, so the next copy of the repeated event differs from it and is kept.
            if (count >= gNumberOfPreviousEventsForDup)
                LogDuplicateEvent();
        } else if (CreateKQLDuplicateEventCounter() != KQL_STATUS_SUCCESS) {
            KQLLOG(DLOG_ERROR, "RunDuplicateEventFilter: CreateKQLDuplicateEventCounter failed");
            KQLCountLostEvent();
        }
        return KQL_STATUS_SUCCESS;
    }
    // The open run is closed before this function returns, so the summary gets its place in the
    // store ahead of the event that ended the run.
    if (CheckKQLDuplicateEventCounterFile() == 1)
        LogDuplicateEvent();
    return KQL_STATUS_FAILURE;
}

// Returns 1 or 0 and not a status code. Only the file's existence counts, so a file cut short also
// reads as an open run until ReadAndCleanKQLDuplicateEventCounter removes it.
extern "C" uint32_t CheckKQLDuplicateEventCounterFile(void)
{
    char path[KQL_PATH_MAX];
    struct stat st {};
    // Only looked at: a missing folder means no counter, and the writer
    // makes it.
    return KQLStoreFileName(KQL_DUPLICATE_COUNTER_FILE, path) == 0 && ::stat(path, &st) == 0 ? 1 : 0;
}

extern "C" uint32_t CreateKQLDuplicateEventCounter(void)
{
    char path[KQL_PATH_MAX];
    if (!counterPath(path))
        return KQL_STATUS_FAILURE;
    // Written whole or not at all: a torn counter would open a run that can
    // never be summarised.
    uint8_t word[4];
    // Starts at 1 because the event that opens the run is itself the first repeat.
    kql_put_u32(word, 1);
    if (KQLReplaceWhole(path, word, sizeof word) != KQL_STATUS_SUCCESS) {
        KQLLOG(DLOG_ERROR, "CreateKQLDuplicateEventCounter: cannot write %s", path);
        return KQL_STATUS_FAILURE;
    }
    return KQL_STATUS_SUCCESS;
}

// Needs an existing counter file; RunDuplicateEventFilter checks for it first. The caller's count
// is already raised when writing back fails, so it can be ahead of the file.
extern "C" uint32_t IncrementKQLDuplicateEventCounter(uint32_t *count)
{
    char path[KQL_PATH_MAX];
    if (count == nullptr || !counterPath(path))
        return KQL_STATUS_FAILURE;
    // Written in place: never through a planted link or into another's file.
    kql::File file(KQLOpenForWrite(path, "r+b"));
    uint8_t word[4];
    if (!file || std::fread(word, 1, sizeof word, file.get()) != sizeof word) {
        KQLLOG(DLOG_ERROR, "IncrementKQLDuplicateEventCounter: cannot read %s", path);
        return KQL_STATUS_FAILURE;
    }
    *count = kql_get_u32(word) + 1;
    kql_put_u32(word, *count);
    // The read left the position at byte 4, so without going back the new count would land behind
    // the old one. C also demands a repositioning between reading and writing on the same stream.
    std::rewind(file.get());
    bool ok = std::fwrite(word, 1, sizeof word, file.get()) == sizeof word &&
              std::fflush(file.get()) == 0;
    // The close stands first so that it runs even after a failed write, and an error that shows up
    // only on closing still counts.
    ok = file.close() && ok;
    if (!ok) {
        KQLLOG(DLOG_ERROR, "IncrementKQLDuplicateEventCounter: cannot write %s", path);
        return KQL_STATUS_FAILURE;
    }
    return KQL_STATUS_SUCCESS;
}

// Success means that the count was read and that the file is gone. After a read error the file
// stays and the run remains open for a later attempt.
extern "C" uint32_t ReadAndCleanKQLDuplicateEventCounter(uint32_t *count)
{
    char path[KQL_PATH_MAX];
    if (count == nullptr || !counterPath(path))
        return KQL_STATUS_FAILURE;
    *count = 0;
    kql::File file(std::fopen(path, "rb"));
    if (!file) {
        KQLLOG(DLOG_ERROR, "ReadAndCleanKQLDuplicateEventCounter: cannot open %s", path);
        return KQL_STATUS_FAILURE;
    }
    uint8_t word[4];
    size_t got = std::fread(word, 1, sizeof word, file.get());
    // A short read can mean the end of the file or an error, and the two are treated differently
    // below. The stream must be asked before it is closed.
    bool readError = std::ferror(file.get()) != 0;
    file.reset();
    if (got == sizeof word)
        *count = kql_get_u32(word);
    else if (readError)
        KQLLOG(DLOG_ERROR, "ReadAndCleanKQLDuplicateEventCounter: cannot read %s", path);
    // A file shorter than its count (cut by a power loss) can never be read:
    // it is removed so that the run closes, without a summary.
    if (readError)
        return KQL_STATUS_FAILURE;
    // If the file cannot be removed, the count is not reported either. Otherwise the same repeats
    // would be summarised again when the file is next read.
    if (::unlink(path) != 0) {
        KQLLOG(DLOG_ERROR, "ReadAndCleanKQLDuplicateEventCounter: cannot remove %s, errno %d",
               path, errno);
        return KQL_STATUS_FAILURE;
    }
    if (got != sizeof word) {
        KQLLOG(DLOG_ERROR, "ReadAndCleanKQLDuplicateEventCounter: %s holds %zu bytes, removed",
               path, got);
        return KQL_STATUS_FAILURE;
    }
    return KQL_STATUS_SUCCESS;
}

// Returns nothing: a failure is logged, and the caller goes on as if the summary had been written.
extern "C" void LogDuplicateEvent(void)
{
    KQLLOG(DLOG_TRACE, "LogDuplicateEvent: Enter");
    uint32_t count = 0;
    if (ReadAndCleanKQLDuplicateEventCounter(&count) != KQL_STATUS_SUCCESS) {
        KQLLOG(DLOG_ERROR, "LogDuplicateEvent: the repeat count cannot be read");
        return;
    }
    // The largest count, 4294967295, takes 10 digits and a terminator, 11 bytes in all.
    char text[16];
    std::snprintf(text, sizeof text, "%u", count);
    const char *args[] = {text};
    uint8_t packed[kSummaryArgsBuffer];
    // Goes in as the room in the buffer and comes back as the bytes used, which become the item's
    // length below.
    uint32_t packedSize = sizeof packed;
    uint32_t status = KQLOGSUPTBuildMsgArgsBuffer(args, 1, packed, &packedSize);
    if (status != KQL_STATUS_SUCCESS) {
        KQLLOG(DLOG_ERROR, "LogDuplicateEvent: KQLOGSUPTBuildMsgArgsBuffer returned %u", status);
        return;
    }
    TLVList *raw = nullptr;
    status = KQLOGSUPTCreateTLVList(&raw);
    kql::ItemList list(raw);
    if (status != KQL_STATUS_SUCCESS) {
        KQLLOG(DLOG_ERROR, "LogDuplicateEvent: KQLOGSUPTCreateTLVList returned %u", status);
        return;
    }
    status = KQLOGSUPTAddTLVToList(TLV_TAG_KQL_MessageArgs, static_cast<uint16_t>(packedSize),
                                   packed, list.get());
    if (status != KQL_STATUS_SUCCESS) {
        KQLLOG(DLOG_ERROR, "LogDuplicateEvent: KQLOGSUPTAddTLVToList returned %u", status);
        return;
    }
    const KQLOwnEvent &summary = KQLOwnRepeatSummary;
    status = KQLOGSubmitEventByPassQueue(summary.agentID, summary.category, summary.severity,
                                         summary.messageID, kSummaryText, nullptr, list.get());
    if (status != KQL_STATUS_SUCCESS)
        KQLLOG(DLOG_ERROR, "LogDuplicateEvent: KQLOGSubmitEventByPassQueue returned %u", status);
    else
        KQLLOG(DLOG_PROGRESS, "LogDuplicateEvent: %u repeats logged", count);
}

// Success does not prove that the event was stored: an event without actions also ends in success,
// and a failed AddKQLogEvent is only logged.
extern "C" uint32_t KQLOGSubmitEventByPassQueue(uint16_t agentID, uint16_t category,
                                                uint16_t severity, const char *messageID,
                                                const char *message, const char *fqdd,
                                                const TLVList *list)
{
    KQLLOG(DLOG_TRACE, "KQLOGSubmitEventByPassQueue: Enter %.12s", messageID != nullptr ? messageID : "");
    RecordPtr record(static_cast<KQLogEventHeader *>(SMAllocMem(KQL_EVENT_BUF_SIZE)));
    if (!record) {
        KQLLOG(DLOG_ERROR, "KQLOGSubmitEventByPassQueue: failed to allocate the record");
        return KQL_STATUS_NO_MEMORY;
    }
    std::memset(record.get(), 0, KQL_EVENT_BUF_SIZE);
    uint32_t status = KQLOGSUPTCreateEvent(agentID, category, severity, messageID, message, fqdd,
                                           list, record.get(), KQL_EVENT_BUF_SIZE);
    if (status != KQL_STATUS_SUCCESS) {
        KQLLOG(DLOG_PROGRESS, "KQLOGSubmitEventByPassQueue: KQLOGSUPTCreateEvent returned %u",
               status);
        return status;
    }
    KQLogEventHeader *raw = nullptr;
    status = BuildNewLEHFromMRContents(record.get(), &raw, nullptr, nullptr, nullptr);
    // Takes ownership before the status is looked at, so that a record handed back together with
    // an error is freed too.
    RecordPtr enriched(raw);
    if (status != KQL_STATUS_SUCCESS) {
        KQLLOG(DLOG_PROGRESS, "KQLOGSubmitEventByPassQueue: BuildNewLEHFromMRContents returned %u",
               status);
        return status;
    }
    char id[KQL_MSGID_FIELD_LEN + 1];
    KQLRecCopyMessageID(enriched.get(), id);
    MsgIDEventFilterItem item;
    std::memset(&item, 0, sizeof item);
    // An ID without a filter item is stored and no more. With an empty filter cache this holds for
    // every ID.
    uint32_t mask = ACTION_LOG;
    if (GetMsgIDEventFilter(id, &item) == KQL_STATUS_SUCCESS) {
        uint32_t eventID = 0;
        mask = GetAlertBitMaskAndEventID(enriched.get(), &item, &eventID);
        if (mask == 0) {
            KQLLOG(DLOG_PROGRESS, "KQLOGSubmitEventByPassQueue: %s has no actions", id);
            return KQL_STATUS_SUCCESS;
        }
    }
    // Must be read before AddKQLogEvent, after which the latest event could be this one. For a
    // repeat summary the latest event is the one that was repeated, so the summary goes to syslog
    // if that event would.
    uint32_t latestMask = GetEventFilterOfLatestEventInCache();
    if ((mask & ACTION_LOG) != 0) {
        uint32_t stored = AddKQLogEvent(enriched.get());
        if (stored != KQL_STATUS_SUCCESS)
            KQLLOG(DLOG_PROGRESS, "KQLOGSubmitEventByPassQueue: AddKQLogEvent returned %u", stored);
    }
    if ((latestMask & ACTION_SYSLOG) != 0) {
        // Preset to 1, so alerts count as enabled if the call leaves the value alone.
        uint8_t alertsEnabled = 1;
        GetCurrentAlertEnableSetting(&alertsEnabled);
        if (alertsEnabled == 1)
            AddToSyslog(enriched.get());
    }
    KQLLOG(DLOG_TRACE, "KQLOGSubmitEventByPassQueue: Exit %s mask 0x%x latest 0x%x", id, mask,
           latestMask);
    return KQL_STATUS_SUCCESS;
}

// Returns 0 when the store is empty, the latest event cannot be read or its ID has no filter item.
extern "C" uint32_t GetEventFilterOfLatestEventInCache(void)
{
    // Declared outside the inner block so that the record outlives the lock, which is held only
    // for the read and not for the cache search.
    kql::RecordBlock latest;
    {
        kql::ReadGuard lock;
        latest = readLatestEvent();
    }
    if (!latest)
        return 0;
    char id[KQL_MSGID_FIELD_LEN + 1];
    KQLRecCopyMessageID(latest.get(), id);
    MsgIDEventFilterItem item;
    std::memset(&item, 0, sizeof item);
    if (GetMsgIDEventFilter(id, &item) != KQL_STATUS_SUCCESS)
        return 0;
    uint32_t eventID = 0;
    return GetAlertBitMaskAndEventID(latest.get(), &item, &eventID);
}
