// Debug-only events go to a pair of rotating JSON files in the archive
// directory; feature-usage events to a collection file that an outside
// program collects once it has grown large.
#include "side/kqldebuglog.h"

#include <json/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "engine/ikqlglobals.h"
#include "platform/background.h"
#include "platform/dlog.h"
#include "platform/kqlhold.hpp"
#include "platform/kqlpaths.h"
#include "platform/kqlsafefile.h"
#include "platform/sm.h"
#include "records/kqlitems.hpp"
#include "records/kqlitemtext.hpp"
#include "records/kqlogsupt.h"

namespace {

// The size is compared before a message is added and must be exceeded, so a file of exactly this
// many bytes still grows and can end up larger.
constexpr off_t kFullSize = 262143;
constexpr unsigned kFeatureCheckEvery = 5000;
constexpr off_t kCollectSize = 2097152;

// Gives paths such as debuglog-1.json in the archive directory, or an empty string when the path
// cannot be built.
std::string debugLogPath(const char *number)
{
    char name[64];
    std::snprintf(name, sizeof name, "%s-%s.json", "debuglog", number);
    char path[KQL_PATH_MAX];
    return KQLBuildPath(IKQL_ARCHIVE_MNT, name, path, sizeof path) == 0 ? std::string(path) : "";
}

bool sizeOf(const std::string &path, off_t &size)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return false;
    size = st.st_size;
    return true;
}

// Falls back to the number as text, so a value without a known name still shows up in the JSON.
std::string nameOr(const char *name, unsigned value)
{
    return name != nullptr ? std::string(name) : std::to_string(value);
}

// Picks the file to write and whether it starts a new document; false when
// the files cannot be measured or rotated.
bool chooseTarget(std::string &target, bool &fresh)
{
    // File 1 fills first, then file 2. When file 2 is full it takes the place of file 1 and a new
    // file 2 is begun, so about two files' worth of messages is kept.
    const std::string older = debugLogPath("1");
    const std::string newer = debugLogPath("2");
    off_t size = 0;
    if (fileExists(newer.c_str())) {
        if (!sizeOf(newer, size))
            return false;
        if (size > kFullSize) {
            // A failed unlink is only logged because the rename replaces an existing file 1
            // anyway. A failed rename stops the write, as file 2 would otherwise keep growing.
            if (::unlink(older.c_str()) != 0)
                KQLLOG(DLOG_PROGRESS, "SerializeDebugLogs: unlink of file fails");
            if (std::rename(newer.c_str(), older.c_str()) != 0)
                return false;
            target = newer;
            fresh = true;
        } else {
            target = newer;
            fresh = false;
        }
        return true;
    }
    if (fileExists(older.c_str())) {
        if (!sizeOf(older, size))
            return false;
        // File 2 does not exist at this point, so a full file 1 moves writing on to a new file 2
        // and nothing has to be renamed.
        fresh = size > kFullSize;
        target = fresh ? newer : older;
        return true;
    }
    target = older;
    fresh = true;
    return true;
}

Json::Value messageObject(const KQLogEventHeader *record, const void *message, uint16_t length,
                          const char *resolution, const char *description)
{
    Json::Value object(Json::objectValue);
    char messageID[KQL_MSGID_FIELD_LEN + 1];
    KQLRecCopyMessageID(record, messageID);
    object["ID"] = messageID;
    const auto *text = static_cast<const char *>(message);
    // The message is included only when its last byte is a NUL; otherwise the member is left out.
    // Going through c_str() also ends the text at the first NUL within it.
    if (length > 0 && text[length - 1] == '\0')
        object["Message"] = std::string(text, length - 1).c_str();
    object["Timestamp"] = KQLLocalTimeText(KQLRecTimestamp(record));
    object["PreviousSequence"] = Json::UInt(KQLRecSeqNumber(record));
    object["Detailed Description"] = description;
    object["Resolution"] = resolution;
    object["Category"] = nameOr(KQLCategoryName(KQLRecCategory(record)), KQLRecCategory(record));
    object["Severity"] = nameOr(KQLSeverityName(KQLRecSeverity(record)), KQLRecSeverity(record));
    return object;
}

// Repeats after short writes and interrupted calls until all the text is out. A write that returns
// 0 counts as failure, since repeating it could loop forever.
bool writeAll(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Adds one message by reading the whole document, appending to its array and writing everything to
// a work file that then replaces the target. With fresh set, the target is not read. The rewrite
// cost stays bounded because chooseTarget moves on from large files.
uint32_t writeDocument(const std::string &target, bool fresh, Json::Value message)
{
    Json::Value root(Json::objectValue);
    if (!fresh) {
        std::ifstream in(target);
        if (!in) {
            KQLLOG(DLOG_PROGRESS, "SerializeDebugLogs: could not open the debug log file for reading");
            return KQL_STATUS_FAILURE;
        }
        Json::CharReaderBuilder reader;
        std::string errors;
        if (!Json::parseFromStream(reader, in, &root, &errors) || !root.isObject())
            root = Json::Value(Json::objectValue);  // a damaged file is replaced
    }
    // Only the Messages member is replaced, so other members of an existing document survive. If
    // it is missing or not an array, a new array is started.
    Json::Value messages = root.isMember("Messages") && root["Messages"].isArray()
                               ? root["Messages"]
                               : Json::Value(Json::arrayValue);
    messages.append(std::move(message));
    root["Messages"] = messages;

    Json::StreamWriterBuilder writer;
    writer["indentation"] = "\t";
    std::ostringstream text;
    std::unique_ptr<Json::StreamWriter> stream(writer.newStreamWriter());
    stream->write(root, &text);
    const std::string document = text.str();

    // A work file of its own, created exclusively beside the target.
    char work[KQL_PATH_MAX];
    // The work file sits in the target's directory, so the final rename stays on one file system
    // and swaps the files in one step. Readers see the old document or the new one, not a
    // half-written one.
    kql::Fd fd(KQLCreateWorkFile(target.c_str(), work, sizeof work));
    if (!fd) {
        KQLLOG(DLOG_PROGRESS, "SerializeDebugLogs: could not write to the debug file");
        return KQL_STATUS_FAILURE;
    }
    // Readable by others, as the files were before.
    ::fchmod(fd.get(), 0644);
    // The result of close counts too, because some write errors are reported only there. The
    // rename must not happen before both have succeeded, or a truncated document would replace a
    // good one.
    if (!writeAll(fd.get(), document) || !fd.close()) {
        KQLLOG(DLOG_PROGRESS, "SerializeDebugLogs: could not write to the debug file");
        ::unlink(work);
        return KQL_STATUS_FAILURE;
    }
    if (std::rename(work, target.c_str()) != 0) {
        KQLLOG(DLOG_PROGRESS, "SerializeDebugLogs: could not write to the debug file");
        ::unlink(work);
        return KQL_STATUS_FAILURE;
    }
    return KQL_STATUS_SUCCESS;
}

// Counts calls of SendEventToFeatureTracker since the last size check, including calls whose line
// could not be written.
unsigned gFeatureEvents = 0;

// The collection file's bound: a line that would take it past this is
// dropped, so that a flood of feature-usage events, or a collector that is
// missing or fails, cannot fill the shared folder.
constexpr off_t kCollectionBound = KQL_MUT_FILE_MAX;
// Lines dropped since the file was last found with room, and whether it is
// full now; the worker thread's alone, as the counter above.
unsigned gFeatureDrops = 0;
bool gCollectionFull = false;

// The line of one feature-usage event: the message ID, a bar, the raw text
// and a newline, at most KQL_MUT_LINE_MAX bytes. The raw text ends at its
// first line break, so that one event is always one line, and is cut where
// the bound falls, before a UTF-8 sequence that the cut would split.
std::string featureLine(const char *messageID, const std::string &raw)
{
    std::string line = std::string(messageID) + "|";
    if (line.size() + 1 > KQL_MUT_LINE_MAX)
        line.resize(KQL_MUT_LINE_MAX - 2, '?');
    size_t end = std::min(raw.find_first_of("\r\n"), raw.size());
    const size_t room = KQL_MUT_LINE_MAX - 1 - line.size();
    if (end > room)
        end = KQLWholeTextCut(raw, room);
    line.append(raw, 0, end);
    line += '\n';
    return line;
}

// Writes the line unless it would take the file past its bound; the first
// drop after the file had room and the first write after drops are logged.
void appendLine(FILE *file, const std::string &line, const char *dir)
{
    struct stat st {};
    if (::fstat(::fileno(file), &st) != 0)
        return;
    if (st.st_size + static_cast<off_t>(line.size()) > kCollectionBound) {
        if (!gCollectionFull)
            KQLLOG(DLOG_ERROR,
                   "SendEventToFeatureTracker: %sMUT.DAT is full (%lld bytes, bound %lld); "
                   "feature-usage lines are dropped until it is collected",
                   dir, static_cast<long long>(st.st_size), static_cast<long long>(kCollectionBound));
        gCollectionFull = true;
        gFeatureDrops++;
        return;
    }
    if (gCollectionFull) {
        KQLLOG(DLOG_RESULT, "SendEventToFeatureTracker: %sMUT.DAT has room again; %u lines dropped while it was full",
               dir, gFeatureDrops);
        gCollectionFull = false;
        gFeatureDrops = 0;
    }
    std::fwrite(line.data(), 1, line.size(), file);
    std::fflush(file);
}

// The feature-usage collection file, opened for appending; empty when its
// folder or the file is a link, belongs to another user or cannot be opened.
// dir receives the folder's path.
kql::File openCollectionFile(char (&dir)[KQL_PATH_MAX])
{
    if (KQLResolvePath(KQL_MUT_DIR, dir, sizeof dir) != 0)
        return kql::File();
    kql::Fd folder(KQLOpenOwnDir(dir, 0755));
    if (!folder) {
        KQLLOG(DLOG_PROGRESS, "SendEventToFeatureTracker: folder %s refused, errno %d", dir, errno);
        return kql::File();
    }
    kql::File file(KQLOpenForWriteAt(folder.get(), "MUT.DAT", "a"));
    if (!file)
        KQLLOG(DLOG_PROGRESS, "SendEventToFeatureTracker: %sMUT.DAT refused, errno %d", dir, errno);
    return file;
}

}  // namespace

// Any failure of stat counts as absent, including a missing permission on the way to the file.
// Links are followed, so a dangling link is absent too.
extern "C" uint8_t fileExists(const char *path)
{
    struct stat st {};
    return path != nullptr && ::stat(path, &st) == 0 ? 1 : 0;
}

// Appends one event to the rotating debug files. The record must contain a message item, otherwise
// nothing is added and a failure is returned.
extern "C" uint32_t SerializeDebugLogs(const KQLogEventHeader *record, const char *resolution,
                                       const char *detailedDescription)
{
    if (record == nullptr || resolution == nullptr || detailedDescription == nullptr) {
        KQLLOG(DLOG_PROGRESS, "SerializeDebugLogs: wrong inputs to append to debug log");
        return KQL_STATUS_FAILURE;
    }
    // Held until return so that choosing the file, reading it and replacing it are one step. Two
    // callers working at once could both read the same document, and the later rename would drop
    // the other's message.
    kql::MutexGuard lock(piKQLDebugLogThreadLock);
    if (!lock.locked()) {
        KQLLOG(DLOG_PROGRESS, "SerializeDebugLogs: mutex lock failed");
        return KQL_STATUS_FAILURE;
    }
    uint32_t status = KQL_STATUS_FAILURE;
    std::string target;
    bool fresh = false;
    void *raw = nullptr;
    uint16_t length = 0;
    // This may rotate the files before the message is known to exist. A later failure is harmless
    // to the rotation: the next call finds no file 2 and a full file 1, and starts file 2 afresh.
    if (!chooseTarget(target, fresh)) {
        KQLLOG(DLOG_PROGRESS, "SerializeDebugLogs: file allocating is not successful , cant log the debug log");
        return status;
    }
    uint32_t found = KQLOGSUPTGetValueFromTag(record, TLV_TAG_KQL_Message, &raw, &length);
    // The value goes to its holder before the result is tested, which works because raw is still
    // null when the lookup fails.
    kql::ItemValue message(raw);
    if (found != 0) {
        KQLLOG(DLOG_PROGRESS, "SerializeDebugLogs: error in reading message");
        return status;
    }
    // The JSON and string code can throw. Catching here keeps such exceptions from reaching C
    // callers; status still holds its failure value then.
    try {
        status = writeDocument(target, fresh,
                               messageObject(record, message.get(), length, resolution, detailedDescription));
    } catch (const std::exception &e) {
        KQLLOG(DLOG_PROGRESS, "SerializeDebugLogs: %s", e.what());
    }
    return status;
}

extern "C" void SendEventToFeatureTracker(const KQLogEventHeader *record, const char *messageID)
{
    if (record == nullptr || messageID == nullptr)
        return;
    std::string raw;
    if (uint32_t offset = KQLFindItem(record, TLV_TAG_KQL_RawEventData))
        raw = KQLItemText(record, offset);
    // The folder is shared with every user: only a folder and a file of the
    // service's own are written, never through a link.
    char dir[KQL_PATH_MAX] = "";
    kql::File file = openCollectionFile(dir);
    if (file)
        appendLine(file.get(), featureLine(messageID, raw), dir);
    if (gFeatureEvents > kFeatureCheckEvery) {
        gFeatureEvents = 0;
        KQLLOG(DLOG_PROGRESS, "SendEventToFeatureTracker: %d commands logged !!!",
               static_cast<int>(kFeatureCheckEvery));
        struct stat st {};
        if (file && ::fstat(::fileno(file.get()), &st) == 0 && S_ISREG(st.st_mode) &&
            st.st_size > kCollectSize) {
            int32_t irc = utl_va_run_background("/usr/bin/aggregateMUT", "collect", nullptr);
            if (irc != 0)
                KQLLOG(DLOG_PROGRESS, "utl_va_run_background() returned an error, irc=%d", irc);
        }
    } else {
        gFeatureEvents++;
    }
}

// Only logs the location, with null shown as empty text. The first parameter is ignored and the
// result is always 0.
extern "C" uint32_t TrackFeatureUsage(void *, const char *location)
{
    KQLLOG(DLOG_RESULT, "TrackFeatureUsage: location = %s", location != nullptr ? location : "");
    return 0;
}
