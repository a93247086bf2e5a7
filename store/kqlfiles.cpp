// The log files: creation, appends, measurements, loading into memory, and
// the corruption checks with their repairs.
#include "store/kqlfiles.h"
#include "store/kqlrecordwalk.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/kqlownevents.h"
#include "engine/ikqlglobals.h"
#include "platform/dlog.h"
#include "platform/kqlhold.hpp"
#include "platform/kqlsafefile.h"
#include "platform/sm.h"
#include "platform/smfault.h"
#include "records/kqlclient.h"
#include "records/kqlogsupt.h"
#include "records/kqlstatus.h"

// 32-bit targets build with _FILE_OFFSET_BITS=64 and _TIME_BITS=64: file
// sizes and offsets, and the records' 64-bit time stamps, are never cut.
static_assert(sizeof(off_t) == 8, "64-bit file offsets needed");
static_assert(sizeof(time_t) == 8, "64-bit time_t needed");
static_assert(sizeof(CommentFileRecord) == KQL_COMMENT_FILE_HDR_LEN);
static_assert(offsetof(CommentFileRecord, tag) == 4);
static_assert(offsetof(CommentFileRecord, length) == 6);

namespace {

using kql::File;

bool writeVersionWord(File &file)
{
    uint8_t version[KQL_VERSION_WORD_LEN];
    kql_put_u32(version, KQLOG_FILE_VERSION);
    return file.write(version, sizeof version);
}

bool fileExists(const char *path)
{
    struct stat st {};
    return ::stat(path, &st) == 0;
}


// Writes event.log anew, holding the version word and `size` bytes of
// records, through a work file and an atomic, synced copy, so that a crash
// during the repair cannot lose the good records.
uint32_t rewriteEventLog(const uint8_t *records, uint32_t size)
{
    char work[KQL_PATH_MAX];
    char store[KQL_PATH_MAX];
    if (KQLRuntimeFilePath(KQL_EVENT_LOG_FILE, work) != 0 ||
        KQLStoreFilePath(KQL_EVENT_LOG_FILE, store) != 0)
        return KQL_STATUS_FAILURE;
    char target[KQL_PATH_MAX];
    std::snprintf(target, sizeof target, "%s", work);
    File file(KQLCreateWorkStream(target, work, sizeof work));
    if (!file) {
        KQLLOG(DLOG_PROGRESS, "RecoverEvents: Error!! Could not create the event log file!! \n");
        return KQL_STATUS_FAILURE;
    }
    if (!writeVersionWord(file)) {
        KQLLOG(DLOG_PROGRESS,
               "RecoverEvents: Error!! Could not write the version in the event log file! "
               "writeStatus=%d\n",
               -1);
        file.close();
        ::unlink(work);
        return KQL_STATUS_FAILURE;
    }
    if (!file.write(records, size) || !file.close()) {
        KQLLOG(DLOG_PROGRESS, "RecoverEvents: Error!! Could not write the event log file!\n");
        ::unlink(work);
        return KQL_STATUS_FAILURE;
    }
    int32_t copied = SMFileCopyAndSync(work, store, 1);
    ::unlink(work);
    return copied == 0 ? KQL_STATUS_SUCCESS : static_cast<uint32_t>(copied);
}

// Replaces *buffer with a copy of its first validSize bytes.
uint32_t shrinkBuffer(uint8_t **buffer, uint32_t validSize)
{
    auto *copy = static_cast<uint8_t *>(SMAllocMem(validSize));
    if (copy == nullptr)
        return KQL_STATUS_NO_MEMORY;
    if (validSize > 0)
        std::memcpy(copy, *buffer, validSize);
    SMFreeMem(*buffer);
    *buffer = copy;
    return KQL_STATUS_SUCCESS;
}

// Writes every byte, or fails with errno set. An armed short-write fault
// writes the first half and then fails as a full disk does.
bool writeAll(int fd, const uint8_t *data, size_t size)
{
    bool cutShort = SMFaultHit(SM_FAULT_SHORT_WRITE) != 0;
    size_t limit = cutShort ? size / 2 : size;
    size_t done = 0;
    while (done < limit) {
        ssize_t n = ::write(fd, data + done, limit - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    if (cutShort) {
        errno = ENOSPC;
        return false;
    }
    return true;
}

uint32_t loadFile(const char *caller, const char *path, uint32_t size, uint8_t **outBuffer,
                  uint32_t offset, bool terminated)
{
    if (outBuffer == nullptr)
        return KQL_STATUS_FAILURE;
    *outBuffer = nullptr;
    if (path == nullptr || size == 0) {
        KQLLOG(DLOG_PROGRESS, "LoadFileToMemory: Error!! Invalid input!! \n");
        return KQL_STATUS_FAILURE;
    }
    uint32_t allocation = terminated ? size + 1 : size;
    if (allocation < size)
        return KQL_STATUS_FAILURE;
    auto *buffer = static_cast<uint8_t *>(SMAllocMem(allocation));
    if (buffer == nullptr) {
        KQLLOG(DLOG_PROGRESS, "%s: failed to allocate %u bytes", caller, allocation);
        return KQL_STATUS_NO_MEMORY;
    }
    if (terminated)
        std::memset(buffer, 0, allocation);
    File file(path, "rb");
    bool ok = static_cast<bool>(file);
    // fseeko: a long is 32 bits on 32-bit targets, an off_t 64.
    if (ok && offset != 0 && ::fseeko(file.get(), static_cast<off_t>(offset), SEEK_SET) != 0) {
        KQLLOG(DLOG_PROGRESS, "LoadFileToMemory: Error!! Could not fseek the %s file!! \n", path);
        ok = false;
    }
    if (ok)
        ok = std::fread(buffer, 1, size, file.get()) == size;
    if (!ok) {
        KQLLOG(DLOG_PROGRESS, "%s: could not read %u bytes of %s", caller, size, path);
        SMFreeMem(buffer);
        return KQL_STATUS_FAILURE;
    }
    *outBuffer = buffer;
    return KQL_STATUS_SUCCESS;
}

// The stored number of the whole record at offset and the offset after it;
// false when no whole record lies there.
bool storedNumberAt(const uint8_t *buffer, uint32_t size, uint32_t offset, uint32_t &stored,
                    uint32_t &next)
{
    if (offset >= size || size - offset < KQL_HDR_LEN)
        return false;
    uint32_t recordSize = KQLRecSize(buffer + offset);
    if (recordSize < KQL_HDR_LEN || recordSize > size - offset)
        return false;  // only checked payloads come here; never walk past one
    stored = KQLRecSeqNumber(buffer + offset);
    next = offset + recordSize;
    return true;
}

// The stored numbers of up to two records from offset on.
struct Followers {
    uint32_t seq[2] = {0, 0};
    int count = 0;
};

Followers followersOf(const uint8_t *buffer, uint32_t size, uint32_t offset)
{
    Followers followers;
    uint32_t next = 0;
    while (followers.count < 2 &&
           storedNumberAt(buffer, size, offset, followers.seq[followers.count], next)) {
        followers.count++;
        offset = next;
    }
    return followers;
}

// A forward jump is continued when the next records carry the numbers after
// it, and undercut when one of them lies at or below it: the sequence then
// goes on below the jump, so the jump is the damage, not they.
bool continued(uint32_t number, const Followers &followers)
{
    return (followers.count > 0 && followers.seq[0] == number + 1) ||
           (followers.count > 1 && followers.seq[1] == number + 2);
}

bool undercut(uint32_t number, const Followers &followers)
{
    for (int i = 0; i < followers.count; i++)
        if (followers.seq[i] <= number)
            return true;
    return false;
}

// The first record has no number before it: it keeps its own unless the
// next record lies at or below it and the sequence goes on from the next
// one (or nothing follows); it then takes the number below the next one.
uint32_t firstNumber(uint32_t stored, const Followers &followers)
{
    const uint32_t *next = followers.seq;
    bool overtaken = followers.count > 0 && next[0] <= stored;
    bool nextConfirmed = followers.count == 1 || (followers.count > 1 && next[1] == next[0] + 1);
    if (overtaken && nextConfirmed)
        return next[0] > 1 ? next[0] - 1 : 1;
    return stored != 0 ? stored : 1;
}

uint32_t laterNumber(uint32_t stored, uint32_t first, uint32_t last, const Followers &followers)
{
    uint32_t due = last + 1;
    if (stored == due)
        return stored;
    // The offline tools run without the engine's tunables.
    uint32_t limit = gMaxNumEventsCached != 0 ? gMaxNumEventsCached : IKQLGetMaxNumEventsCached();
    bool holdable = stored > due && stored - first < limit;
    return holdable && (continued(stored, followers) || !undercut(stored, followers)) ? stored : due;
}

// A store file kept open for appends, so that an event costs one write and
// not an open, a write and a close. The descriptor follows the path: when a
// rewrite renamed a new file over it, or a clear removed it, the next append
// opens the file that the path names now.
struct HeldFile {
    kql::Fd fd;
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;
    bool written = false;  // appended to since the last sync
    bool opened = false;   // (re)opened since the last sync: its directory entry may be new

    // What was appended and not yet synced is forced out first: a pass's
    // records must reach storage even when the descriptor goes before the
    // pass ends.
    void close()
    {
        if (fd && written)
            ::fdatasync(fd.get());
        fd.reset();
        path.clear();
        written = false;
    }
};

std::mutex gHeldMutex;
HeldFile gHeldEvents;
HeldFile gHeldComments;

// Creates a missing event.log with its version word, whole: the word goes
// to an exclusive work file that is then linked in place, which never
// replaces anything already at the path (a log, or a planted link).
void createMissingEventLog(const char *path)
{
    struct stat st {};
    if (::lstat(path, &st) == 0 || errno != ENOENT)
        return;
    char work[KQL_PATH_MAX];
    kql::Fd fd(KQLCreateWorkFile(path, work, sizeof work));
    if (!fd)
        return;
    uint8_t version[KQL_VERSION_WORD_LEN];
    kql_put_u32(version, KQLOG_FILE_VERSION);
    if (writeAll(fd.get(), version, sizeof version) && fd.close() && ::link(work, path) == 0)
        KQLLOG(DLOG_PROGRESS, "SerializeKQLog: %s was missing; created with its version word\n", path);
    ::unlink(work);
}

// Makes the folder that holds path (after a clear or a removed folder).
bool makeParentDirs(const char *path)
{
    const char *slash = std::strrchr(path, '/');
    if (slash == nullptr || slash == path)
        return true;
    return KQLMakeDirs(std::string(path, static_cast<size_t>(slash - path)).c_str()) == 0;
}

// The held descriptor for path, (re)opened when the path names another file
// than the one held; the current length of the file in *length.
bool holdFor(HeldFile &held, const char *path, off_t *length)
{
    struct stat st {};
    bool present = ::lstat(path, &st) == 0;
    if (held.fd && present && held.path == path && st.st_dev == held.dev &&
        st.st_ino == held.ino) {
        *length = st.st_size;
        return true;
    }
    held.close();
    // The path was resolved without making its folder: a present file
    // proves the folder, and only a missing one needs it made again.
    if (!present && !makeParentDirs(path))
        return false;
    if (!present && &held == &gHeldEvents)
        createMissingEventLog(path);
    kql::Fd fd(KQLOpenFdForWrite(path, "a"));
    if (!fd || ::fstat(fd.get(), &st) != 0)
        return false;
    held.fd = std::move(fd);
    held.path = path;
    held.dev = st.st_dev;
    held.ino = st.st_ino;
    held.opened = true;
    *length = st.st_size;
    return true;
}

// KQLAppendWhole over a held descriptor.
uint32_t appendHeld(HeldFile &held, const char *path, const void *data, uint32_t size)
{
    std::lock_guard<std::mutex> lock(gHeldMutex);
    off_t length = 0;
    if (!holdFor(held, path, &length))
        return KQL_STATUS_FAILURE;
    if (!writeAll(held.fd.get(), static_cast<const uint8_t *>(data), size)) {
        int err = errno;
        if (::ftruncate(held.fd.get(), length) != 0)
            KQLLOG(DLOG_ERROR, "KQLAppendWhole: %s could not be cut back to %lld bytes, errno %d",
                   path, static_cast<long long>(length), errno);
        KQLLOG(DLOG_PROGRESS, "KQLAppendWhole: %u bytes not appended to %s, errno %d", size, path,
               err);
        // Opened anew at the next append: a descriptor that failed once is
        // not trusted with the next record.
        held.close();
        errno = err;
        return KQL_STATUS_FAILURE;
    }
    held.written = true;
    return KQL_STATUS_SUCCESS;
}

// Takes what a sync of held must force to storage: a descriptor of the
// file when it was written to, so that the fdatasync can run without the
// held-file lock (appends go on meanwhile, and a file closed or replaced
// meanwhile is still synced through its own descriptor). False when the
// descriptor cannot be duplicated.
bool takeHeld(HeldFile &held, kql::Fd &out, std::string &path, bool &directory)
{
    bool ok = true;
    if (held.fd && held.written) {
        out.reset(::fcntl(held.fd.get(), F_DUPFD_CLOEXEC, 0));
        if (!out) {
            KQLLOG(DLOG_ERROR, "KQLSyncStoreFiles: %s cannot be synced, errno %d", held.path.c_str(),
                   errno);
            ok = false;
        }
        path = held.path;
        held.written = false;
    }
    if (held.opened) {
        directory = true;
        held.opened = false;
    }
    return ok;
}

bool syncTaken(const kql::Fd &fd, const std::string &path)
{
    if (!fd)
        return true;
    if (SMFaultHit(SM_FAULT_SYNC) != 0) {
        errno = EIO;
    } else if (::fdatasync(fd.get()) == 0) {
        KQLLOG(DLOG_TRACE, "KQLSyncStoreFiles: %s forced to storage", path.c_str());
        return true;
    }
    KQLLOG(DLOG_ERROR, "KQLSyncStoreFiles: fdatasync of %s failed, errno %d", path.c_str(), errno);
    return false;
}

}  // namespace

extern "C" int KQLStoreFilePath(const char *file, char *out)
{
    return KQLBuildPath(KQL_STORE_DIR, file, out, KQL_PATH_MAX);
}

extern "C" int KQLStoreFileName(const char *file, char *out)
{
    if (file == nullptr)
        return -1;
    return KQLResolvePath((std::string(KQL_STORE_DIR) + file).c_str(), out, KQL_PATH_MAX);
}

extern "C" int KQLRuntimeFilePath(const char *file, char *out)
{
    return KQLBuildPath(KQL_RUNTIME_DIR, file, out, KQL_PATH_MAX);
}

extern "C" int KQLArchiveFilePath(const char *file, char *out)
{
    return KQLBuildPath(IKQL_ARCHIVE_MNT, file, out, KQL_PATH_MAX);
}

extern "C" uint32_t GetFileSize(const char *path, uint32_t *size)
{
    if (path == nullptr) {
        KQLLOG(DLOG_PROGRESS, "GetFileSize: File name is NULL\n");
        return KQL_STATUS_FAILURE;
    }
    struct stat st {};
    if (::stat(path, &st) != 0)
        return KQL_STATUS_FAILURE;
    if (size != nullptr)
        *size = static_cast<uint32_t>(st.st_size);
    return KQL_STATUS_SUCCESS;
}

extern "C" uint32_t CheckEventLogFile(void)
{
    char eventLog[KQL_PATH_MAX];
    char comments[KQL_PATH_MAX];
    if (KQLStoreFilePath(KQL_EVENT_LOG_FILE, eventLog) != 0 ||
        KQLStoreFilePath(KQL_COMMENT_LOG_FILE, comments) != 0)
        return KQL_STATUS_FAILURE;

    // Shorter than its version word (a creation torn by power loss) is as
    // good as missing: records appended after a torn word would be lost.
    uint32_t size = 0;
    if (GetFileSize(eventLog, &size) == KQL_STATUS_SUCCESS && size >= sizeof(uint32_t)) {
        if (fileExists(comments))
            return KQL_STATUS_SUCCESS;
        KQLLOG(DLOG_PROGRESS, "CheckEventLogFile: No Comment Log File exists. Creating a new one. \n");
        File created(KQLOpenForWrite(comments, "wb"));
        if (!created || !created.close()) {
            KQLLOG(DLOG_PROGRESS, "CheckEventLogFile: Error!! Could not create the comment log file!! \n");
            return KQL_STATUS_FAILURE;
        }
        return KQL_STATUS_COMMENTS_CREATED;
    }

    KQLLOG(DLOG_PROGRESS, "CheckEventLogFile: %s File does not exist. Creating a new one. \n",
           eventLog);
    // The new log appears whole, with its version word, or not at all.
    uint8_t version[KQL_VERSION_WORD_LEN];
    kql_put_u32(version, KQLOG_FILE_VERSION);
    if (KQLReplaceWhole(eventLog, version, sizeof version) != KQL_STATUS_SUCCESS) {
        KQLLOG(DLOG_PROGRESS, "CheckEventLogFile: Error!! Could not create the event log file!! \n");
        return KQL_STATUS_FAILURE;
    }
    File created(KQLOpenForWrite(comments, "wb"));
    if (!created || !created.close()) {
        KQLLOG(DLOG_PROGRESS, "CheckEventLogFile: Error!! Could not create the comment log file!! \n");
        return KQL_STATUS_FAILURE;
    }
    return KQL_STATUS_EVENTLOG_CREATED;
}

extern "C" uint32_t LoadFileToMemory(const char *path, uint32_t size, uint8_t **outBuffer,
                                     uint32_t offset)
{
    return loadFile("LoadFileToMemory", path, size, outBuffer, offset, false);
}

extern "C" uint32_t LoadPreviousSeqFileToMemory(const char *path, uint32_t size,
                                                uint8_t **outBuffer, uint32_t offset)
{
    return loadFile("LoadPreviousSeqFileToMemory", path, size, outBuffer, offset, true);
}

extern "C" uint32_t InsertKQLEventForLogCorruption(const char *messageID, const char *text)
{
    // Repairs are reported as LOG201 is, under their own message ID.
    KQLOwnEvent event = KQLOwnLogRecovered;
    if (const KQLOwnEvent *known = KQLFindOwnEvent(messageID))
        event = *known;
    else
        event.messageID = messageID;
    uint32_t status = IKQLSubmitOwnEvent(&event, text, nullptr, nullptr);
    if (status != KQL_STATUS_SUCCESS)
        KQLLOG(DLOG_PROGRESS, "InsertKQLEventForLogCorruption: KQLOGSubmitEvent(%s) returned %u",
               messageID, status);
    return status;
}

extern "C" uint32_t RecoverEvents(uint8_t **buffer, uint32_t validSize)
{
    KQLLOG(DLOG_PROGRESS, "RecoverEvents: Event Log File corrupted. Creating a new one. \n");
    if (buffer == nullptr || *buffer == nullptr)
        return KQL_STATUS_FAILURE;
    if (validSize != 0) {
        uint32_t status = shrinkBuffer(buffer, validSize);
        if (status != KQL_STATUS_SUCCESS)
            return status;  // the file is left as it was; the next load retries
    }
    uint32_t status = rewriteEventLog(*buffer, validSize);
    if (status != KQL_STATUS_SUCCESS)
        return status;
    InsertKQLEventForLogCorruption("LOG201", "Recovered from KQ Log corruption");
    return KQL_STATUS_SUCCESS;
}

extern "C" uint32_t RecoverComments(uint8_t **buffer, uint32_t validSize)
{
    if (buffer == nullptr || *buffer == nullptr)
        return KQL_STATUS_FAILURE;
    if (shrinkBuffer(buffer, validSize) != KQL_STATUS_SUCCESS) {
        KQLLOG(DLOG_PROGRESS, "RecoverComments: failed to allocate cache\n");
        return KQL_STATUS_NO_MEMORY;
    }
    InsertKQLEventForLogCorruption("LOG202", "Recovered from KQ Log comments file corruption");
    return KQL_STATUS_SUCCESS;
}

namespace {

const char *faultName(KQLRecordFault fault)
{
    switch (fault) {
    case KQL_RECORD_HEADER_CUT: return "header cut off";
    case KQL_RECORD_TOO_SMALL: return "too small";
    case KQL_RECORD_PAST_END: return "runs past the end";
    case KQL_RECORD_BAD_CATEGORY: return "category out of range";
    case KQL_RECORD_BAD_SEVERITY: return "severity out of range";
    case KQL_RECORD_BAD_TAG: return "tag is not 4";
    case KQL_RECORD_BAD_ITEMS: return "items do not end at its size";
    case KQL_RECORD_BAD_TEXT: return "value does not end at its length";
    default: return "sound";
    }
}

// Walks a payload as the load does and moves its kept records together in
// place. Returns the size of the kept records; damaged is set when any byte
// was dropped, each dropped span logged with its offsets in the file (the
// payload begins base bytes into it).
uint32_t keepGoodRecords(uint8_t *records, uint32_t size, KQLRecordWalk walk, const char *caller,
                         const char *file, uint32_t base, bool &damaged)
{
    damaged = false;
    uint32_t kept = 0;
    for (const KQLWalkStep &step : KQLWalkSteps(walk, records, size)) {
        if (step.fault == KQL_RECORD_SOUND) {
            if (kept != step.offset)
                std::memmove(records + kept, records + step.offset, step.length);
            kept += step.length;
            continue;
        }
        damaged = true;
        const uint32_t end = step.offset + step.length;
        KQLLOG(DLOG_PROGRESS, "%s: %s bytes %u to %u dropped: the record there is damaged (%s)%s%u\n", caller,
               file, base + step.offset, base + end, faultName(step.fault),
               end < size ? "; the next whole record is at " : "; the file ends at ", base + end);
    }
    return kept;
}

}  // namespace

extern "C" uint32_t KQLKeepSoundEvents(uint8_t *records, uint32_t size)
{
    bool damaged = false;
    return records == nullptr ? 0
                              : keepGoodRecords(records, size, KQLWalkEventRecords, "KQLKeepSoundEvents",
                                                KQL_EVENT_LOG_FILE, KQL_VERSION_WORD_LEN, damaged);
}

extern "C" uint32_t KQLKeepSoundComments(uint8_t *records, uint32_t size)
{
    bool damaged = false;
    return records == nullptr ? 0
                              : keepGoodRecords(records, size, KQLWalkCommentRecords, "KQLKeepSoundComments",
                                                KQL_COMMENT_LOG_FILE, 0, damaged);
}

extern "C" uint32_t CheckEventsForCorruption(uint8_t **buffer, uint32_t *size)
{
    if (buffer == nullptr || *buffer == nullptr || size == nullptr)
        return KQL_STATUS_FAILURE;
    bool damaged = false;
    uint32_t kept = keepGoodRecords(*buffer, *size, KQLWalkEventRecords, "CheckEventsForCorruption",
                                    KQL_EVENT_LOG_FILE, KQL_VERSION_WORD_LEN, damaged);
    if (!damaged)
        return KQL_STATUS_SUCCESS;
    KQLLOG(DLOG_PROGRESS, "CheckEventsForCorruption: Detected event.log corruption\n");
    KQLLOG(DLOG_TRACE, "CheckEventsForCorruption: valid size %u of %u", kept, *size);
    uint32_t status = RecoverEvents(buffer, kept);
    *size = kept;
    return status;
}

extern "C" uint32_t CheckCommentsForCorruption(uint8_t **buffer, uint32_t *size)
{
    if (buffer == nullptr || *buffer == nullptr || size == nullptr)
        return KQL_STATUS_FAILURE;
    bool damaged = false;
    uint32_t kept = keepGoodRecords(*buffer, *size, KQLWalkCommentRecords, "CheckCommentsForCorruption",
                                    KQL_COMMENT_LOG_FILE, 0, damaged);
    if (!damaged)
        return KQL_STATUS_SUCCESS;
    KQLLOG(DLOG_PROGRESS, "CheckCommentsForCorruption: comment file corruption detected \n");
    uint32_t status = RecoverComments(buffer, kept);
    *size = kept;
    return status;
}

extern "C" uint32_t ReadStartEndSeqNum(uint8_t *buffer, uint32_t size, uint32_t *start,
                                       uint32_t *end)
{
    uint32_t first = 0;
    uint32_t last = 0;
    KQLPlanSeqNumbers(
        buffer, size,
        [](void *context, uint32_t offset, uint32_t stored, uint32_t given) {
            KQLLOG(DLOG_PROGRESS, "ReadStartEndSeqNum: record at %u renumbered from %u to %u\n", offset,
                   stored, given);
            KQLRecSetSeqNumber(static_cast<uint8_t *>(context) + offset, given);
        },
        buffer, &first, &last);
    if (start != nullptr)
        *start = first;
    if (end != nullptr)
        *end = last;
    KQLLOG(DLOG_PROGRESS, "ReadStartEndSeqNum: *startSeq=%u, *endSeq=%u\n", first, last);
    return KQL_STATUS_SUCCESS;
}

extern "C" uint32_t KQLAppendWhole(const char *path, const void *data, uint32_t size)
{
    if (path == nullptr || (data == nullptr && size > 0)) {
        errno = EINVAL;
        return KQL_STATUS_FAILURE;
    }
    kql::Fd fd(KQLOpenFdForWrite(path, "a"));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0)
        return KQL_STATUS_FAILURE;
    if (!writeAll(fd.get(), static_cast<const uint8_t *>(data), size)) {
        int err = errno;
        if (::ftruncate(fd.get(), st.st_size) != 0)
            KQLLOG(DLOG_ERROR, "KQLAppendWhole: %s could not be cut back to %lld bytes, errno %d",
                   path, static_cast<long long>(st.st_size), errno);
        KQLLOG(DLOG_PROGRESS, "KQLAppendWhole: %u bytes not appended to %s, errno %d", size, path,
               err);
        errno = err;
        return KQL_STATUS_FAILURE;
    }
    if (!fd.close())
        KQLLOG(DLOG_PROGRESS, "KQLAppendWhole: closing %s reported errno %d", path, errno);
    return KQL_STATUS_SUCCESS;
}

extern "C" uint32_t KQLReplaceWhole(const char *path, const void *data, uint32_t size)
{
    if (path == nullptr || (data == nullptr && size > 0)) {
        errno = EINVAL;
        return KQL_STATUS_FAILURE;
    }
    char work[KQL_PATH_MAX];
    kql::Fd fd(KQLCreateWorkFile(path, work, sizeof work));
    if (!fd)
        return KQL_STATUS_FAILURE;
    bool ok = writeAll(fd.get(), static_cast<const uint8_t *>(data), size);
    ok = fd.close() && ok;
    if (ok && ::rename(work, path) == 0)
        return KQL_STATUS_SUCCESS;
    int err = errno;
    ::unlink(work);
    KQLLOG(DLOG_PROGRESS, "KQLReplaceWhole: %s not replaced, errno %d", path, err);
    errno = err;
    return KQL_STATUS_FAILURE;
}

extern "C" void KQLPlanSeqNumbers(const uint8_t *buffer, uint32_t size, KQLSeqRenumberVisit visit,
                                  void *context, uint32_t *start, uint32_t *end)
{
    uint32_t first = 0;
    uint32_t last = 0;
    bool started = false;
    uint32_t offset = 0;
    uint32_t stored = 0;
    uint32_t next = 0;
    while (buffer != nullptr && storedNumberAt(buffer, size, offset, stored, next)) {
        Followers followers = followersOf(buffer, size, next);
        uint32_t given = started ? laterNumber(stored, first, last, followers)
                                 : firstNumber(stored, followers);
        if (given != stored && visit != nullptr)
            visit(context, offset, stored, given);
        if (!started)
            first = given;
        started = true;
        last = given;
        offset = next;
    }
    if (start != nullptr)
        *start = first;
    if (end != nullptr)
        *end = last;
}

extern "C" int KQLRecordTakesComment(const uint8_t *record)
{
    return record != nullptr && KQLRecTlvCount(record) <= KQL_MAX_TLV_COUNT ? 1 : 0;
}

extern "C" uint32_t KQLHighestEventSeqNumber(const uint8_t *buffer, uint32_t size)
{
    uint32_t highest = 0;
    uint32_t offset = 0;
    uint32_t stored = 0;
    uint32_t next = 0;
    while (buffer != nullptr && storedNumberAt(buffer, size, offset, stored, next)) {
        const uint8_t *record = buffer + offset;
        // The pipeline's item is the record's last one: events stored before
        // producers' items were dropped may carry one of those before it.
        bool numbered = false;
        uint32_t number = 0;
        KQLItemIter it;
        KQLItemIterInit(&it, record);
        uint32_t item = 0;
        while (KQLItemIterNext(&it, &item)) {
            if (KQLTlvTag(record + item) == TLV_TAG_KQL_EventSeqNumber && KQLTlvLength(record + item) == 4) {
                number = kql_get_u32(KQLTlvValue(record + item));
                numbered = true;
            }
        }
        if (numbered && number > highest)
            highest = number;
        offset = next;
    }
    return highest;
}


extern "C" uint32_t SerializeKQLog(const KQLogEventHeader *record)
{
    char path[KQL_PATH_MAX];
    if (record == nullptr || KQLStoreFileName(KQL_EVENT_LOG_FILE, path) != 0)
        return KQL_STATUS_FAILURE;
    if (appendHeld(gHeldEvents, path, record, KQLRecSize(record)) != KQL_STATUS_SUCCESS) {
        if (errno == ENOENT || errno == EACCES || errno == ELOOP || errno == EPERM)
            KQLLOG(DLOG_PROGRESS, "SerializeKQLog: Could not open the event log file!! \n");
        else
            KQLLOG(DLOG_PROGRESS, "SerializeKQLog: Error!! Could not write in the event log file!\n");
        return KQL_STATUS_FAILURE;
    }
    return KQL_STATUS_SUCCESS;
}

extern "C" uint32_t SerializeComments(const KQLogEventHeader *commentRecord)
{
    const auto *bytes = reinterpret_cast<const uint8_t *>(commentRecord);
    if (bytes == nullptr || KQLRecSize(bytes) < KQL_HDR_DECLARED_LEN ||
        KQLTlvTag(bytes + KQL_HDR_LEN) != TLV_TAG_KQL_Comment ||
        KQL_HDR_DECLARED_LEN + KQLTlvLength(bytes + KQL_HDR_LEN) > KQLRecSize(bytes)) {
        KQLLOG(DLOG_PROGRESS, "SerializeComments: pCommentTLV is NULL or tag is not correct!! \n");
        return KQL_STATUS_FAILURE;
    }
    char path[KQL_PATH_MAX];
    if (KQLStoreFileName(KQL_COMMENT_LOG_FILE, path) != 0)
        return KQL_STATUS_FAILURE;
    // seqNumber and the item go out in one write, so that a full disk can
    // never leave a comment record without its item.
    uint32_t itemSize = KQL_TLV_HDR_LEN + KQLTlvLength(bytes + KQL_HDR_LEN);
    std::vector<uint8_t> fileRecord(4 + itemSize);
    std::memcpy(fileRecord.data(), bytes + KQL_HDR_OFF_SEQNUMBER, 4);
    std::memcpy(fileRecord.data() + 4, bytes + KQL_HDR_LEN, itemSize);
    if (appendHeld(gHeldComments, path, fileRecord.data(), 4 + itemSize) != KQL_STATUS_SUCCESS) {
        if (errno == ENOENT || errno == EACCES || errno == ELOOP || errno == EPERM)
            KQLLOG(DLOG_PROGRESS, "SerializeComments: Could not open the comments file!! \n");
        else
            KQLLOG(DLOG_PROGRESS,
                   "SerializeComments: Error!! Could not write comment data to the comment file!\n");
        return KQL_STATUS_FAILURE;
    }
    return KQL_STATUS_SUCCESS;
}

extern "C" uint32_t GetKQLogVersion(uint32_t *version)
{
    if (version != nullptr)
        *version = 0;
    char path[KQL_PATH_MAX];
    if (KQLStoreFilePath(KQL_EVENT_LOG_FILE, path) != 0)
        return KQL_STATUS_FAILURE;
    File file(path, "rb");
    if (!file) {
        KQLLOG(DLOG_PROGRESS, "GetKQLogVersion: Could not open the KQ log file!!\n");
        return KQL_STATUS_FAILURE;
    }
    uint8_t word[KQL_VERSION_WORD_LEN];
    if (std::fread(word, 1, sizeof word, file.get()) != sizeof word) {
        KQLLOG(DLOG_PROGRESS, "GetKQLogVersion: Error in reading the version number from KQ log file\n");
        return KQL_STATUS_FAILURE;
    }
    if (version != nullptr)
        *version = kql_get_u32(word);
    return KQL_STATUS_SUCCESS;
}

extern "C" uint32_t GetKQLSize(uint32_t *size)
{
    char eventLog[KQL_PATH_MAX];
    char comments[KQL_PATH_MAX];
    uint32_t events = 0;
    uint32_t notes = 0;
    if (size != nullptr)
        *size = 0;
    if (KQLStoreFilePath(KQL_EVENT_LOG_FILE, eventLog) != 0 ||
        GetFileSize(eventLog, &events) != KQL_STATUS_SUCCESS)
        return KQL_STATUS_FAILURE;
    if (size != nullptr)
        *size = events;
    if (KQLStoreFilePath(KQL_COMMENT_LOG_FILE, comments) != 0 ||
        GetFileSize(comments, &notes) != KQL_STATUS_SUCCESS)
        return KQL_STATUS_FAILURE;
    if (size != nullptr)
        *size = events + notes;
    return KQL_STATUS_SUCCESS;
}

extern "C" uint32_t cp(const char *source, const char *destination)
{
    File in(source != nullptr ? source : "", "rb");
    if (!in) {
        KQLLOG(DLOG_PROGRESS, "File open failed: %s\n", source != nullptr ? source : "(null)");
        return 1;
    }
    File out(KQLOpenForWrite(destination != nullptr ? destination : "", "wb"));
    if (!out) {
        KQLLOG(DLOG_PROGRESS, "File open failed: %s\n",
               destination != nullptr ? destination : "(null)");
        return 1;
    }
    char chunk[16384];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, in.get())) > 0) {
        if (!out.write(chunk, n))
            return 1;
    }
    return out.close() ? 0 : 1;
}

struct KQLStoreSync {
    kql::Fd events, comments;
    std::string eventsPath, commentsPath;
    bool directory = false;
    bool ok = true;
};

extern "C" KQLStoreSync *KQLTakeStoreSync(void)
{
    auto sync = std::make_unique<KQLStoreSync>();
    {
        std::lock_guard<std::mutex> lock(gHeldMutex);
        sync->ok = takeHeld(gHeldEvents, sync->events, sync->eventsPath, sync->directory);
        sync->ok = takeHeld(gHeldComments, sync->comments, sync->commentsPath, sync->directory) && sync->ok;
    }
    if (sync->ok && !sync->events && !sync->comments && !sync->directory)
        return nullptr;
    return sync.release();
}

extern "C" uint32_t KQLRunStoreSync(KQLStoreSync *taken)
{
    std::unique_ptr<KQLStoreSync> sync(taken);
    if (!sync)
        return KQL_STATUS_SUCCESS;
    bool ok = syncTaken(sync->events, sync->eventsPath);
    ok = syncTaken(sync->comments, sync->commentsPath) && ok;
    if (sync->directory) {
        // A file created since the last pass needs its directory entry on
        // storage as well.
        char dir[KQL_PATH_MAX];
        if (KQLResolvePath(KQL_STORE_DIR, dir, sizeof dir) == 0) {
            kql::Fd fd(::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (fd && ::fsync(fd.get()) != 0)
                ok = false;
        }
    }
    return ok && sync->ok ? KQL_STATUS_SUCCESS : KQL_STATUS_FAILURE;
}

extern "C" uint32_t KQLSyncStoreFiles(void)
{
    return KQLRunStoreSync(KQLTakeStoreSync());
}

extern "C" void KQLCloseStoreFiles(void)
{
    std::lock_guard<std::mutex> lock(gHeldMutex);
    gHeldEvents.close();
    gHeldComments.close();
}
