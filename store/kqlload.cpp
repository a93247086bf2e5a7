// Loading the log at start: the store files are read whole, repaired where
// damaged, their sequence numbers put in order, comments merged into their
// events, and every event added to the entry tree.
#include "store/kqlload.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "archive/kqlarchive.h"
#include "dbus/kqlentrytree.h"
#include "engine/ikqlglobals.h"
#include "engine/ikqlthreads.h"
#include "engine/kqlalert.h"
#include "engine/kqlduplicate.h"
#include "engine/kqleventseq.h"
#include "engine/kqlpipeline.h"
#include "platform/cfgstore.h"
#include "platform/dlog.h"
#include "platform/kqlhold.hpp"
#include "platform/kqlsafefile.h"
#include "platform/sm.h"
#include "platform/smfault.h"
#include "records/kqlitems.hpp"
#include "records/kqlstatus.h"
#include "store/kqlappend.h"
#include "store/kqlcounter.h"
#include "store/kqlfiles.h"
#include "store/kqlstorelock.hpp"

namespace {

using kql::Block;

// The newest comment item of each event of the loaded range, pointing into
// the loaded comments.log, which the cache holds. A direct index by
// seqNumber - start serves the usual contiguous range; a range with large
// gaps (a damaged file) falls back to a map so that it cannot demand a huge
// allocation.
class CommentCache {
public:
    bool init(uint32_t start, uint32_t end, uint32_t records)
    {
        start_ = start;
        end_ = end;
        uint64_t span = static_cast<uint64_t>(end) - start + 1;
        // The direct index also has to fit the address space (32-bit targets).
        direct_ = span <= 2 * static_cast<uint64_t>(records) + 16 &&
                  span <= SIZE_MAX / sizeof(const uint8_t *);
        if (direct_) {
            span_ = static_cast<size_t>(span);
            slots_ = std::unique_ptr<const uint8_t *[]>(new (std::nothrow) const uint8_t *[span_]());
            return slots_ != nullptr;
        }
        return true;
    }
    bool holds(uint32_t seq) const { return seq >= start_ && seq <= end_; }

    // The comment items point into file, which the cache keeps.
    void hold(Block file) { file_ = std::move(file); }

    // Whether comments.log already holds what its rewrite would write: one
    // comment per event in ascending order, none outside first .. last.
    bool written(uint32_t first, uint32_t last) const
    {
        return inOrder_ && (count_ == 0 || (lowest_ >= first && highest_ <= last));
    }
    void noteUnwritten() { inOrder_ = false; }

    void put(uint32_t seq, const uint8_t *item)
    {
        if (count_ != 0 && seq <= highest_)
            inOrder_ = false;
        lowest_ = count_ == 0 ? seq : lowest_;
        highest_ = seq;
        count_++;
        const uint8_t *&slot = slotFor(seq);
        if (slot != nullptr)
            KQLLOG(DLOG_TRACE, "DeSerializeKQLog: commentCache[%d] is not NULL!! Free\n",
                   static_cast<int>(seq - start_));
        slot = item;
    }

    const uint8_t *find(uint32_t seq) const
    {
        if (!holds(seq))
            return nullptr;
        if (direct_)
            return slots_[seq - start_];
        auto it = sparse_.find(seq);
        return it != sparse_.end() ? it->second : nullptr;
    }

    // Visits every held comment in sequence order.
    template <typename Visit>
    bool forEach(Visit visit) const
    {
        if (direct_) {
            for (size_t i = 0; i < span_; i++)
                if (slots_[i] != nullptr && !visit(static_cast<uint32_t>(start_ + i), slots_[i]))
                    return false;
            return true;
        }
        for (const auto &[seq, item] : sparse_)
            if (!visit(seq, item))
                return false;
        return true;
    }

private:
    const uint8_t *&slotFor(uint32_t seq) { return direct_ ? slots_[seq - start_] : sparse_[seq]; }

    uint32_t start_ = 0;
    uint32_t end_ = 0;
    bool direct_ = true;
    bool inOrder_ = true;
    uint32_t count_ = 0;
    uint32_t lowest_ = 0;
    uint32_t highest_ = 0;
    Block file_;
    std::unique_ptr<const uint8_t *[]> slots_;
    size_t span_ = 0;
    std::map<uint32_t, const uint8_t *> sparse_;
};

uint32_t countRecords(const uint8_t *events, uint32_t size)
{
    uint32_t count = 0;
    for (uint32_t offset = 0; offset + KQL_HDR_LEN <= size && KQLRecSize(events + offset) >= KQL_HDR_LEN;
         offset += KQLRecSize(events + offset))
        count++;
    return count;
}

// Reads the handed-over counter of eventseqnum.log into value.
bool readEventSequenceFile(const char *path, uint32_t &value)
{
    uint8_t word[4];
    FILE *file = std::fopen(path, "rb");
    bool ok = file != nullptr && std::fread(word, 1, sizeof word, file) == sizeof word;
    if (file != nullptr)
        std::fclose(file);
    if (ok)
        value = kql_get_u32(word);
    return ok;
}

bool readEventSequenceAttribute(uint32_t &value)
{
    int32_t attribute = 0;
    if (CfgGetAttributeInt(KQL_EVENT_SEQUENCE_NUMBER_KEY, &attribute) != 0) {
        KQLLOG(DLOG_PROGRESS, "DeSerializeKQLog: Failed to get KQL_EVENT_SEQUENCE_NUMBER_KEY \n");
        return false;
    }
    value = static_cast<uint32_t>(attribute);
    return true;
}

// The event sequence counter never goes backwards: it becomes the highest
// of the attribute, the hand-over file eventseqnum.log and one above the
// highest EventSeqNumber the log holds (logNext, 0 for none), leaving out a
// place whose value lies far above every other one (KQLChooseEventSeqNumber).
// The attribute is set to it, so that the next start finds it even when the
// file and the log are gone. The hand-over file is consumed once the
// attribute holds its value; a torn one is dropped.
void restoreEventSequenceNumber(uint32_t logNext)
{
    uint32_t attribute = 0;
    bool haveAttribute = readEventSequenceAttribute(attribute);

    char path[KQL_PATH_MAX];
    struct stat st {};
    bool handOver = KQLStoreFilePath(KQL_EVENTSEQNUM_FILE, path) == 0 && ::stat(path, &st) == 0;
    uint32_t handed = 0;
    bool haveHanded = handOver && readEventSequenceFile(path, handed);
    if (haveHanded)
        KQLLOG(DLOG_PROGRESS, " EventSequencenum = %d\n", static_cast<int>(handed));
    else if (handOver)
        KQLLOG(DLOG_PROGRESS, "Failed to read EventSequencenum file\n");

    KQLCounterSource sources[] = {
        {"event.log", logNext, logNext != 0, 1, 0},
        {"the attribute " KQL_EVENT_SEQUENCE_NUMBER_KEY, attribute, haveAttribute, 0, 0},
        {KQL_EVENTSEQNUM_FILE, handed, haveHanded, 0, 0},
    };
    const uint32_t counter = KQLChooseEventSeqNumber(sources, 3);
    for (const KQLCounterSource &source : sources)
        if (source.refused)
            KQLLOG(DLOG_ERROR,
                   "DeSerializeKQLog: %s holds the counter %u, more than %u above the other places "
                   "that hold it: taken as damaged; the counter goes on at %u\n",
                   source.name, source.value, KQL_COUNTER_MAX_LEAD, counter);
    if (logNext == counter && logNext > 1 && (!haveAttribute || attribute < logNext))
        KQLLOG(DLOG_PROGRESS, "DeSerializeKQLog: the log holds EventSeqNumber %u; counter raised\n",
               logNext - 1);
    KQLRestoreEventSeqNumber(counter);

    bool saved = true;
    if (handOver || (haveAttribute ? attribute != counter : counter > 1)) {
        uint32_t status = CfgSetAttributeInt(KQL_EVENT_SEQUENCE_NUMBER_KEY,
                                             static_cast<int32_t>(counter), 0, 0);
        saved = status == 0;
        if (!saved)
            KQLLOG(DLOG_PROGRESS, "DeSerializeKQLog: CfgSetAttribute failed ret:%d for %s\n",
                   static_cast<int>(status), KQL_EVENT_SEQUENCE_NUMBER_KEY);
    }
    // Without the attribute's copy the file is kept for the next start.
    if (handOver && saved && ::unlink(path) != 0)
        KQLLOG(DLOG_PROGRESS, "DeSerializeKQLog: Failed to remove %s file!! \n", path);
}

// Reads comments.log into the cache; 0 when there is nothing to load.
uint32_t loadComments(CommentCache &cache, bool &loaded)
{
    char path[KQL_PATH_MAX];
    uint32_t size = 0;
    if (KQLStoreFilePath(KQL_COMMENT_LOG_FILE, path) != 0 ||
        GetFileSize(path, &size) != KQL_STATUS_SUCCESS) {
        KQLLOG(DLOG_PROGRESS,
               "DeSerializeKQLog: Error!! Could not get the filesize for Comments Log file!! \n");
        return KQL_STATUS_FAILURE;
    }
    if (size == 0)
        return KQL_STATUS_SUCCESS;
    uint8_t *raw = nullptr;
    uint32_t status = LoadFileToMemory(path, size, &raw, 0);
    if (status != KQL_STATUS_SUCCESS) {
        KQLLOG(DLOG_PROGRESS, "DeSerializeKQLog: Error!! Comments Log file is not cached!! \n");
        return status;
    }
    const uint32_t stored = size;
    status = CheckCommentsForCorruption(&raw, &size);
    Block comments(raw);
    if (size != stored)
        cache.noteUnwritten();  // repaired
    if (status != KQL_STATUS_SUCCESS) {
        KQLLOG(DLOG_PROGRESS,
               "DeSerializeKQLog: Error!! Comments Log file is corrupted and could be recovered!! \n");
        return status;
    }
    loaded = true;
    // The repaired file holds whole comment records only.
    for (uint32_t offset = 0; offset + KQL_COMMENT_FILE_HDR_LEN <= size;) {
        const uint8_t *record = comments.get() + offset;
        uint32_t seq = kql_get_u32(record);
        uint32_t itemSize = KQL_TLV_HDR_LEN + kql_get_u16(record + 6);
        if (itemSize > size - offset - 4) {
            cache.noteUnwritten();
            break;
        }
        if (cache.holds(seq))
            cache.put(seq, record + 4);
        else
            cache.noteUnwritten();
        offset += 4 + itemSize;
        if (offset < size && size - offset < KQL_COMMENT_FILE_HDR_LEN)
            cache.noteUnwritten();  // a stray tail
    }
    cache.hold(std::move(comments));
    return KQL_STATUS_SUCCESS;
}

Block mergeComment(const uint8_t *record, const uint8_t *comment, uint32_t &status)
{
    uint32_t size = KQLRecSize(record);
    uint32_t tlvCount = KQLRecTlvCount(record);
    uint32_t cut = KQL_HDR_LEN;
    bool replaced = false;
    KQLItemIter it;
    KQLItemIterInit(&it, record);
    uint32_t offset = 0;
    while (KQLItemIterNext(&it, &offset)) {
        if (KQLTlvTag(record + offset) == TLV_TAG_KQL_Comment) {
            KQLLOG(DLOG_PROGRESS, "DeSerializeKQLog: Comment tag already exists for this event seq= %d\n",
                   static_cast<int>(KQLRecSeqNumber(record)));
            cut = offset;
            replaced = true;
            break;
        }
        cut = it.offset;
    }
    uint32_t commentSize = KQL_TLV_HDR_LEN + KQLTlvLength(comment);
    uint32_t newSize = cut + commentSize;
    status = KQL_STATUS_SUCCESS;
    if (newSize > KQL_MAX_RECORD_SIZE) {
        KQLLOG(DLOG_PROGRESS, "DeSerializeKQLog: seq %u too large with its comment; comment left out",
               KQLRecSeqNumber(record));
        return nullptr;
    }
    Block merged(static_cast<uint8_t *>(SMAllocMem(newSize)));
    if (!merged) {
        KQLLOG(DLOG_PROGRESS, "DeSerializeKQLog: Unable to Allocate memory for pNewLEH!!!\n");
        status = KQL_STATUS_NO_MEMORY;
        return nullptr;
    }
    std::memcpy(merged.get(), record, cut);
    std::memcpy(merged.get() + cut, comment, commentSize);
    KQLRecSetSize(merged.get(), static_cast<uint16_t>(newSize));
    KQLRecSetTlvCount(merged.get(), replaced ? tlvCount : tlvCount + 1);
    (void)size;
    return merged;
}

uint32_t addEvents(const uint8_t *events, uint32_t size, const CommentCache *comments,
                   uint8_t &rewrite)
{
    uint32_t count = 0;
    for (uint32_t offset = 0; offset < size;) {
        const uint8_t *stored = events + offset;
        uint32_t recordSize = KQLRecSize(stored);
        Block copy(static_cast<uint8_t *>(SMAllocMem(recordSize)));
        if (!copy) {
            KQLLOG(DLOG_PROGRESS,
                   "DeSerializeKQLog: Error in allocating memory for the KQLogEventHeader : %d Bytes \n",
                   static_cast<int>(recordSize));
            return KQL_STATUS_NO_MEMORY;
        }
        std::memcpy(copy.get(), stored, recordSize);
        const uint32_t seq = KQLRecSeqNumber(stored);
        offset += recordSize;
        const uint8_t *comment = comments != nullptr ? comments->find(seq) : nullptr;
        if (comment != nullptr) {
            if (!KQLRecordTakesComment(stored)) {
                // Damage in one record: it alone is left out of the load.
                KQLLOG(DLOG_ERROR,
                       "DeSerializeKQLog: INVALID TLV COUNT!!! TlvCount = %d; seq %u dropped\n",
                       static_cast<int>(KQLRecTlvCount(stored)), seq);
                continue;
            }
            uint32_t status = KQL_STATUS_SUCCESS;
            Block merged = mergeComment(stored, comment, status);
            if (status != KQL_STATUS_SUCCESS)
                return status;
            if (merged)
                copy = std::move(merged);
        }
        KQLLOG(DLOG_TRACE, "DeSerializeKQLog: Adding event to the cache. event count = %d \n",
               static_cast<int>(++count));
        uint32_t added = IKQLAddEvent(reinterpret_cast<KQLogEventHeader *>(copy.get()), &rewrite);
        if (added != KQL_STATUS_SUCCESS)
            KQLLOG(DLOG_ERROR, "DeSerializeKQLog: IKQLAddEvent refused seq %u, status %u\n", seq,
                   added);
    }
    return KQL_STATUS_SUCCESS;
}

// Writes comments.log anew with one comment per still-held event, in order.
uint32_t rewriteComments(const CommentCache &comments)
{
    char work[KQL_PATH_MAX];
    char store[KQL_PATH_MAX];
    if (KQLRuntimeFilePath(KQL_COMMENT_LOG_FILE, work) != 0 ||
        KQLStoreFilePath(KQL_COMMENT_LOG_FILE, store) != 0)
        return KQL_STATUS_FAILURE;
    KQLLOG(DLOG_PROGRESS, "Rewrite the comment file for updated comments!! \n");
    char target[KQL_PATH_MAX];
    std::snprintf(target, sizeof target, "%s", work);
    FILE *file = KQLCreateWorkStream(target, work, sizeof work);
    if (file == nullptr) {
        KQLLOG(DLOG_PROGRESS, "DeSerializeKQLog: Error!! Could not open the comment log file!! \n");
        return KQL_STATUS_FAILURE;
    }
    uint32_t start = IKQLGetStartSeqNum();
    uint32_t end = IKQLGetEndSeqNum();
    bool ok = comments.forEach([&](uint32_t seq, const uint8_t *item) {
        if (seq < start || seq > end)
            return true;
        uint8_t word[4];
        kql_put_u32(word, seq);
        size_t itemSize = KQL_TLV_HDR_LEN + KQLTlvLength(item);
        return std::fwrite(word, 1, 4, file) == 4 && std::fwrite(item, 1, itemSize, file) == itemSize;
    });
    ok = (std::fclose(file) == 0) && ok;
    if (!ok) {
        KQLLOG(DLOG_PROGRESS, "DeSerializeKQLog: Error!! Could not write in the event log file!\n");
        ::unlink(work);
        return KQL_STATUS_FAILURE;
    }
    int32_t copied = SMFileCopyAndSync(work, store, 1);
    if (copied != 0) {
        KQLLOG(DLOG_PROGRESS, "DeSerializeKQLog: SMFileCopy() failed, return code = %d\n", copied);
        ::unlink(work);
        return static_cast<uint32_t>(copied);
    }
    ::unlink(work);
    return KQL_STATUS_SUCCESS;
}

// A kill or a power cut between placing an archive and rewriting event.log
// leaves the archived events in both. They are the records numbered up to the
// newest archive's last event, recognised by the last of them: its sequence
// number and time stamp match the archived event of that number (numbers
// alone could belong to other events after a lost event.log), compared as
// seconds so that a change of time zone since the archive does not matter.
// They are cut from the loaded records, and event.log is rewritten without
// them. A store left with nothing goes on numbering after the archived events.
bool dropArchivedEvents(uint8_t *events, uint32_t &size)
{
    uint32_t last = 0;
    const uint32_t cut = KQLArchivedPrefix(events, size, &last);
    if (cut == 0)
        return false;
    KQLLOG(DLOG_PROGRESS,
           "DeSerializeKQLog: the events up to seq %u are in the newest archive already; not held again",
           last);
    std::memmove(events, events + cut, size - cut);
    size -= cut;
    if (size == 0) {
        IKQLSetStartSeqNum(last + 1);
        IKQLSetEndSeqNum(last);
        setStartSequenceNumber(last + 1);
        setEndSequenceNumber(last);
    }
    SMFaultPoint("load-archived-dropped");
    return true;
}

}  // namespace

extern "C" uint32_t KQLArchivedPrefix(const uint8_t *events, uint32_t size, uint32_t *lastArchived)
{
    uint32_t last = 0;
    int64_t archivedTime = 0;
    int timeKnown = 0;
    if (events == nullptr || KQLArchiveNewestEvent(&last, &archivedTime, &timeKnown) != KQL_STATUS_SUCCESS)
        return 0;
    if (lastArchived != nullptr)
        *lastArchived = last;
    // The last record numbered within the archived events. event.log on
    // storage may end before the archive's last event (appends not yet
    // forced to storage when the archive was placed): that record is then
    // compared with the archived event of its own number.
    uint32_t cut = 0;
    uint32_t seq = 0;
    int64_t time = 0;
    for (uint32_t offset = 0; size - offset >= KQL_HDR_LEN;) {
        const uint8_t *record = events + offset;
        uint32_t recordSize = KQLRecSize(record);
        if (recordSize < KQL_HDR_LEN || recordSize > size - offset || KQLRecSeqNumber(record) > last)
            break;
        offset += recordSize;
        cut = offset;
        seq = KQLRecSeqNumber(record);
        time = KQLRecTimestamp(record);
    }
    if (cut == 0 ||
        (seq != last && KQLArchivedEventTime(seq, &archivedTime, &timeKnown) != KQL_STATUS_SUCCESS))
        return 0;
    return (timeKnown ? time == archivedTime : KQLLocalTimeText(time).empty()) ? cut : 0;
}

extern "C" uint8_t *KQLMergeComment(const uint8_t *record, const uint8_t *commentItem, uint32_t *status)
{
    uint32_t result = KQL_STATUS_SUCCESS;
    Block merged = record != nullptr && commentItem != nullptr ? mergeComment(record, commentItem, result)
                                                               : nullptr;
    if (status != nullptr)
        *status = result;
    return merged.release();
}

namespace {

void logElapsed(const timeval &begin)
{
    timeval now {};
    gettimeofday(&now, nullptr);
    KQLLOG(DLOG_PROGRESS, "DeSerializeKQLog: Time taken = %u.%u \n",
           static_cast<unsigned>(now.tv_sec - begin.tv_sec),
           static_cast<unsigned>(now.tv_usec - begin.tv_usec));
}

}  // namespace

extern "C" uint32_t DeSerializeKQLog(void)
{
    KQLStoreGuard guard(KQLStoreMutex());
    timeval begin {};
    gettimeofday(&begin, nullptr);

    uint32_t status = CheckEventLogFile();
    if (status == KQL_STATUS_EVENTLOG_CREATED) {
        KQLLOG(DLOG_PROGRESS, "DeSerializeKQLog: Event log file created!! \n");
        restoreEventSequenceNumber(0);
        return KQL_STATUS_SUCCESS;
    }
    bool withComments = status == KQL_STATUS_SUCCESS;
    if (status != KQL_STATUS_SUCCESS && status != KQL_STATUS_COMMENTS_CREATED) {
        KQLLOG(DLOG_PROGRESS, "DeSerializeKQLog: Error!! Event Log file does not exist!! \n");
        return KQL_STATUS_FAILURE;
    }

    char eventLog[KQL_PATH_MAX];
    uint32_t fileSize = 0;
    if (KQLStoreFilePath(KQL_EVENT_LOG_FILE, eventLog) != 0 ||
        GetFileSize(eventLog, &fileSize) != KQL_STATUS_SUCCESS) {
        KQLLOG(DLOG_PROGRESS, "DeSerializeKQLog: Error!! Could not get the filesize for Event Log file!! \n");
        return KQL_STATUS_FAILURE;
    }
    if (fileSize < KQL_VERSION_WORD_LEN + 1) {
        KQLLOG(DLOG_PROGRESS, "DeSerializeKQLog: No events in the Event log file!! \n");
        restoreEventSequenceNumber(0);
        return KQL_STATUS_SUCCESS;
    }
    uint32_t eventFileSize = fileSize - KQL_VERSION_WORD_LEN;
    uint8_t *raw = nullptr;
    status = LoadFileToMemory(eventLog, eventFileSize, &raw, KQL_VERSION_WORD_LEN);
    if (status != KQL_STATUS_SUCCESS) {
        KQLLOG(DLOG_PROGRESS, "DeSerializeKQLog: Error!! Event Log file is not cached!! \n");
        return status;
    }
    status = CheckEventsForCorruption(&raw, &eventFileSize);
    Block events(raw);
    if (status != KQL_STATUS_SUCCESS) {
        KQLLOG(DLOG_PROGRESS,
               "DeSerializeKQLog: Error!! Event Log file is corrupted and could be recovered!! \n");
        return status;
    }

    uint32_t start = 0;
    uint32_t end = 0;
    ReadStartEndSeqNum(events.get(), eventFileSize, &start, &end);
    KQLLOG(DLOG_PROGRESS, "DeSerializeKQLog: Start Sequence number: %u\t End seq number: %u!! \n",
           start, end);
    uint32_t highest = KQLHighestEventSeqNumber(events.get(), eventFileSize);
    const bool archivedDropped = dropArchivedEvents(events.get(), eventFileSize);
    restoreEventSequenceNumber(highest != 0 && highest != UINT32_MAX ? highest + 1 : highest);

    CommentCache comments;
    bool commentsLoaded = false;
    if (withComments) {
        if (!comments.init(start, end, countRecords(events.get(), eventFileSize))) {
            KQLLOG(DLOG_PROGRESS, "DeSerializeKQLog: failed to allocate commentCache\n");
            return KQL_STATUS_NO_MEMORY;
        }
        status = loadComments(comments, commentsLoaded);
        if (status != KQL_STATUS_SUCCESS)
            return status;
    }

    uint32_t version = 0;
    if (GetKQLogVersion(&version) != KQL_STATUS_SUCCESS) {
        KQLLOG(DLOG_PROGRESS,
               "DeSerializeKQLog: Error!! Could not read the version number from the event log file!! \n");
        return KQL_STATUS_FAILURE;
    }
    KQLLOG(DLOG_PROGRESS, "DeSerializeKQLog: KQ Log version Number: %u\n", version);

    uint8_t rewrite = archivedDropped ? 1 : 0;
    // A few lines per event: written in blocks while the events are added.
    dlog_batch_begin();
    status = addEvents(events.get(), eventFileSize, commentsLoaded ? &comments : nullptr, rewrite);
    dlog_batch_end();
    if (status != KQL_STATUS_SUCCESS)
        return status;
    events.reset();

    // A comments.log that is already in its clean form is left as it is:
    // its rewrite would write the same bytes (and sync them) at every start.
    if (commentsLoaded && !comments.written(IKQLGetStartSeqNum(), IKQLGetEndSeqNum())) {
        status = rewriteComments(comments);
        if (status != KQL_STATUS_SUCCESS)
            return status;
    }
    if (rewrite == 1) {
        status = ReWriteEventLogFile();
        if (status != KQL_STATUS_SUCCESS) {
            KQLLOG(DLOG_PROGRESS, "DeSerializeKQLog: Error!! ReWriteEventLogFile Failed  \n");
            return status;
        }
    }
    if (CheckKQLDuplicateEventCounterFile() == 1)
        LogDuplicateEvent();
    logElapsed(begin);
    return KQL_STATUS_SUCCESS;
}

extern "C" uint32_t IKQLLoad(void)
{
    CachePefGlobalControl();
    if (BuildMsgIDEventFiltersCache() != KQL_STATUS_SUCCESS)
        return KQL_STATUS_FAILURE;
    uint32_t status = DeSerializeKQLog();
    if (status != KQL_STATUS_SUCCESS)
        KQLLOG(DLOG_ERROR, "IKQLLoad: DeSerializeKQLog() returned %d\n", static_cast<int>(status));
    return status;
}

namespace {

// A refusal that holds only for now (a full queue, an archive, the service
// not ready yet): the command is kept for a later replay. Other refusals
// are final for that command.
bool refusedForNow(uint32_t status)
{
    return status != KQL_STATUS_SUCCESS && status != KQL_STATUS_NULL_OR_INVALID &&
           status != KQL_STATUS_SEQ_NOT_FOUND;
}

// Queues the spool's commands in order and returns the offset of the first
// one the queue refused for now (size when every command was handled).
// *end is set to the end of the last whole command.
uint32_t replayCommands(const uint8_t *spool, uint32_t size, uint32_t *end)
{
    uint32_t offset = 0;
    uint32_t refused = size;
    while (size - offset >= 4) {
        uint32_t length = kql_get_u32(spool + offset);
        if (length > size - offset - 4)
            break;
        if (refused == size && refusedForNow(HandleInsertEvent(spool + offset + 4, length)))
            refused = offset;
        offset += 4 + length;
    }
    *end = offset;
    return refused < offset ? refused : offset;
}

}  // namespace

extern "C" uint32_t DeSerializeDMDownKQLog(void)
{
    char path[KQL_PATH_MAX];
    if (KQLRuntimeFilePath(KQL_SPOOL_FILE, path) != 0)
        return KQL_STATUS_FAILURE;
    uint32_t size = 0;
    uint32_t status = GetFileSize(path, &size);
    if (status != KQL_STATUS_SUCCESS) {
        KQLLOG(DLOG_PROGRESS,
               "DeSerializeDMDownKQLog: Error!! Could not get the filesize for DMDownLog File !! \n");
    } else if (size == 0) {
        KQLLOG(DLOG_PROGRESS, "DeSerializeDMDownKQLog: No events in the DMDownLog File !! \n");
    } else if (::access(path, R_OK) != 0) {
        KQLLOG(DLOG_PROGRESS, "DeSerializeDMDownKQLog: Error!! Could not open the %s file!! \n", path);
        status = KQL_STATUS_FAILURE;
    } else {
        uint8_t *raw = nullptr;
        status = LoadFileToMemory(path, size, &raw, 0);
        kql::Block spool(raw);
        if (status != KQL_STATUS_SUCCESS) {
            KQLLOG(DLOG_PROGRESS, "DeSerializeDMDownKQLog: Error!! Event Log file is not cached!! \n");
        } else {
            uint32_t end = 0;
            uint32_t refused = replayCommands(spool.get(), size, &end);
            if (refused < end) {
                // The commands not queued stay in the spool, in their order,
                // for the next replay; the file is replaced whole.
                if (KQLReplaceWhole(path, spool.get() + refused, end - refused) != KQL_STATUS_SUCCESS) {
                    // Keeping the whole file may queue some commands twice
                    // later, which is better than losing the others.
                    KQLLOG(DLOG_ERROR, "DeSerializeDMDownKQLog: %s not rewritten, kept whole\n", path);
                    return KQL_STATUS_QUEUE_FULL;
                }
                KQLLOG(DLOG_PROGRESS, "DeSerializeDMDownKQLog: queue refused; %u bytes kept in %s\n",
                       end - refused, path);
                return KQL_STATUS_QUEUE_FULL;
            }
        }
    }
    if (::unlink(path) == 0)
        KQLLOG(DLOG_PROGRESS, "DeSerializeDMDownKQLog: removed %s \n", path);
    return status;
}

extern "C" uint32_t KQLAppendToSpool(const uint8_t *blocks, uint32_t size)
{
    char path[KQL_PATH_MAX];
    if (blocks == nullptr || KQLRuntimeFilePath(KQL_SPOOL_FILE, path) != 0)
        return KQL_STATUS_FAILURE;
    // Appended whole behind what another component may have spooled, and on
    // storage before the worker ends.
    kql::Fd fd(KQLOpenFdForWrite(path, "a"));
    struct stat st {};
    if (fd && ::fstat(fd.get(), &st) != 0)
        fd.reset();
    size_t done = 0;
    while (fd && done < size) {
        ssize_t n = ::write(fd.get(), blocks + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    const bool ok = fd && done == size && ::fdatasync(fd.get()) == 0 && fd.close();
    // A block cut short would leave every later one unreadable: the file goes
    // back to what it held.
    if (!ok && done != 0 && fd && ::ftruncate(fd.get(), st.st_size) != 0)
        KQLLOG(DLOG_ERROR, "KQLAppendToSpool: %s could not be cut back, errno %d\n", path, errno);
    if (!ok)
        KQLLOG(DLOG_ERROR, "KQLAppendToSpool: %s: %u of %u bytes written, errno %d\n", path,
               static_cast<unsigned>(done), size, errno);
    return ok ? KQL_STATUS_SUCCESS : KQL_STATUS_FAILURE;
}

extern "C" uint32_t KQLHandOverEventSeqNumber(uint32_t next)
{
    char path[KQL_PATH_MAX];
    if (KQLStoreFilePath(KQL_EVENTSEQNUM_FILE, path) != 0)
        return KQL_STATUS_FAILURE;
    // Replaced whole through a work file: never a link followed, never a
    // half-written counter.
    uint8_t word[4];
    kql_put_u32(word, next);
    if (KQLReplaceWhole(path, word, sizeof word) != KQL_STATUS_SUCCESS) {
        KQLLOG(DLOG_PROGRESS, "updateEventSequenceNumber: Error!! Could not write in the eventseqnum file!\n");
        return KQL_STATUS_FAILURE;
    }
    return KQL_STATUS_SUCCESS;
}

extern "C" uint32_t updateEventSequenceNumber(void)
{
    return KQLHandOverEventSeqNumber(KQLPeekEventSeqNumber());
}
