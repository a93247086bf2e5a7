// Archiving: the oldest events leave the store as a compressed XML file in
// the archive directory, recorded in history.log (newest first). The
// directory is kept within a fixed budget, and a failed archive falls back to
// dropping old events.
#include "archive/kqlarchive.h"

#include <dirent.h>
#include <fcntl.h>
#include <libxml/xmlwriter.h>
#include <zlib.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "archive/kqlhistory.hpp"
#include "archive/kqlzip.h"
#include "dbus/kqlentrytree.h"
#include "dbus/kqlserviceloop.h"
#include "engine/ikqlglobals.h"
#include "engine/ikqlguards.hpp"
#include "engine/kqlaggregation.h"
#include "engine/kqlownevents.h"
#include "platform/kqltrim.h"
#include "platform/dlog.h"
#include "platform/kqlhold.hpp"
#include "platform/kqlsafefile.h"
#include "platform/kqlxmlhold.hpp"
#include "platform/numtext.hpp"
#include "platform/sm.h"
#include "platform/smfault.h"
#include "records/kqlclient.h"
#include "records/kqlitems.hpp"
#include "records/kqlogsupt.h"
#include "records/kqlstatus.h"
#include "store/kqlappend.h"
#include "store/kqlfiles.h"
#include "store/kqlstorelock.hpp"

namespace {

// The space budget of the archive directory.
constexpr uint32_t archivePartitionSize = 10485760u;

using History = std::vector<ArchiveHistoryEntry>;

constexpr uint32_t kWarn70 = 3145728;
constexpr uint32_t kWarn80 = 2097152;
constexpr uint32_t kWarn90 = 1048576;
constexpr int kMaxCopies = 3;
constexpr int kMaxRewrites = 3;

uint32_t heldEvents() { return IKQLGetEndSeqNum() + 1 - IKQLGetStartSeqNum(); }

bool archivePath(const std::string &file, char *out) { return KQLArchiveFilePath(file.c_str(), out) == 0; }

void syncArchiveDirectory()
{
    char dir[KQL_PATH_MAX];
    if (KQLResolvePath(IKQL_ARCHIVE_MNT, dir, sizeof dir) != 0)
        return;
    kql::Fd fd(::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd)
        ::fsync(fd.get());
}

// Reads history.log; false when it exists but cannot be read. A missing or
// empty file is an empty history.
bool readHistory(History &history, uint32_t &status)
{
    history.clear();
    status = KQL_STATUS_SUCCESS;
    char path[KQL_PATH_MAX];
    uint32_t size = 0;
    if (!archivePath(KQL_ARCHIVE_HISTORY_FILE, path) || GetFileSize(path, &size) != 0 || size == 0)
        return true;
    uint8_t *raw = nullptr;
    status = LoadFileToMemory(path, size, &raw, 0);
    kql::Block bytes(raw);
    if (status != KQL_STATUS_SUCCESS)
        return false;
    for (uint32_t offset = 0; offset + 4 <= size; offset += 4)
        history.push_back({kql_get_u16(bytes.get() + offset), kql_get_u16(bytes.get() + offset + 2)});
    return true;
}

// Writes a history beside history.log through an exclusive work file of an
// unpredictable name, synced and renamed over it: a kill leaves the old or
// the new history, and no planted link is ever followed.
bool writeHistory(const History &history)
{
    char target[KQL_PATH_MAX];
    char work[KQL_PATH_MAX];
    if (!archivePath(KQL_ARCHIVE_HISTORY_FILE, target))
        return false;
    kql::File file(KQLCreateWorkStream(target, work, sizeof work));
    if (!file) {
        KQLLOG(DLOG_PROGRESS, "writeHistory: cannot create a work file beside %s: %s", target,
               std::strerror(errno));
        return false;
    }
    bool ok = true;
    for (size_t i = 0; ok && i < history.size(); i++) {
        uint8_t bytes[4];
        kql_put_u16(bytes, history[i].archiveNum);
        kql_put_u16(bytes + 2, history[i].numEntries);
        ok = std::fwrite(bytes, 1, 4, file.get()) == 4;
    }
    ok = ok && std::fflush(file.get()) == 0 && ::fsync(::fileno(file.get())) == 0;
    ok = file.close() && ok;
    SMFaultPoint("archive-history-written");
    ok = ok && ::rename(work, target) == 0;
    if (!ok) {
        KQLLOG(DLOG_PROGRESS, "writeHistory: writing %s failed", target);
        ::unlink(work);
        return false;
    }
    syncArchiveDirectory();
    return true;
}

// True for the name of a work file that a kill left in the archive
// directory: a history work file ("history.log." and six characters) or a
// file copy's ("....cp" and six characters).
bool isStaleWorkFile(const std::string &name)
{
    const std::string history = std::string(KQL_ARCHIVE_HISTORY_FILE) + ".";
    if (name.size() == history.size() + 6 && name.compare(0, history.size(), history) == 0)
        return true;
    const std::string copy = ".xml.gz.cp";
    if (name.size() < 7 + copy.size() + 6 || name.compare(0, 7, "archive") != 0)
        return false;
    return name.compare(name.size() - copy.size() - 6, copy.size(), copy) == 0;
}

// The number of an archive file's name ("archive" and the number as the
// archive writes it, ".xml.gz"); false for any other name.
bool archiveNumberOf(const std::string &name, uint32_t &number)
{
    const std::string prefix = "archive";
    const std::string suffix = ".xml.gz";
    if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    const std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    if (digits.size() > 5 || (digits.size() > 1 && digits[0] == '0'))
        return false;
    number = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return false;
        number = number * 10 + static_cast<uint32_t>(c - '0');
    }
    return number <= 0xFFFFu;
}

// Only the archive code writes the directory, under the store lock: a work
// file found there before an archive is left from a kill and only takes
// room, and so do archive files when there is no history at all (a clear
// killed after it removed the history): no export can reach them. While a
// history exists, every archive file is kept, even one it does not name (a
// damaged entry may name it wrongly).
void removeStaleWorkFiles()
{
    char dir[KQL_PATH_MAX];
    char historyPath[KQL_PATH_MAX];
    if (KQLResolvePath(IKQL_ARCHIVE_MNT, dir, sizeof dir) != 0 ||
        !archivePath(KQL_ARCHIVE_HISTORY_FILE, historyPath))
        return;
    struct stat st {};
    const bool noHistory = ::stat(historyPath, &st) != 0 && errno == ENOENT;
    std::vector<std::string> stale;
    {
        kql::Dir d(::opendir(dir));
        if (!d)
            return;
        while (dirent *entry = ::readdir(d.get())) {
            uint32_t number = 0;
            if (isStaleWorkFile(entry->d_name) || (noHistory && archiveNumberOf(entry->d_name, number)))
                stale.emplace_back(entry->d_name);
        }
    }
    for (const std::string &name : stale) {
        KQLLOG(DLOG_PROGRESS, "ArchiveKQLog: removing %s, left by an interrupted archive or clear", name.c_str());
        ::unlink((std::string(dir) + name).c_str());
    }
}

// Free space of the archive budget: the budget minus the sizes of every entry
// of the directory; the whole budget when the directory cannot be listed.
uint32_t archiveFreeSpace(bool &overBudget)
{
    overBudget = false;
    char dir[KQL_PATH_MAX];
    if (KQLResolvePath(IKQL_ARCHIVE_MNT, dir, sizeof dir) != 0)
        return archivePartitionSize;
    kql::Dir d(::opendir(dir));
    if (!d)
        return archivePartitionSize;
    uint64_t used = 0;
    while (dirent *entry = ::readdir(d.get())) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        struct stat st {};
        if (::stat((std::string(dir) + entry->d_name).c_str(), &st) == 0)
            used += static_cast<uint64_t>(st.st_size);
    }
    d.reset();
    if (used > archivePartitionSize) {
        overBudget = true;
        return 0;
    }
    return static_cast<uint32_t>(archivePartitionSize - used);
}

// Submits an event with one message argument.
uint32_t submitWithArgument(const KQLOwnEvent &event, const char *text, const char *argument,
                            uint32_t argBufferSize)
{
    TLVList *raw = nullptr;
    if (KQLOGSUPTCreateTLVList(&raw) != KQL_STATUS_SUCCESS)
        return KQL_STATUS_NO_MEMORY;
    kql::ItemList list(raw);
    std::vector<uint8_t> buffer(argBufferSize);
    uint32_t size = argBufferSize;
    const char *args[] = {argument};
    uint32_t status = KQLOGSUPTBuildMsgArgsBuffer(args, 1, buffer.data(), &size);
    if (status == KQL_STATUS_SUCCESS)
        status = KQLOGSUPTAddTLVToList(TLV_TAG_KQL_MessageArgs, static_cast<uint16_t>(size),
                                       buffer.data(), list.get());
    if (status == KQL_STATUS_SUCCESS)
        status = IKQLSubmitOwnEvent(&event, text, nullptr, list.get());
    return status;
}

void warnSpace(const char *percentage)
{
    char argument[128];
    std::snprintf(argument, sizeof argument, "%s", percentage);
    char text[512];
    std::snprintf(text, sizeof text,
                  "The KQ Log storage space in the Archived category is %s utilized. Older KQ Log "
                  "data will be automatically deleted when the Archived storage space is full "
                  "(100%%).",
                  percentage);
    uint32_t status = submitWithArgument(KQLOwnArchiveSpace, text, argument, sizeof argument);
    if (status != KQL_STATUS_SUCCESS)
        KQLLOG(DLOG_PROGRESS, "VerifyPostArchiveSize: KQLOGSubmitEvent returned %u", status);
}

}  // namespace

// Warns as the directory passes 70, 80 and 90 per cent; 1 when the new file
// of archiveSize bytes fits (after a clean-up when needed).
extern "C" uint8_t VerifyPostArchiveSize(uint32_t archiveSize)
{
    bool overBudget = false;
    uint32_t free = archiveFreeSpace(overBudget);
    uint32_t freeAfter = free - archiveSize;
    uint32_t needed = archiveSize + KQL_ARCHIVE_HEADROOM;
    if (!overBudget) {
        if (free >= kWarn70 && freeAfter <= kWarn70)
            warnSpace("70%");
        else if (free >= kWarn80 && free < kWarn70 && freeAfter <= kWarn80)
            warnSpace("80%");
        else if (free >= kWarn90 && free < kWarn80 && freeAfter <= kWarn90)
            warnSpace("90%");
    }
    if (free > needed)
        return 1;
    uint32_t status = CleanUpArchive();
    if (status != KQL_STATUS_SUCCESS) {
        KQLLOG(DLOG_PROGRESS, "UpdateArchivePartition: Error!! CleanUpArchive() failed, status=%d \n",
               static_cast<int>(status));
        return 0;
    }
    return 1;
}

namespace {

// Steps 7 to 10: space check, numbering, the copy into place, the history.
bool UpdateArchivePartition(const char *compressed, uint32_t count, uint16_t &number)
{
    uint32_t size = 0;
    GetFileSize(compressed, &size);
    if (!VerifyPostArchiveSize(size))
        return false;

    History history;
    uint32_t status = 0;
    if (!readHistory(history, status))
        return false;
    number = history.empty() ? 1 : static_cast<uint16_t>(history.front().archiveNum + 1);

    const std::string placed = KQLArchivePath(number);
    if (placed.empty())
        return false;
    const char *target = placed.c_str();
    int32_t copied = SM_STATUS_NO_SPACE;
    for (int attempt = 0; attempt < kMaxCopies && copied == SM_STATUS_NO_SPACE; attempt++) {
        if (attempt > 0 && CleanUpArchive() != KQL_STATUS_SUCCESS)
            return false;
        copied = SMFileCopyAndSync(compressed, target, 1);
    }
    if (copied != 0) {
        KQLLOG(DLOG_PROGRESS, "UpdateArchivePartition: SMFileCopyAndSync failed, status=%d\n", copied);
        return false;
    }

    SMFaultPoint("archive-file-placed");
    history.insert(history.begin(), ArchiveHistoryEntry{number, static_cast<uint16_t>(count)});
    if (!writeHistory(history))
        return false;
    SMFaultPoint("archive-history-placed");
    ::unlink(compressed);
    return true;
}

// Writes the events to be archived as XML text into a new work file beside
// target, whose name is written to xmlPath. The text goes to the file as it
// is written: a full log's XML is never held in memory whole.
uint32_t writeArchiveXml(uint32_t count, const char *target, char *xmlPath, size_t xmlPathSize)
{
    kql::File file(KQLCreateWorkStream(target, xmlPath, xmlPathSize));
    if (!file)
        return KQL_STATUS_FAILURE;
    uint32_t status = KQL_STATUS_SUCCESS;
    {
        kql::XmlFileText xml(file.get());
        if (!xml.ok()) {
            status = KQL_STATUS_NO_MEMORY;
        } else {
            uint32_t start = IKQLGetStartSeqNum();
            if (exportAllKQLEntriesToXML(start, start + count - 1, xml.writer()) != KQL_STATUS_SUCCESS) {
                KQLLOG(DLOG_PROGRESS, "ArchiveKQLog: Error!! Could not add event Node to Root in the XML FILE. \n");
                status = KQL_STATUS_FAILURE;
            } else if (!xml.flush()) {
                KQLLOG(DLOG_PROGRESS, "ArchiveKQLog: flushing the XML writer failed");
                status = KQL_STATUS_FAILURE;
            } else if (std::ftell(file.get()) <= 0) {
                KQLLOG(DLOG_PROGRESS, "ArchiveKQLog: Error!! Invalid XML buffer content\n");
                status = KQL_STATUS_FAILURE;
            }
        }
    }
    if (std::ferror(file.get()))
        status = KQL_STATUS_FAILURE;
    if (!file.close())
        status = KQL_STATUS_FAILURE;
    if (status != KQL_STATUS_SUCCESS)
        ::unlink(xmlPath);
    KQLTrimHeapAfterBulk();
    return status;
}

// The archived entries leave the tree and the held range.
void dropArchivedEntries(uint32_t count)
{
    uint32_t start = IKQLGetStartSeqNum();
    KQLLOG(DLOG_PROGRESS, "ArchiveKQLog: removing %u archived entries starting at seq %u", count, start);
    bulkRemoveKQLEntries(start, count);
    IKQLSetStartSeqNum(start + count);
    setStartSequenceNumber(start + count);
}

// The rewrite of event.log and comments.log after a placed archive, tried
// again a few times.
void retryStoreRewrite()
{
    for (int attempt = 1; attempt <= kMaxRewrites; attempt++) {
        if (ReWriteEventLogFile() == KQL_STATUS_SUCCESS) {
            if (ReWriteCommentLogFile() != KQL_STATUS_SUCCESS)
                KQLLOG(DLOG_PROGRESS, "ArchiveKQLog: emptying comments.log failed; its comments are merged again at the next load");
            return;
        }
        KQLLOG(DLOG_PROGRESS, "ArchiveKQLog: rewrite %d of event.log after the archive failed", attempt);
    }
    KQLLOG(DLOG_ERROR,
           "ArchiveKQLog: event.log still holds the archived events; the next rewrite or load drops them");
}

// Marks the store as archiving unless it is still loading; undone by restoreStatus.
void enterArchiving()
{
    if (IKQLGetPopStatus() != KQL_POP_STATUS_LOADING)
        IKQLSetPopStatus(KQL_POP_STATUS_ARCHIVING);
}

void restoreStatus()
{
    if (IKQLGetPopStatus() != KQL_POP_STATUS_LOADING)
        IKQLSetPopStatus(KQL_POP_STATUS_READY);
    IKQLWorkerThreadSet();
    KQLTrimHeapAfterBulk();
}

uint32_t archiveLocked(uint32_t rewriteEvents, uint16_t &number, uint32_t &count)
{
    count = GetEventCountToArchive();
    uint32_t held = heldEvents();
    if (count > held) {
        KQLLOG(DLOG_PROGRESS, "ArchiveKQLog: Error!! eventCountToArchive(%u) > eventCount(%u) \n",
               count, held);
        return KQL_STATUS_FAILURE;
    }
    removeStaleWorkFiles();
    // Both work files get new, unpredictable names beside these, created
    // exclusively: nothing planted in the runtime folder is followed.
    char xmlTarget[KQL_PATH_MAX];
    char compressedTarget[KQL_PATH_MAX];
    if (KQLRuntimeFilePath("archive.xml", xmlTarget) != 0 ||
        KQLRuntimeFilePath("archive.xml.gz", compressedTarget) != 0)
        return KQL_STATUS_FAILURE;
    char xml[KQL_PATH_MAX] = "";
    char compressed[KQL_PATH_MAX] = "";
    uint32_t status = writeArchiveXml(count, xmlTarget, xml, sizeof xml);
    if (status != KQL_STATUS_SUCCESS)
        return status;
    SMFaultPoint("archive-xml-written");
    kql::Fd created(KQLCreateWorkFile(compressedTarget, compressed, sizeof compressed));
    const bool made = static_cast<bool>(created);
    if (!made || !created.close()) {
        KQLLOG(DLOG_PROGRESS, "ArchiveKQLog: Error!! Could not create the compressed work file\n");
        ::unlink(xml);
        if (made)
            ::unlink(compressed);
        return KQL_STATUS_FAILURE;
    }
    int32_t zipped = zipdeflate(xml, compressed, -1);
    if (zipped != 0) {
        zerr(zipped);
        KQLLOG(DLOG_PROGRESS, "ArchiveKQLog: Error!! Could not gzip the archive log file\n");
        ::unlink(compressed);
        return KQL_STATUS_FAILURE;
    }
    SMFaultPoint("archive-compressed");
    if (!UpdateArchivePartition(compressed, count, number)) {
        KQLLOG(DLOG_PROGRESS, "ArchiveKQLog: Error!! UpdateArchivePartition() returned status=%d\n", -1);
        ::unlink(compressed);
        return KQL_STATUS_FAILURE;
    }
    // From here the events are archived: a failure of the store rewrite must
    // not make the caller drop more of them as if the archive had failed.
    // event.log keeps the archived events until a rewrite succeeds; the load
    // recognises them from the newest archive and does not hold them again.
    if (rewriteEvents == 0) {
        // During the load: the loader rewrites both store files when it is
        // done. comments.log must stay until then, for event.log does not
        // hold the loaded comments yet.
        dropArchivedEntries(count);
    } else if (RearrangeEventsComments(count, rewriteEvents) != KQL_STATUS_SUCCESS) {
        KQLLOG(DLOG_PROGRESS, "ArchiveKQLog: Error!! RearrangeEventsComments failed for KQ Archive!! \n");
        retryStoreRewrite();
    }
    SMFaultPoint("archive-store-rewritten");
    return KQL_STATUS_SUCCESS;
}

}  // namespace

extern "C" uint32_t GetEventCountToArchive(void)
{
    uint32_t held = heldEvents();
    uint32_t size = 0;
    GetKQLSize(&size);
    if (size < gGetArchiveThreshold) {
        uint32_t p = gPercentageEventsToRetain != 0 ? gPercentageEventsToRetain : 10;
        return held - held / p;
    }
    uint32_t bytes;
    if (gGetArchiveThreshold < gGetLogSizeArchive) {
        KQLLOG(DLOG_PROGRESS, "GetEventCountToArchive: gGetArchiveThreshold is less than gGetLogSizeArchive \n");
        bytes = size / 2;
    } else {
        bytes = size - gGetLogSizeArchive;
    }
    uint32_t count = getEventCountBySize(IKQLGetStartSeqNum(), IKQLGetEndSeqNum(), bytes);
    if (count >= held)
        count = static_cast<uint32_t>(static_cast<uint64_t>(count) * 9 / 10);
    return count;
}

extern "C" uint32_t ArchiveKQLog(uint32_t rewriteEvents)
{
    KQLStoreGuard guard(KQLStoreMutex());
    timeval begin {};
    gettimeofday(&begin, nullptr);
    readPreviousSeqLogs(0);
    enterArchiving();

    kql::WriteGuard lock;
    uint16_t number = 0;
    uint32_t count = 0;
    uint32_t status = archiveLocked(rewriteEvents, number, count);
    uint32_t lastArchived = IKQLGetStartSeqNum() - 1;
    lock.unlock();

    if (status == KQL_STATUS_SUCCESS) {
        timeval now {};
        gettimeofday(&now, nullptr);
        KQLLOG(DLOG_PROGRESS, "ArchiveKQLog: Time taken = %u.%u \n",
               static_cast<unsigned>(now.tv_sec - begin.tv_sec),
               static_cast<unsigned>(now.tv_usec - begin.tv_usec));
        if (piKQLGlobalsData == nullptr) {
            KQLLOG(DLOG_PROGRESS, "ArchiveKQLog: Invalid cache data for archive completion event");
        } else {
            char argument[32];
            std::snprintf(argument, sizeof argument, "%d", static_cast<int>(lastArchived));
            if (submitWithArgument(KQLOwnArchived, nullptr, argument, sizeof argument) !=
                KQL_STATUS_SUCCESS)
                KQLLOG(DLOG_PROGRESS, "ArchiveKQLog: Error!! KQLOGSubmitEvent failed for KQ Archive!! \n");
        }
        send_dbus_signal(nullptr, 0, 0, number, KQL_SIGNAL_ARCHIVE_ADDED);
    }
    restoreStatus();
    return status;
}

extern "C" uint32_t RearrangeCacheOnArchiveFailure(void)
{
    KQLStoreGuard guard(KQLStoreMutex());
    enterArchiving();
    kql::WriteGuard lock;
    uint32_t count = GetEventCountToArchive();
    uint32_t held = heldEvents();
    uint32_t status = KQL_STATUS_SUCCESS;
    if (count > held) {
        KQLLOG(DLOG_PROGRESS,
               "RearrangeCacheOnArchiveFailure: Error!! eventCountToArchive(%u) > eventCount(%u) \n",
               count, held);
        status = KQL_STATUS_FAILURE;
    } else {
        uint32_t drop = held - count;
        KQLLOG(DLOG_PROGRESS, "RearrangeCacheOnArchiveFailure: eventCountToCleanUp = %u \n", drop);
        if (RearrangeEventsComments(drop, 1) != KQL_STATUS_SUCCESS)
            status = KQL_STATUS_FAILURE;
    }
    lock.unlock();
    if (status == KQL_STATUS_SUCCESS &&
        IKQLSubmitOwnEvent(&KQLOwnArchiveFailed, "KQ Log archive failed.", nullptr, nullptr) !=
            KQL_STATUS_SUCCESS)
        KQLLOG(DLOG_PROGRESS, "KQLOGSubmitEvent failed\n");
    restoreStatus();
    return status;
}

extern "C" uint32_t CleanUpArchive(void)
{
    char path[KQL_PATH_MAX];
    struct stat st {};
    if (!archivePath(KQL_ARCHIVE_HISTORY_FILE, path) || ::stat(path, &st) != 0)
        return KQL_STATUS_SUCCESS;
    if (st.st_size < 4) {
        KQLLOG(DLOG_PROGRESS, "CleanUpArchive: %s is corrupt. st.st_size = %lld\n", path,
               static_cast<long long>(st.st_size));
        ::unlink(path);
        return KQL_STATUS_SUCCESS;
    }
    History history;
    uint32_t status = 0;
    if (!readHistory(history, status))
        return status == KQL_STATUS_NO_MEMORY ? status : KQL_STATUS_FAILURE;
    size_t n = history.size();
    if (n == 0) {
        KQLLOG(DLOG_PROGRESS, "CleanUpArchive: numArchiveFiles os 0. Nothing to clean\n");
        return KQL_STATUS_SUCCESS;
    }
    size_t keep = n - n / 10;
    if (keep == n)
        return KQL_STATUS_SUCCESS;  // fewer than ten files: nothing to delete
    const History dropped(history.begin() + static_cast<long>(keep), history.end());
    history.resize(keep);
    // The shorter history goes in first: a kill before the files are gone
    // leaves files that no entry names, never an entry without its file.
    if (!writeHistory(history))
        return KQL_STATUS_FAILURE;
    SMFaultPoint("cleanup-history-written");
    std::vector<bool> kept(65536, false);
    for (const ArchiveHistoryEntry &entry : history)
        kept[entry.archiveNum] = true;
    for (const ArchiveHistoryEntry &entry : dropped) {
        if (kept[entry.archiveNum])
            continue;  // a damaged history that names a kept file twice
        const std::string file = KQLArchivePath(entry.archiveNum);
        if (file.empty())
            return KQL_STATUS_FAILURE;
        if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
            KQLLOG(DLOG_PROGRESS, "CleanUpArchive: remove(%s) returned %d\n", file.c_str(), errno);
            return KQL_STATUS_FAILURE;
        }
    }
    return KQL_STATUS_SUCCESS;
}

namespace {

// The value of attribute name in an element's start tag.
bool attributeOf(const std::string &tag, const char *name, std::string &value)
{
    const std::string key = std::string(" ") + name + "=\"";
    size_t at = tag.find(key);
    if (at == std::string::npos)
        return false;
    at += key.size();
    size_t end = tag.find('"', at);
    if (end == std::string::npos)
        return false;
    value = tag.substr(at, end - at);
    return true;
}

// Reads the Event elements of an archive file: the writer puts each at the
// start of a line, and client text never holds a raw '<', so a line that
// begins with "<Event " is the start tag of one. visit(Sequence, Timestamp)
// is called for each, in file order, until it returns false.
template <typename Visit> void visitArchivedEvents(const char *path, Visit visit)
{
    gzFile file = gzopen(path, "rb");
    if (file == nullptr)
        return;
    std::vector<char> line(65536);
    bool lineStart = true;
    while (gzgets(file, line.data(), static_cast<int>(line.size())) != nullptr) {
        size_t length = std::strlen(line.data());
        bool atStart = lineStart;
        lineStart = length > 0 && line[length - 1] == '\n';
        if (!atStart || std::strncmp(line.data(), "<Event ", 7) != 0)
            continue;
        std::string tag(line.data(), length);
        tag = tag.substr(0, tag.find('>'));
        std::string number;
        std::string time;
        uint32_t value = 0;
        if (!attributeOf(tag, "Sequence", number) || !attributeOf(tag, "Timestamp", time) ||
            !kql::parseUnsigned(number, value))
            continue;
        if (!visit(value, time))
            break;
    }
    gzclose(file);
}

// The event of the highest Sequence in an archive file.
bool lastArchivedEvent(const char *path, uint32_t &seq, std::string &stamp)
{
    bool found = false;
    visitArchivedEvents(path, [&](uint32_t value, const std::string &time) {
        if (!found || value > seq) {
            seq = value;
            stamp = time;
            found = true;
        }
        return true;
    });
    return found;
}

// Hands an archived event's Timestamp text out as seconds; *timeKnown is 0
// for an empty text (a time no zone can write). -1 for any other text.
uint32_t reportTime(const std::string &stamp, int64_t *timestamp, int *timeKnown)
{
    int64_t seconds = 0;
    const bool known = KQLParseTimeText(stamp, seconds);
    if (!known && !stamp.empty())
        return KQL_STATUS_FAILURE;
    *timestamp = known ? seconds : 0;
    *timeKnown = known ? 1 : 0;
    return KQL_STATUS_SUCCESS;
}

}  // namespace

extern "C" uint32_t KQLArchiveNewestEvent(uint32_t *seqNumber, int64_t *timestamp, int *timeKnown)
{
    if (seqNumber == nullptr || timestamp == nullptr || timeKnown == nullptr)
        return KQL_STATUS_FAILURE;
    History history;
    uint32_t status = 0;
    if (!readHistory(history, status) || history.empty())
        return KQL_STATUS_FAILURE;
    const std::string path = KQLArchivePath(history.front().archiveNum);
    if (path.empty())
        return KQL_STATUS_FAILURE;
    uint32_t seq = 0;
    std::string stamp;
    if (!lastArchivedEvent(path.c_str(), seq, stamp) ||
        reportTime(stamp, timestamp, timeKnown) != KQL_STATUS_SUCCESS)
        return KQL_STATUS_FAILURE;
    *seqNumber = seq;
    return KQL_STATUS_SUCCESS;
}

extern "C" uint32_t KQLArchivedEventTime(uint32_t seqNumber, int64_t *timestamp, int *timeKnown)
{
    if (timestamp == nullptr || timeKnown == nullptr)
        return KQL_STATUS_FAILURE;
    History history;
    uint32_t status = 0;
    if (!readHistory(history, status))
        return KQL_STATUS_FAILURE;
    // Newest first: each file holds the numbers below those of the newer
    // ones, so a file that reaches below seqNumber without it ends the search.
    for (const ArchiveHistoryEntry &entry : history) {
        const std::string path = KQLArchivePath(entry.archiveNum);
        if (path.empty())
            return KQL_STATUS_FAILURE;
        bool found = false;
        bool below = false;
        std::string stamp;
        visitArchivedEvents(path.c_str(), [&](uint32_t value, const std::string &time) {
            found = value == seqNumber;
            below = below || value < seqNumber;
            if (found)
                stamp = time;
            return !found;
        });
        if (found)
            return reportTime(stamp, timestamp, timeKnown);
        if (below)
            break;
    }
    return KQL_STATUS_FAILURE;
}

namespace {

// The history for the export ranges: false with *status set when there is no
// usable one (no file: 0; shorter than one entry or unreadable: a failure).
bool historyForExport(History &history, uint32_t *start, uint32_t *end, uint32_t &status)
{
    status = KQL_STATUS_FAILURE;
    if (start == nullptr || end == nullptr)
        return false;
    *start = 0;
    *end = 0;
    char path[KQL_PATH_MAX];
    struct stat st {};
    if (!archivePath(KQL_ARCHIVE_HISTORY_FILE, path) || ::stat(path, &st) != 0) {
        status = KQL_STATUS_SUCCESS;
        return false;
    }
    if (st.st_size < 4)
        return false;
    uint32_t readStatus = 0;
    if (!readHistory(history, readStatus) || history.empty()) {
        status = readStatus == KQL_STATUS_NO_MEMORY ? readStatus : KQL_STATUS_FAILURE;
        return false;
    }
    *end = history.front().archiveNum;
    return true;
}

}  // namespace

extern "C" uint32_t GetStartEndArchiveFileNumbersForExport(uint32_t *start, uint32_t *end)
{
    History history;
    uint32_t status = 0;
    if (!historyForExport(history, start, end, status))
        return status;
    *start = *end + 1 - static_cast<uint32_t>(history.size());
    return KQL_STATUS_SUCCESS;
}

extern "C" uint32_t GetArchiveNumbersForExport(int32_t eventBudget, uint32_t *start, uint32_t *end)
{
    History history;
    uint32_t status = 0;
    if (!historyForExport(history, start, end, status))
        return status;
    int64_t budget = eventBudget;
    for (const auto &entry : history) {
        budget -= entry.numEntries;
        if (budget < 0)
            break;
        *start = entry.archiveNum;
    }
    return KQL_STATUS_SUCCESS;
}

std::string KQLArchivePath(uint32_t number)
{
    char name[64];
    std::snprintf(name, sizeof name, "%s%u%s", "archive", number, ".xml.gz");
    char path[KQL_PATH_MAX];
    return archivePath(name, path) ? std::string(path) : std::string();
}

bool KQLArchivesForExport(int64_t eventBudget, std::vector<uint16_t> &numbers)
{
    numbers.clear();
    History history;
    uint32_t start = 0;
    uint32_t end = 0;
    uint32_t status = 0;
    if (!historyForExport(history, &start, &end, status))
        return status == KQL_STATUS_SUCCESS;
    std::vector<bool> taken(65536, false);
    for (const ArchiveHistoryEntry &entry : history) {
        if (eventBudget >= 0) {
            eventBudget -= entry.numEntries;
            if (eventBudget < 0)
                break;
        }
        if (taken[entry.archiveNum])
            continue;
        taken[entry.archiveNum] = true;
        numbers.push_back(entry.archiveNum);
    }
    std::reverse(numbers.begin(), numbers.end());
    return true;
}

bool KQLArchiveFirstSequence(uint16_t number, uint32_t &seq)
{
    const std::string path = KQLArchivePath(number);
    bool found = false;
    if (!path.empty())
        visitArchivedEvents(path.c_str(), [&](uint32_t value, const std::string &) {
            seq = value;
            found = true;
            return false;
        });
    return found;
}

bool KQLArchiveLastSequence(uint16_t number, uint32_t &seq)
{
    const std::string path = KQLArchivePath(number);
    std::string stamp;
    return !path.empty() && lastArchivedEvent(path.c_str(), seq, stamp);
}
