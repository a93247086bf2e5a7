// The write side of the store: numbering and appending events, merging
// comments into their events, rewriting the files from the entry tree, and
// clearing the log.
#include "store/kqlappend.h"

#include <dirent.h>
#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "archive/kqlarchive.h"
#include "dbus/kqlentryinterface.hpp"
#include "dbus/kqlentrytree.h"
#include "dbus/kqlserviceloop.h"
#include "engine/ikqlglobals.h"
#include "engine/kqlaggregation.h"
#include "engine/kqlduplicate.h"
#include "engine/kqleventseq.h"
#include "engine/kqlmsgid.h"
#include "engine/kqlownevents.h"
#include "platform/dlog.h"
#include "platform/kqlhold.hpp"
#include "platform/kqlsafefile.h"
#include "platform/kqltrim.h"
#include "platform/sm.h"
#include "platform/smfault.h"
#include "records/kqlitems.hpp"
#include "records/kqlogsupt.h"
#include "records/kqlstatus.h"
#include "store/kqlfiles.h"
#include "store/kqlload.h"
#include "store/kqlstorelock.hpp"

namespace {

// Lost events not yet reported, and the state of a report under way; all
// under the store lock.
uint32_t gLostEvents = 0;
// A report goes from None to Reporting when the notice is submitted, to Failed if noteLost is
// called meanwhile, and back to None once reportLostEvents has read the outcome.
enum class LostNotice { None, Reporting, Stored, Failed };
LostNotice gLostNotice = LostNotice::None;

// Both ends are inclusive: start 5 and end 9 give 5. When the start has moved past the last event,
// as with start 11 and end 10, the unsigned sum comes to 0.
uint32_t heldEventCount() { return IKQLGetEndSeqNum() + 1 - IKQLGetStartSeqNum(); }

// Makes room when the store is full: archive, else drop old events.
bool makeRoom()
{
    // The test is strict, so that one more event still fits: with a limit of 1000, a count of 999
    // passes and a count of 1000 makes room first.
    if (heldEventCount() < gMaxNumEventsCached)
        return true;
    KQLLOG(DLOG_PROGRESS, "AddKQLogEvent: evtCount(%d) >= gMaxNumEventsCached(%u)\n",
           static_cast<int>(heldEventCount()), gMaxNumEventsCached);
    if (ArchiveKQLog(1) == KQL_STATUS_SUCCESS)
        return true;
    KQLLOG(DLOG_PROGRESS, "AddKQLogEvent: ArchiveKQLog Failed. Cirulate events in Cache\n");
    // Reached only when archiving failed. A false result from here makes IKQLStoreEvent drop the
    // event.
    if (RearrangeCacheOnArchiveFailure() == KQL_STATUS_SUCCESS)
        return true;
    KQLLOG(DLOG_PROGRESS, "AddKQLogEvent: RearrangeCacheOnArchiveFailure Failed\n");
    return false;
}

// Archives from inside IKQLAddEvent when a record's index reaches the limit.
uint32_t archiveForIndex(uint8_t *archived)
{
    if (ArchiveKQLog(0) == KQL_STATUS_SUCCESS) {
        // Set only when archiving itself succeeded; the fallback below leaves the caller's flag as
        // it was.
        if (archived != nullptr)
            *archived = 1;
        return KQL_STATUS_SUCCESS;
    }
    KQLLOG(DLOG_PROGRESS, "IKQLAddEvent: ArchiveKQLog Failed. Cirulate events in Cache\n");
    uint32_t status = RearrangeCacheOnArchiveFailure();
    if (status != KQL_STATUS_SUCCESS)
        KQLLOG(DLOG_PROGRESS, "IKQLAddEvent: RearrangeCacheOnArchiveFailure failed %u\n", status);
    return status;
}

// Whether the rewrite of event.log can turn the entry back into a record
// of the service's record size; an entry it cannot would be left out.
bool rebuildsAsRecord(const KQLEntry_gen &entry)
{
    // A trial run: the rebuilt record is thrown away and only the status counts. If the buffer
    // cannot be had, the entry is taken as not fitting.
    kql::Block buffer = kql::allocMem(KQL_EVENT_BUF_SIZE);
    return buffer && BuildEventHeaderFromEntry(entry, reinterpret_cast<KQLogEventHeader *>(buffer.get()),
                                               KQL_EVENT_BUF_SIZE) == KQL_STATUS_SUCCESS;
}

// A record merged with its comment (at load) whose entry the rewrite could
// not rebuild loses the comment item here; the comment stays in
// comments.log, which keeps every comment that event.log does not hold.
void leaveOutCommentThatDoesNotFit(uint8_t *record)
{
    // Rebuilt from its entry, an item's value grows to at most three times
    // its length plus two (bytes that are not UTF-8 become U+FFFD, a text
    // gains its NUL): a record below that bound always fits, and the costly
    // trial rebuild is left to the few that might not.
    const uint32_t bound = 3 * KQLRecSize(record) + 2 * KQLRecTlvCount(record);
    // A record of 200 bytes with 4 items has a bound of 3 * 200 + 2 * 4 = 608; if the service's
    // record size is at least that, no trial is made.
    if (bound <= KQL_EVENT_BUF_SIZE)
        return;
    // Offset 0 means there is no comment item; the record header lies there, so no item can.
    uint32_t offset = KQLFindItem(record, TLV_TAG_KQL_Comment);
    if (offset == 0)
        return;
    KQLEntry_gen entry;
    // The record stays whole in two cases: no entry can be built from it, so there is nothing to
    // try, or the entry does rebuild with its comment.
    if (kqldbusmodel::KQLEntryInterface::BuildKQLEntryInterface(
            reinterpret_cast<KQLogEventHeader *>(record), entry) != 0 ||
        rebuildsAsRecord(entry))
        return;
    uint32_t size = KQLRecSize(record);
    uint32_t itemSize = KQL_TLV_HDR_LEN + KQLTlvLength(record + offset);
    // Closes the gap by moving the items behind the comment forward. With size 300, the comment at
    // 200 and 40 bytes long, the 60 bytes at 240 move to 200 and the size becomes 260. The ranges
    // can overlap, hence memmove. Size and item count must both follow, or a walk over the items
    // would run past the end.
    std::memmove(record + offset, record + offset + itemSize, size - offset - itemSize);
    KQLRecSetSize(record, static_cast<uint16_t>(size - itemSize));
    KQLRecSetTlvCount(record, KQLRecTlvCount(record) - 1);
    KQLLOG(DLOG_PROGRESS, "IKQLAddEvent: seq %u would not fit a record with its comment; "
                          "the comment stays in comments.log only\n",
           KQLRecSeqNumber(record));
}

// Works on a copy because the caller's record is const and the comment may have to be cut out. The
// copy is freed here whether or not the entry was added.
uint32_t addToTree(const KQLogEventHeader *record)
{
    uint32_t size = KQLRecSize(record);
    auto *copy = static_cast<uint8_t *>(SMAllocMem(size));
    if (copy == nullptr) {
        KQLLOG(DLOG_PROGRESS, "IKQLAddEvent: failed to copy the record\n");
        return KQL_STATUS_NO_MEMORY;
    }
    std::memcpy(copy, record, size);
    leaveOutCommentThatDoesNotFit(copy);
    uint32_t status = KQL_add_kql_entry(reinterpret_cast<KQLogEventHeader *>(copy));
    if (status != KQL_STATUS_SUCCESS)
        KQLLOG(DLOG_PROGRESS, "IKQLAddEvent: Add to datacache failed %d.\n", static_cast<int>(status));
    SMFreeMem(copy);
    return status;
}

// The newest comment of each held event in comments.log that the event's
// entry does not carry, in comments.log's own form. These are the comments
// a rewrite of event.log cannot hold, so comments.log keeps them.
bool commentsLeftOut(std::vector<uint8_t> &kept)
{
    // False means that comments.log could not be read; ReWriteCommentLogFile then fails without
    // touching the file, so no comment is lost to a read error.
    char path[KQL_PATH_MAX];
    uint32_t size = 0;
    if (KQLStoreFilePath(KQL_COMMENT_LOG_FILE, path) != 0 ||
        GetFileSize(path, &size) != KQL_STATUS_SUCCESS)
        return false;
    // An empty file is a success with nothing to keep.
    if (size == 0)
        return true;
    uint8_t *raw = nullptr;
    if (LoadFileToMemory(path, size, &raw, 0) != KQL_STATUS_SUCCESS)
        return false;
    kql::Block file(raw);
    std::map<uint32_t, uint32_t> newest;  // seq -> offset of its newest record
    // The length check below keeps offset from passing size, so the unsigned subtraction cannot
    // wrap. A tail shorter than a record header ends the loop.
    for (uint32_t offset = 0; size - offset >= KQL_COMMENT_FILE_HDR_LEN;) {
        // In the file, a record is the sequence number at 0, the tag at 4, the length at 6, and
        // then the value.
        uint32_t length = kql_get_u16(file.get() + offset + 6);
        if (kql_get_u16(file.get() + offset + 4) != TLV_TAG_KQL_Comment ||
            length > size - offset - KQL_COMMENT_FILE_HDR_LEN)
            break;  // damage: what follows is the load's to judge
        // Later records stand further back in the file, so overwriting keeps the newest: comments
        // for seq 7 at offsets 0 and 50 leave 50.
        newest[kql_get_u32(file.get() + offset)] = offset;
        offset += KQL_COMMENT_FILE_HDR_LEN + length;
    }
    const uint32_t start = IKQLGetStartSeqNum();
    const uint32_t end = IKQLGetEndSeqNum();
    for (const auto &[seq, offset] : newest) {
        // Comments of events outside the held range are dropped here, which is how comments.log
        // sheds those of removed events. A start of 0 means that no event is held.
        if (seq < start || seq > end || start == 0)
            continue;
        const uint8_t *fileRecord = file.get() + offset;
        uint32_t itemSize = KQL_TLV_HDR_LEN + kql_get_u16(fileRecord + 6);
        // Wraps the file's comment in a minimal event record with one item, so that it passes
        // through the same conversion as the stored entry did and the two texts can be compared.
        // The copy starts at byte 4 because the sequence number goes into the header instead.
        std::vector<uint8_t> record(KQL_HDR_LEN + itemSize, 0);
        KQLRecSetSeqNumber(record.data(), seq);
        KQLRecSetTlvCount(record.data(), 1);
        KQLRecSetSize(record.data(), static_cast<uint16_t>(record.size()));
        std::memcpy(record.data() + KQL_HDR_LEN, fileRecord + 4, itemSize);
        KQLEntry_gen comment;
        KQLEntry_gen stored;
        using kqldbusmodel::KQLEntryInterface;
        // If either entry cannot be had, the comparison is skipped and the comment is kept: in
        // doubt it stays in comments.log.
        bool held = KQLEntryInterface::BuildKQLEntryInterface(
                        reinterpret_cast<KQLogEventHeader *>(record.data()), comment) == 0 &&
                    KQLEntryInterface::GetKQLEntry(BuildKQLEntryPath(seq), stored) == 0;
        if (held) {
            auto mine = comment.additionalData().find("Comment");
            auto its = stored.additionalData().find("Comment");
            if (mine != comment.additionalData().end() && its != stored.additionalData().end() &&
                mine->second == its->second)
                continue;  // inside event.log after the rewrite
        }
        // Copies the record as it stands in the file, with its 4-byte sequence number in front.
        // The map is ordered, so the kept comments come out by rising sequence number.
        kept.insert(kept.end(), fileRecord, fileRecord + 4 + itemSize);
    }
    return true;
}

// The comment record in a buffer of the service's record size, so that the
// items the signal sender appends always fit.
std::unique_ptr<uint8_t[]> fullSizeCopy(const KQLogEventHeader *record)
{
    // Zero-filled, so the bytes behind the record are defined. A failed allocation gives a null
    // pointer, not an exception, and announceComment logs it as a signal that was not sent.
    std::unique_ptr<uint8_t[]> copy(new (std::nothrow) uint8_t[KQL_EVENT_BUF_SIZE]());
    if (copy)
        std::memcpy(copy.get(), record, std::min<uint32_t>(KQLRecSize(record), KQL_EVENT_BUF_SIZE));
    return copy;
}

// A signal that cannot be sent is only logged; the comment is stored by then and its status does
// not change.
void announceComment(const KQLogEventHeader *commentRecord)
{
    auto copy = fullSizeCopy(commentRecord);
    if (!copy || send_dbus_signal(reinterpret_cast<KQLogEventHeader *>(copy.get()), 0, 0, 0,
                                  KQL_SIGNAL_COMMENT_ADDED) != 0)
        KQLLOG(DLOG_PROGRESS, "AddKQLogEvent: send_dbus_signal returned failure\n");
}

bool removeIfPresent(const char *path)
{
    // A file that is already gone counts as removed, so that a second clear does not fail.
    return ::unlink(path) == 0 || errno == ENOENT;
}

// Empties the archive directory. history.log goes first, and is gone on
// storage before any archive file goes: a kill or a power cut between any
// two steps leaves a history that names only archive files that exist (the
// files it no longer names are removed by the next archive). When the
// history cannot be removed, the archive files it names stay.
void emptyArchiveDirectory()
{
    char dir[KQL_PATH_MAX];
    char history[KQL_PATH_MAX];
    if (KQLResolvePath(IKQL_ARCHIVE_MNT, dir, sizeof dir) != 0 ||
        KQLArchiveFilePath(KQL_ARCHIVE_HISTORY_FILE, history) != 0)
        return;
    if (!removeIfPresent(history)) {
        KQLLOG(DLOG_PROGRESS, "IKQLClearKQLog: remove(%s) failed, status=%d \n", history, errno);
        return;
    }
    {
        kql::Fd directory(::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (directory && ::fsync(directory.get()) != 0)
            KQLLOG(DLOG_PROGRESS, "IKQLClearKQLog: fsync(%s) failed, status=%d \n", dir, errno);
    }
    SMFaultPoint("clear-history-removed");
    std::vector<std::string> entries;
    {
        kql::Dir d(::opendir(dir));
        if (!d) {
            KQLLOG(DLOG_PROGRESS, "IKQLClearKQLog: opendir(IKQL_ARCHIVE_MNT) returned NULL \n");
            return;
        }
        while (dirent *entry = ::readdir(d.get()))
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                entries.emplace_back(entry->d_name);
    }
    for (const std::string &name : entries) {
        std::string path = std::string(dir) + name;
        if (std::remove(path.c_str()) != 0)
            KQLLOG(DLOG_PROGRESS, "IKQLClearKQLog: remove(%s) failed, status=%d \n", path.c_str(), errno);
        SMFaultPoint("clear-archive-removed");
    }
}

// An event that could not be stored. While the lost-events notice itself
// is being stored, its failure is only noted: the count stays as it was.
void noteLost()
{
    // The notice takes the same road through the store as any event, so its own loss arrives here
    // too. Counting it would make the number grow with each failed attempt to report it.
    if (gLostNotice == LostNotice::Reporting) {
        gLostNotice = LostNotice::Failed;
        return;
    }
    gLostEvents++;
    KQLLOG(DLOG_ERROR, "AddKQLogEvent: event lost, %u not yet reported", gLostEvents);
}

// Stores the notice of the events lost so far, ahead of the event that is
// about to be stored. It goes the way of the repeat summary, straight to the
// store; a filter that takes it out of the log counts as reported.
void reportLostEvents()
{
    // The second test keeps the notice, while it is itself being stored, from starting another
    // notice.
    if (gLostEvents == 0 || gLostNotice != LostNotice::None)
        return;
    const uint32_t count = gLostEvents;
    char text[16];
    std::snprintf(text, sizeof text, "%u", count);
    const char *args[] = {text};
    uint8_t packed[64];
    uint32_t packedSize = sizeof packed;
    TLVList *raw = nullptr;
    // Giving up before the submission leaves both count and state alone, so the next event to be
    // stored tries again.
    if (KQLOGSUPTBuildMsgArgsBuffer(args, 1, packed, &packedSize) != KQL_STATUS_SUCCESS ||
        KQLOGSUPTCreateTLVList(&raw) != KQL_STATUS_SUCCESS)
        return;
    kql::ItemList list(raw);
    if (KQLOGSUPTAddTLVToList(TLV_TAG_KQL_MessageArgs, static_cast<uint16_t>(packedSize), packed,
                              list.get()) != KQL_STATUS_SUCCESS)
        return;
    // Must be set before the submission: noteLost and the check above both rely on it while the
    // notice is being stored.
    gLostNotice = LostNotice::Reporting;
    const KQLOwnEvent &notice = KQLOwnEventsLost;
    uint32_t status = KQLOGSubmitEventByPassQueue(notice.agentID, notice.category, notice.severity,
                                                  notice.messageID, "events were lost", nullptr,
                                                  list.get());
    // The status alone is not enough. IKQLStoreEvent returns success for an event dropped for want
    // of room, and only the Failed mark left by noteLost shows that.
    bool failed = status != KQL_STATUS_SUCCESS || gLostNotice == LostNotice::Failed;
    gLostNotice = LostNotice::None;
    if (failed) {
        KQLLOG(DLOG_PROGRESS, "AddKQLogEvent: notice of %u lost events not stored", count);
        return;
    }
    KQLLOG(DLOG_RESULT, "AddKQLogEvent: %u lost events reported", count);
    // Takes off the number that the notice carried: a notice of 3 lost events lowers the count by
    // 3. After a failure the count stands and goes into the next notice.
    gLostEvents -= count;
}

}  // namespace

extern "C" void KQLCountLostEvent(void)
{
    KQLStoreGuard guard(KQLStoreMutex());
    noteLost();
}

extern "C" uint32_t KQLGetLostEventCount(void)
{
    KQLStoreGuard guard(KQLStoreMutex());
    return gLostEvents;
}

// Losses not yet reported are forgotten, and no notice will be stored for them.
extern "C" void KQLResetLostEventCount(void)
{
    KQLStoreGuard guard(KQLStoreMutex());
    gLostEvents = 0;
}

// Callers of this form cannot tell a dropped event from a stored one, since both may return
// success; those that need to know use IKQLStoreEvent.
extern "C" uint32_t AddKQLogEvent(KQLogEventHeader *record)
{
    uint8_t stored = 0;
    return IKQLStoreEvent(record, &stored);
}

// The flag and the status answer different questions. Success with the flag at 0 is an event
// dropped because no room could be made; a failure with the flag at 1 is an event that reached the
// file but not the entry tree.
extern "C" uint32_t IKQLStoreEvent(KQLogEventHeader *record, uint8_t *stored)
{
    if (stored != nullptr)
        *stored = 0;
    if (record == nullptr)
        return KQL_STATUS_NULL_OR_INVALID;
    KQLStoreGuard guard(KQLStoreMutex());
    if (!makeRoom()) {
        noteLost();
        return KQL_STATUS_SUCCESS;  // no room could be made: the event is dropped
    }
    if (gLostEvents > 0 && gLostNotice == LostNotice::None) {
        reportLostEvents();
        // The notice may have taken the last place: with a limit of 1000 and 999 events held, it
        // fills the store, and room has to be made again for the event itself.
        if (!makeRoom()) {
            noteLost();
            return KQL_STATUS_SUCCESS;
        }
    }

    // Numbered only now because the notice takes a number of its own: with the end at 41, the
    // notice becomes 42 and this event 43. The end moves in IKQLAddEvent, so an event that fails
    // to serialize uses up no number.
    KQLRecSetSeqNumber(record, IKQLGetEndSeqNum() + 1);
    // The file comes before the tree, so an event that could not be written never shows up as an
    // entry.
    uint32_t status = SerializeKQLog(record);
    if (status != KQL_STATUS_SUCCESS) {
        KQLLOG(DLOG_PROGRESS, "AddKQLogEvent: SerializeKQLog() returned failure %d\n",
               static_cast<int>(status));
        noteLost();
        return status;
    }
    // Set before the tree is updated: from here on the event is in the file whatever IKQLAddEvent
    // returns.
    if (stored != nullptr)
        *stored = 1;
    uint8_t archived = 0;
    status = IKQLAddEvent(record, &archived);
    if (status != KQL_STATUS_SUCCESS)
        KQLLOG(DLOG_PROGRESS, "AddKQLogEvent: IKQLAddEvent() returned failure %d\n",
               static_cast<int>(status));

    char messageID[KQL_MSGID_FIELD_LEN + 1];
    KQLRecCopyMessageID(record, messageID);
    // A result of 0 is a match. The number of the latest event with this message ID is kept, even
    // if adding it to the tree failed.
    if (match_MsgID(messageID, "USR0036") == 0)
        gaggregateeventnumber = KQLRecSeqNumber(record);
    return status;
}

extern "C" uint32_t IKQLAddEvent(const KQLogEventHeader *record, uint8_t *archived)
{
    if (record == nullptr)
        return KQL_STATUS_NULL_OR_INVALID;
    uint32_t seq = KQLRecSeqNumber(record);
    IKQLRWLGetWriteLock();
    // A start of 0 stands for an empty store, so the first record sets it. The number is set in
    // two places here, as it is wherever this code moves the start or the end, and the two must
    // stay in step.
    if (IKQLGetStartSeqNum() == 0) {
        IKQLSetStartSeqNum(seq);
        setStartSequenceNumber(seq);
    }
    // Unsigned: a number below the start wraps to a huge index (start 10 and seq 8 give
    // 4294967294) and so fails the limit test as well.
    uint32_t index = seq - IKQLGetStartSeqNum();
    KQLLOG(DLOG_TRACE, "IKQLAddEvent: index = %u\n", index);
    if (index >= gMaxNumEventsCached) {
        KQLLOG(DLOG_PROGRESS, "IKQLAddEvent: index=%u, gMaxNumEventsCached=%u\n", index,
               gMaxNumEventsCached);
        // The write lock is not held while archiveForIndex runs and has to be taken again
        // afterwards; the return in between therefore leaves without it.
        IKQLRWLReleaseWriteLock();
        uint32_t status = archiveForIndex(archived);
        if (status != KQL_STATUS_SUCCESS)
            return status;
        IKQLRWLGetWriteLock();
        // The start may have moved while the lock was free, so the index is worked out afresh.
        // With a limit of 1000, start 1 and seq 1001 the index is 1000; if 500 events were
        // archived, the start is 501 and the index 500, which fits.
        index = seq - IKQLGetStartSeqNum();
        if (index >= gMaxNumEventsCached) {
            KQLLOG(DLOG_PROGRESS, "IKQLAddEvent: ERROR! index=%u, gMaxNumEventsCached=%u\n", index,
                   gMaxNumEventsCached);
            IKQLRWLReleaseWriteLock();
            return KQL_STATUS_SEQ_NOT_FOUND;
        }
    }
    // Moved before the tree is updated, so the number counts as given out even if the entry cannot
    // be added, and the next event does not reuse it.
    IKQLSetEndSeqNum(seq);
    setEndSequenceNumber(seq);
    uint32_t status = addToTree(record);
    IKQLRWLReleaseWriteLock();
    return status;
}

// The comment is written to comments.log first and merged into its entry second. If the merge
// fails, the caller gets the failure but the comment is already in the file.
extern "C" uint32_t AddKQLogComment(KQLogEventHeader *commentRecord)
{
    KQLStoreGuard guard(KQLStoreMutex());
    uint32_t status = SerializeComments(commentRecord);
    if (status != KQL_STATUS_SUCCESS) {
        KQLLOG(DLOG_PROGRESS, "AddKQLogComment: SerializeComments() returned failure %d\n",
               static_cast<int>(status));
        // A null record is a caller's error and not a lost event, so it is not counted.
        if (commentRecord != nullptr)
            noteLost();
        return status;
    }
    return IKQLAddComment(commentRecord);
}

extern "C" uint32_t IKQLAddComment(const KQLogEventHeader *commentRecord)
{
    if (commentRecord == nullptr)
        return KQL_STATUS_NULL_OR_INVALID;
    uint32_t seq = KQLRecSeqNumber(commentRecord);
    uint32_t start = IKQLGetStartSeqNum();
    uint32_t end = IKQLGetEndSeqNum();
    // Both ends belong to the range. A comment on an event that has been archived or dropped falls
    // below the start.
    if (seq > end || seq < start) {
        KQLLOG(DLOG_PROGRESS,
               "IKQLAddComment: Invalid seqNumber for comment. startSeqNum=%u endSeqNum=%u\n",
               start, end);
        return KQL_STATUS_SEQ_NOT_FOUND;
    }
    uint32_t status = updateKQLComments(commentRecord);
    if (status != KQL_STATUS_SUCCESS)
        KQLLOG(DLOG_PROGRESS, "IKQLAddComment: updateKQLComments returned failure %d\n",
               static_cast<int>(status));
    return status;
}

// Converts the comment record into an entry so that its text has the same form as the stored one,
// merges that text into a copy of the stored data, checks that the result still fits a record, and
// only then updates the entry and sends the signal.
extern "C" uint32_t updateKQLComments(const KQLogEventHeader *commentRecord)
{
    if (commentRecord == nullptr) {
        KQLLOG(DLOG_ERROR, "updateKQLComments: null header\n");
        return KQL_STATUS_FAILURE;
    }
    uint32_t seq = KQLRecSeqNumber(commentRecord);
    KQLLOG(DLOG_PROGRESS, "updateKQLComments: Seq %u Enter\n", seq);
    using kqldbusmodel::KQLEntryInterface;

    const std::string path = BuildKQLEntryPath(seq);
    KQLEntry_gen stored;
    int32_t rc = KQLEntryInterface::GetKQLEntry(path, stored);
    if (rc != 0) {
        KQLLOG(DLOG_PROGRESS, "updateKQLComments: GetKQLEntry('%s') failed rc=%d\n", path.c_str(), rc);
        // The code is passed on as unsigned, so a negative one reaches the caller as a large
        // number; callers should compare with success only.
        return static_cast<uint32_t>(rc);
    }
    KQLEntry_gen comment;
    rc = KQLEntryInterface::BuildKQLEntryInterface(commentRecord, comment);
    if (rc != 0) {
        KQLLOG(DLOG_PROGRESS, "updateKQLComments: BuildKQLEntryInterface failed rc=%d\n", rc);
        return static_cast<uint32_t>(rc);
    }

    KQLEntry_gen::AdditionalData merged = stored.additionalData();
    size_t changed = 0;
    auto incoming = comment.additionalData().find("Comment");
    if (incoming != comment.additionalData().end()) {
        auto current = merged.find("Comment");
        // A new text replaces the old one, so an entry holds one comment at most. The same text
        // again changes nothing, and then neither the entry is updated nor a signal sent.
        if (current == merged.end() || current->second != incoming->second) {
            merged["Comment"] = incoming->second;
            changed++;
        }
    }
    if (changed == 0) {
        KQLLOG(DLOG_PROGRESS, "updateKQLComments: No comment fields changed; skipping write\n");
        return KQL_STATUS_SUCCESS;
    }

    // An event that would no longer fit a record with the comment keeps its
    // place: the comment is not merged and stays in comments.log.
    KQLEntry_gen candidate = stored;
    // The trial runs on a copy, so the stored entry is untouched if the merged one turns out too
    // large.
    candidate.additionalData(merged);
    if (!rebuildsAsRecord(candidate)) {
        KQLLOG(DLOG_PROGRESS, "updateKQLComments: seq %u would not fit a record with the comment; "
                              "it stays in comments.log only\n",
               seq);
        // Clients still hear of the comment and the caller gets success, because the comment is
        // kept in comments.log; commentsLeftOut later finds that the entry lacks it and carries it
        // over.
        announceComment(commentRecord);
        return KQL_STATUS_SUCCESS;
    }

    // The iterator is valid here: changed is nonzero only if a comment was found in the incoming
    // entry.
    uint32_t growth = static_cast<uint32_t>(incoming->second.size()) + 5;
    auto size = static_cast<uint16_t>(stored.size() + growth);
    KQLLOG(DLOG_PROGRESS, "updateKQLComments: Updated %zu comment field(s); size += %u\n", changed,
           growth);
    KQLEntryInterface::UpdateKQLEntry(path, kqlentry_property::AdditionalData, merged);
    KQLEntryInterface::UpdateKQLEntry(path, kqlentry_property::Size, size);

    announceComment(commentRecord);
    return KQL_STATUS_SUCCESS;
}

// Appends one item behind the last. The record must lie in a buffer of KQL_EVENT_BUF_SIZE bytes,
// since the room is judged by that constant and not by what the caller allocated.
extern "C" uint32_t IKQLAddEventTLV(KQLogEventHeader *record, uint16_t tag, uint16_t length,
                                    const void *value)
{
    // A null value is accepted with length 0, which adds an item made of its header alone.
    if (record == nullptr || (value == nullptr && length > 0)) {
        KQLLOG(DLOG_PROGRESS, "IKQLAddEventTLV: NULL record");
        return KQL_STATUS_NULL_OR_INVALID;
    }
    uint32_t size = KQLRecSize(record);
    // Summed in 32 bits, so a large length cannot wrap round the 16-bit size field and pass the
    // test below.
    uint32_t newSize = size + KQL_TLV_HDR_LEN + length;
    if (newSize > KQL_EVENT_BUF_SIZE) {
        KQLLOG(DLOG_PROGRESS, "IKQLAddEventTLV: eventSeq %d not big enough to hold another TLV.\n",
               static_cast<int>(KQLRecSeqNumber(record)));
        return KQL_STATUS_BUF_TOO_SMALL;
    }
    auto *at = reinterpret_cast<uint8_t *>(record) + size;
    kql_put_u16(at, tag);
    kql_put_u16(at + 2, length);
    if (length > 0)
        std::memcpy(at + KQL_TLV_HDR_LEN, value, length);
    KQLRecSetSize(record, static_cast<uint16_t>(newSize));
    KQLRecSetTlvCount(record, KQLRecTlvCount(record) + 1);
    return KQL_STATUS_SUCCESS;
}

// Builds the whole log in a work file from the entry tree and copies it over the store's file only
// when it is complete, so a failure while building leaves the stored log as it was.
extern "C" uint32_t ReWriteEventLogFile(void)
{
    char work[KQL_PATH_MAX];
    char store[KQL_PATH_MAX];
    if (KQLRuntimeFilePath(KQL_EVENT_LOG_FILE, work) != 0 ||
        KQLStoreFilePath(KQL_EVENT_LOG_FILE, store) != 0)
        return KQL_STATUS_FAILURE;
    // The call below takes the target path and writes the work file's path into work, so the
    // target needs a buffer of its own.
    char target[KQL_PATH_MAX];
    std::snprintf(target, sizeof target, "%s", work);
    FILE *file = KQLCreateWorkStream(target, work, sizeof work);
    if (file == nullptr) {
        KQLLOG(DLOG_PROGRESS, "ReWriteEventLogFile: Error!! Could not create the event log file!! \n");
        return KQL_STATUS_FAILURE;
    }
    uint8_t version[KQL_VERSION_WORD_LEN];
    kql_put_u32(version, KQLOG_FILE_VERSION);
    if (std::fwrite(version, 1, sizeof version, file) != sizeof version) {
        std::fclose(file);
        ::unlink(work);
        return KQL_STATUS_FAILURE;
    }
    uint32_t status = rewriteAllKQLEntriesToFile(IKQLGetStartSeqNum(), IKQLGetEndSeqNum(), file);
    // Buffered data may reach the file only on closing, so a failed close spoils the rewrite too.
    // An earlier failure status is kept.
    if (std::fclose(file) != 0 && status == KQL_STATUS_SUCCESS)
        status = KQL_STATUS_FAILURE;
    if (status != KQL_STATUS_SUCCESS) {
        KQLLOG(DLOG_PROGRESS, "ReWriteEventLogFile: rewriteAllKQLEntriesToFile() returned %d\n",
               static_cast<int>(status));
        ::unlink(work);
        return KQL_STATUS_FAILURE;
    }
    int32_t copied = SMFileCopyAndSync(work, store, 1);
    if (copied != 0) {
        KQLLOG(DLOG_PROGRESS, "ReWriteEventLogFile: SMFileCopy() failed, return code = %d\n", copied);
        return KQL_STATUS_FAILURE;
    }
    ::unlink(work);
    return KQL_STATUS_SUCCESS;
}

extern "C" uint32_t ReWriteCommentLogFile(void)
{
    // Every held comment is inside event.log after its rewrite, except those
    // that did not fit their event's record: comments.log keeps only those.
    std::vector<uint8_t> kept;
    char path[KQL_PATH_MAX];
    bool ok = KQLStoreFilePath(KQL_COMMENT_LOG_FILE, path) == 0 && commentsLeftOut(kept);
    // With nothing to keep, opening for write cuts the file to zero length, and the result of the
    // close counts. Otherwise the file is replaced by the kept records.
    if (ok && kept.empty()) {
        kql::File file(KQLOpenForWrite(path, "wb"));
        ok = file && file.close();
    } else if (ok) {
        ok = KQLReplaceWhole(path, kept.data(), static_cast<uint32_t>(kept.size())) ==
             KQL_STATUS_SUCCESS;
    }
    if (!ok) {
        KQLLOG(DLOG_PROGRESS, "ReWriteCommentLogFile: Error!! Could not create the comment log file!! \n");
        return KQL_STATUS_FAILURE;
    }
    return KQL_STATUS_SUCCESS;
}

extern "C" uint32_t RearrangeEventsComments(uint32_t count, uint32_t rewriteEvents)
{
    uint32_t start = IKQLGetStartSeqNum();
    KQLLOG(DLOG_PROGRESS, "RearrangeEventsComments: async bulk-remove %u entries starting at seq %u\n",
           count, start);
    bulkRemoveKQLEntries(start, count);
    // Must come before the rewrites, which take their range from it: with start 101 and count 50
    // the new start is 151, event.log is written from there, and comments on events 101 to 150 are
    // left out.
    IKQLSetStartSeqNum(start + count);
    setStartSequenceNumber(start + count);
    if (rewriteEvents != 0) {
        uint32_t status = ReWriteEventLogFile();
        if (status != KQL_STATUS_SUCCESS) {
            KQLLOG(DLOG_PROGRESS, "RearrangeEventsComments: Error!! ReWriteEventLogFile Failed  \n");
            // Returns before comments.log is touched: its comments may be trimmed only once
            // event.log holds them.
            return status;
        }
    }
    uint32_t status = ReWriteCommentLogFile();
    if (status != KQL_STATUS_SUCCESS)
        KQLLOG(DLOG_PROGRESS, "RearrangeEventsComments: Error!! ReWriteCommentLogFile Failed  \n");
    return status;
}

extern "C" uint32_t IKQLClearKQLog(void)
{
    KQLLOG(DLOG_PROGRESS, "IKQLClearKQLog: entry\n");
    KQLStoreGuard guard(KQLStoreMutex());
    // The clear neither opens nor closes the service: after a failed load
    // the worker has ended, and the queue must keep refusing.
    const uint32_t popStatus = IKQLGetPopStatus();
    IKQLSetPopStatus(KQL_POP_STATUS_NOT_READY);
    // The log holds the highest EventSeqNumber given out: keep the counter
    // before it goes.
    KQLSaveEventSequenceNumber();
    emptyArchiveDirectory();

    for (const char *name : {KQL_EVENT_LOG_FILE, KQL_COMMENT_LOG_FILE}) {
        char path[KQL_PATH_MAX];
        if (KQLStoreFilePath(name, path) != 0 || !removeIfPresent(path)) {
            KQLLOG(DLOG_PROGRESS, "IKQLClearKQLog: Failed to remove() filename=%s\n", name);
            IKQLSetPopStatus(popStatus);
            return KQL_STATUS_FAILURE;
        }
        SMFaultPoint("clear-store-file-removed");
    }
    char previous[KQL_PATH_MAX];
    if (KQLStoreFilePath(KQL_PREVSEQ_FILE, previous) == 0 && !removeIfPresent(previous))
        KQLLOG(DLOG_PROGRESS, "IKQLClearKQLog: Failed to remove() filename=%s\n", previous);

    KQLCloseStoreFiles();
    IKQLClearCache();
    clearKQLEntries();
    CheckEventLogFile();
    KQLTrimHeapAfterBulk();
    IKQLSetPopStatus(popStatus);
    return KQL_STATUS_SUCCESS;
}
