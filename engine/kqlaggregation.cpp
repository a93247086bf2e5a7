// The previous-sequence file of the log aggregation: adding a login or logout
// line, reading the file to submit it as a new aggregate or to attach it to
// the open one, and replacing the open aggregate's lines in the store; and
// the two settings the aggregation reads.
#include "engine/kqlaggregation.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dbus/kqlentrytree.h"
#include "dbus/kqlserviceloop.h"
#include "engine/ikqlglobals.h"
#include "engine/ikqlguards.hpp"
#include "engine/kqlaggregation_state.hpp"
#include "platform/cfgstore.h"
#include "platform/dlog.h"
#include "platform/kqlhold.hpp"
#include "platform/kqlsafefile.h"
#include "platform/sm.h"
#include "records/kqlclient.h"
#include "records/kqlitems.hpp"
#include "records/kqlogsupt.h"
#include "records/kqlstatus.h"
#include "store/kqlappend.h"
#include "store/kqlfiles.h"
#include "store/kqlstorelock.hpp"

namespace {

int32_t gStoredTimeout = 0;

using kql::Block;

bool previousSeqPath(char *out) { return KQLStoreFilePath(KQL_PREVSEQ_FILE, out) == 0; }

void removeFile(const char *path)
{
    if (::unlink(path) != 0 && errno != ENOENT)
        KQLLOG(DLOG_PROGRESS, "readPreviousSeqLogs: cannot remove %s, errno %d\n", path, errno);
}

// Reads the whole file under the file lock. 0 with text set; 0 without
// text when the lock cannot be taken or the file cannot be read (it is left
// for the next try); the size query's status when there is no file.
uint32_t loadPending(const char *path, uint32_t &size, Block &text)
{
    kql::MutexGuard lock(piKQLAggregateThreadLock);
    if (!lock.locked()) {
        KQLLOG(DLOG_ERROR, "readPreviousSeqLogs: cannot take the file lock\n");
        return KQL_STATUS_SUCCESS;
    }
    uint32_t status = GetFileSize(path, &size);
    if (status != KQL_STATUS_SUCCESS) {
        KQLLOG(DLOG_TRACE, "readPreviousSeqLogs: no pending lines\n");
        return status;
    }
    uint8_t *loaded = nullptr;
    status = LoadPreviousSeqFileToMemory(path, size, &loaded, 0);
    if (status != KQL_STATUS_SUCCESS) {
        KQLLOG(DLOG_PROGRESS, "readPreviousSeqLogs: cannot read %s (status %u), left in place\n", path,
               status);
        return KQL_STATUS_SUCCESS;
    }
    text.reset(loaded);
    return KQL_STATUS_SUCCESS;
}

// Replaces the file with its lines after the first `consumed` bytes; false
// when none are left (the file is then removed).
bool keepTail(const char *path, uint32_t consumed, uint32_t size)
{
    uint8_t *loaded = nullptr;
    if (LoadPreviousSeqFileToMemory(path, size - consumed, &loaded, consumed) != KQL_STATUS_SUCCESS) {
        // Keeping the whole file repeats lines; removing it would lose some.
        KQLLOG(DLOG_ERROR, "readPreviousSeqLogs: cannot read the lines added to %s, file kept\n", path);
        return true;
    }
    Block tail(loaded);
    const char *lines = reinterpret_cast<const char *>(tail.get());
    size_t length = size - consumed;
    // The separator written before the first of the new lines.
    if (length > 0 && lines[0] == '\n') {
        lines++;
        length--;
    }
    if (length == 0) {
        removeFile(path);
        return false;
    }
    char work[KQL_PATH_MAX] = "";
    kql::Fd fd(KQLCreateWorkFile(path, work, sizeof work));
    const bool created = static_cast<bool>(fd);
    bool written = created && ::write(fd.get(), lines, length) == static_cast<ssize_t>(length) &&
                   fd.close() && std::rename(work, path) == 0;
    if (!written) {
        KQLLOG(DLOG_ERROR, "readPreviousSeqLogs: cannot keep the lines added to %s (errno %d), file kept\n",
               path, errno);
        if (created)
            ::unlink(work);
    }
    return true;
}

// Takes the `consumed` bytes just submitted or attached off the front of the
// file. Lines appended meanwhile stay, as the file's new content; true when
// there are such lines.
bool dropConsumed(const char *path, uint32_t consumed)
{
    kql::MutexGuard lock(piKQLAggregateThreadLock);
    uint32_t size = 0;
    if (GetFileSize(path, &size) != KQL_STATUS_SUCCESS)
        return false;
    if (size <= consumed) {
        removeFile(path);
        return false;
    }
    return keepTail(path, consumed, size);
}

// The event's time in local time, "%Y-%m-%dT%H:%M:%S%z" (at most 26
// characters), or the placeholder when it has no such text.
std::string timestampText(int64_t timestamp)
{
    std::string text = KQLLocalTimeText(timestamp);
    return text.empty() ? std::string(KQL_PREVSEQ_NO_TIME) : text;
}

// The line of one event, with a line feed before it when the file already
// holds lines; false when the event has no usable message.
bool entryLine(bool separate, const KQLogEventHeader *record, std::string &line)
{
    const std::string stamp = timestampText(KQLRecTimestamp(record));
    char messageID[KQL_MSGID_FIELD_LEN + 1];
    KQLRecCopyMessageID(record, messageID);
    line.clear();
    if (separate)
        line.push_back('\n');
    line += stamp;
    line.push_back(' ');
    line += messageID;
    line.push_back(' ');

    void *raw = nullptr;
    uint16_t length = 0;
    uint32_t found = KQLOGSUPTGetValueFromTag(record, TLV_TAG_KQL_Message, &raw, &length);
    kql::ItemValue value(raw);
    if (found != KQL_STATUS_SUCCESS) {
        KQLLOG(DLOG_PROGRESS, "SerializePreviousSequenceLogs: %s has no Message item\n", messageID);
        return false;
    }
    const char *text = static_cast<const char *>(value.get());
    size_t textLength = length;
    if (textLength > 0 && text[textLength - 1] == '\0')
        textLength--;
    line.append(text, textLength);
    if (textLength == 0)
        KQLLOG(DLOG_PROGRESS, "SerializePreviousSequenceLogs: %s has an empty Message item\n", messageID);
    return textLength > 0;
}

}  // namespace

namespace kqlaggregation {

int32_t storedTimeout() { return __atomic_load_n(&gStoredTimeout, __ATOMIC_RELAXED); }
void storeTimeout(int32_t minutes) { __atomic_store_n(&gStoredTimeout, minutes, __ATOMIC_RELAXED); }

uint64_t minuteMs()
{
    const char *text = std::getenv("KQL_AGGREGATION_MINUTE_MS");
    if (text != nullptr && *text != '\0') {
        char *end = nullptr;
        unsigned long long value = std::strtoull(text, &end, 10);
        if (end != nullptr && *end == '\0' && value > 0)
            return value;
    }
    return KQL_MS_PER_MINUTE;
}

}  // namespace kqlaggregation

using namespace kqlaggregation;

extern "C" uint32_t SerializePreviousSequenceLogs(const KQLogEventHeader *record)
{
    KQLLOG(DLOG_TRACE, "SerializePreviousSequenceLogs: Enter\n");
    if (record == nullptr) {
        KQLLOG(DLOG_ERROR, "SerializePreviousSequenceLogs: NULL record\n");
        return KQL_STATUS_FAILURE;
    }
    char path[KQL_PATH_MAX];
    if (!previousSeqPath(path))
        return KQL_STATUS_FAILURE;

    uint32_t size = 0;
    bool existed = GetFileSize(path, &size) == KQL_STATUS_SUCCESS;
    if (existed && size > KQL_PREVSEQ_FILE_LIMIT) {
        KQLLOG(DLOG_PROGRESS, "SerializePreviousSequenceLogs: %u bytes pending, attaching them first\n",
               size);
        uint32_t status = readPreviousSeqLogs(0);
        if (status == KQL_STATUS_SUCCESS)
            existed = false;
        else
            KQLLOG(DLOG_PROGRESS, "SerializePreviousSequenceLogs: readPreviousSeqLogs returned %u\n",
                   status);
    }

    bool written = false;
    {
        kql::MutexGuard lock(piKQLAggregateThreadLock);
        if (!lock.locked()) {
            KQLLOG(DLOG_ERROR, "SerializePreviousSequenceLogs: cannot take the file lock\n");
            return KQL_STATUS_SUCCESS;
        }
        // The line goes in whole or not at all, as the store's appends do.
        std::string line;
        written = entryLine(existed, record, line) &&
                  KQLAppendWhole(path, line.data(), static_cast<uint32_t>(line.size())) ==
                      KQL_STATUS_SUCCESS;
    }
    if (!written) {
        KQLLOG(DLOG_ERROR, "SerializePreviousSequenceLogs: the entry was not written completely\n");
        return KQL_STATUS_FAILURE;
    }

    // The first line of a new aggregate: the aggregate event goes out at once.
    if (!existed)
        readPreviousSeqLogs(1);
    KQLLOG(DLOG_TRACE, "SerializePreviousSequenceLogs: Exit\n");
    return KQL_STATUS_SUCCESS;
}

extern "C" uint32_t readPreviousSeqLogs(uint16_t submit)
{
    KQLLOG(DLOG_TRACE, "readPreviousSeqLogs: Enter, submit %u\n", submit);
    char path[KQL_PATH_MAX];
    if (!previousSeqPath(path))
        return KQL_STATUS_FAILURE;
    // One reader at a time, and no aggregate stored meanwhile: the store lock
    // comes first, as everywhere, and the file lock is taken only around the
    // file's reads and writes, never while the lines are submitted or attached.
    KQLStoreGuard store(KQLStoreMutex());
    for (;;) {
        uint32_t size = 0;
        Block text;
        uint32_t status = loadPending(path, size, text);
        if (status != KQL_STATUS_SUCCESS || !text)
            return status;
        const char *lines = reinterpret_cast<const char *>(text.get());

        if (submit != 0) {
            KQLLOG(DLOG_PROGRESS, "readPreviousSeqLogs: submitting %u bytes as a new aggregate\n", size);
            IKQLSubmitAggregationKqlog(lines, size + 1);
            // With a timer the file stays: the timer's attachment carries
            // this first line too. Without one each aggregate holds only it.
            if (timerID() != -1)
                break;
        } else {
            status = IKQLSetPreviousSequenceTLVInLastSequence(lines, size + 1);
            KQLLOG(status == KQL_STATUS_SUCCESS ? DLOG_PROGRESS : DLOG_ERROR,
                   "readPreviousSeqLogs: attaching %u bytes to aggregate %u returned %u\n", size,
                   openAggregate(), status);
        }
        closeAggregate();
        if (!dropConsumed(path, size))
            break;
        // Lines added while these were handled open the next aggregate.
        submit = 1;
    }
    KQLLOG(DLOG_TRACE, "readPreviousSeqLogs: Exit\n");
    return KQL_STATUS_SUCCESS;
}

extern "C" uint32_t CopyeventExcludingPreviousSequence(KQLogEventHeader **outRecord,
                                                       const KQLogEventHeader *record)
{
    if (outRecord == nullptr || record == nullptr)
        return KQL_STATUS_NULL_OR_INVALID;
    *outRecord = nullptr;
    uint32_t count = KQLRecTlvCount(record);
    if (count > KQL_MAX_TLV_COUNT) {
        KQLLOG(DLOG_ERROR, "CopyeventExcludingPreviousSequence: %u items, more than %d\n", count,
               KQL_MAX_TLV_COUNT);
        return KQL_STATUS_TOO_MANY_TLVS;
    }
    auto *copy = static_cast<KQLogEventHeader *>(SMAllocMem(KQL_EVENT_BUF_SIZE));
    if (copy == nullptr) {
        KQLLOG(DLOG_ERROR, "CopyeventExcludingPreviousSequence: failed to allocate\n");
        return KQL_STATUS_NO_MEMORY;
    }
    std::memset(copy, 0, KQL_EVENT_BUF_SIZE);
    std::memcpy(copy, record, KQL_HDR_LEN);
    KQLRecSetSize(copy, KQL_HDR_LEN);
    KQLRecSetTlvCount(copy, 0);

    KQLItemIter it;
    KQLItemIterInit(&it, record);
    uint32_t offset = 0;
    const auto *bytes = reinterpret_cast<const uint8_t *>(record);
    while (KQLItemIterNext(&it, &offset)) {
        const uint8_t *item = bytes + offset;
        uint16_t tag = KQLTlvTag(item);
        if (tag == TLV_TAG_KQL_PreviousSequenceOfLogs)
            continue;
        uint32_t status = KQLOGSUPTAddEventTLV(copy, KQL_EVENT_BUF_SIZE, tag, KQLTlvLength(item),
                                               KQLTlvValue(item));
        if (status != KQL_STATUS_SUCCESS)
            KQLLOG(DLOG_PROGRESS, "CopyeventExcludingPreviousSequence: item %u not copied, status %u\n",
                   tag, status);
    }
    *outRecord = copy;
    return KQL_STATUS_SUCCESS;
}

extern "C" uint32_t IKQLSetPreviousSequenceTLVInLastSequence(const char *text, uint32_t length)
{
    KQLLOG(DLOG_TRACE, "IKQLSetPreviousSequenceTLVInLastSequence: Enter\n");
    if (text == nullptr || length == 0)
        return KQL_STATUS_NULL_OR_INVALID;
    KQLStoreGuard guard(KQLStoreMutex());

    kql::ReadGuard reading;
    const uint32_t seq = openAggregate();
    const uint32_t start = IKQLGetStartSeqNum();
    const uint32_t end = IKQLGetEndSeqNum();
    // An empty log (both ends 0) holds no aggregate either.
    if (end == 0 || seq < start || seq > end) {
        reading.unlock();
        KQLLOG(DLOG_PROGRESS,
               "IKQLSetPreviousSequenceTLVInLastSequence: aggregate %u outside the log [%u, %u]\n", seq,
               start, end);
        return KQL_STATUS_AGGREGATE_OUT_OF_RANGE;
    }
    Block stored(static_cast<uint8_t *>(SMAllocMem(KQL_EVENT_BUF_SIZE)));
    auto *storedRecord = reinterpret_cast<KQLogEventHeader *>(stored.get());
    uint32_t status = stored ? getKQLEntry(seq, storedRecord, KQL_EVENT_BUF_SIZE) : KQL_STATUS_NO_MEMORY;
    reading.unlock();
    if (status != KQL_STATUS_SUCCESS) {
        KQLLOG(DLOG_ERROR, "IKQLSetPreviousSequenceTLVInLastSequence: cannot read event %u (status %u)\n",
               seq, status);
        return KQL_STATUS_FAILURE;
    }

    KQLogEventHeader *copied = nullptr;
    status = CopyeventExcludingPreviousSequence(&copied, storedRecord);
    Block replacement(reinterpret_cast<uint8_t *>(copied));
    if (status != KQL_STATUS_SUCCESS) {
        KQLLOG(DLOG_ERROR, "IKQLSetPreviousSequenceTLVInLastSequence: cannot copy event %u (status %u)\n",
               seq, status);
        return KQL_STATUS_FAILURE;
    }
    status = length > 0xFFFF ? KQL_STATUS_BUF_TOO_SMALL
                             : KQLOGSUPTAddEventTLV(copied, KQL_EVENT_BUF_SIZE,
                                                    TLV_TAG_KQL_PreviousSequenceOfLogs,
                                                    static_cast<uint16_t>(length), text);
    if (status != KQL_STATUS_SUCCESS) {
        KQLLOG(DLOG_ERROR, "IKQLSetPreviousSequenceTLVInLastSequence: %u bytes do not fit event %u (status %u)\n",
               length, seq, status);
        return status;
    }

    kql::WriteGuard writing;
    uint32_t replaced = setKQLEntry(seq, copied);
    if (replaced != KQL_STATUS_SUCCESS)
        KQLLOG(DLOG_ERROR, "IKQLSetPreviousSequenceTLVInLastSequence: setKQLEntry(%u) returned %u\n", seq,
               replaced);
    status = ReWriteEventLogFile();
    writing.unlock();
    if (status != KQL_STATUS_SUCCESS) {
        KQLLOG(DLOG_ERROR, "IKQLSetPreviousSequenceTLVInLastSequence: ReWriteEventLogFile returned %u\n",
               status);
        return status;
    }

    if (send_dbus_signal(copied, 0, 0, 0, KQL_SIGNAL_PREVIOUS_SEQUENCE) != 0)
        KQLLOG(DLOG_ERROR, "IKQLSetPreviousSequenceTLVInLastSequence: send_dbus_signal failed\n");
    KQLLOG(DLOG_PROGRESS, "IKQLSetPreviousSequenceTLVInLastSequence: %u bytes attached to event %u\n",
           length, seq);
    return KQL_STATUS_SUCCESS;
}

extern "C" uint32_t isLoggingAggregationEnabled(void)
{
    char value[20] = {};
    uint32_t length = sizeof value;
    uint32_t status = CfgGetAttribute(KQL_AGGREGATION_KEY, value, &length, 20);
    bool on = (status & 0xFFFF) == 0 && std::strcmp(value, "1") == 0;
    KQLLOG(DLOG_TRACE, "isLoggingAggregationEnabled: %s (status %u)\n", on ? "on" : "off", status);
    return on ? KQL_STATUS_SUCCESS : KQL_STATUS_ENRICH_FAILED;
}

extern "C" int32_t GetCfgAttributeFromLoggingTimerCfg(void)
{
    int32_t minutes = 0;
    uint32_t status = CfgGetAttributeInt(KQL_AGGREGATION_TIMEOUT_KEY, &minutes);
    if (status != CFG_STATUS_SUCCESS) {
        KQLLOG(DLOG_PROGRESS, "GetCfgAttributeFromLoggingTimerCfg: cannot read %s (status %u)\n",
               KQL_AGGREGATION_TIMEOUT_KEY, status);
        minutes = static_cast<int32_t>(KQL_STATUS_ENRICH_FAILED);
    }
    KQLLOG(DLOG_TRACE, "GetCfgAttributeFromLoggingTimerCfg: %d minutes\n", minutes);
    return minutes;
}
