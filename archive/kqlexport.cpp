// Exports of the log: the full export (a gzip file whose members are the
// header, the archive files as they are, and the held events), the export of
// the held events alone, and the legacy plain-XML export of everything.
#include "archive/kqlexport.h"

#include <dirent.h>
#include <libxml/parser.h>
#include <libxml/xmlwriter.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "archive/kqlarchive.h"
#include "archive/kqlarchiveread.hpp"
#include "archive/kqlhistory.hpp"
#include "archive/kqlzip.h"
#include "dbus/kqlentrytree.h"
#include "engine/ikqlglobals.h"
#include "engine/ikqlguards.hpp"
#include "engine/kqlownevents.h"
#include "platform/dlog.h"
#include "platform/kqlhold.hpp"
#include "platform/kqlpaths.h"
#include "platform/kqlsafefile.h"
#include "platform/kqlxmlhold.hpp"
#include "platform/numtext.hpp"
#include "records/kqlclient.h"
#include "records/kqlstatus.h"
#include "store/kqlfiles.h"

namespace {

constexpr const char *kWorkFile = "tempkqlogcacheexport";
constexpr const char *kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
constexpr size_t kMaxInsert = 32768;

std::string exportName(int slot, const char *suffix)
{
    char name[64];
    std::snprintf(name, sizeof name, "%s%d%s", "kqlog_", slot, suffix);
    return name;
}

// Also a link, dangling or not: its slot is taken.
bool exists(const std::string &path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

std::string runtimePath(const std::string &file)
{
    char path[KQL_PATH_MAX];
    return KQLRuntimeFilePath(file.c_str(), path) == 0 ? std::string(path) : std::string();
}

bool appendBytes(FILE *file, const std::vector<char> &bytes, const std::string &path)
{
    if (bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size())
        return true;
    KQLLOG(DLOG_PROGRESS, "Error: Can not write to file %s.\n", path.c_str());
    return false;
}

// Writes the texts one after the other and closes the stream; false when a
// write or the close failed. The texts are written where they are: a full
// log's XML is not copied to be written.
bool writeText(kql::File file, std::initializer_list<std::string_view> texts)
{
    bool ok = true;
    for (std::string_view text : texts)
        ok = ok && (text.empty() || std::fwrite(text.data(), 1, text.size(), file.get()) == text.size());
    return file.close() && ok;
}

// Never through a link, and only into a file of the service's own.
bool writeFileText(const std::string &path, std::initializer_list<std::string_view> texts, const char *mode)
{
    kql::File file(KQLOpenForWrite(path.c_str(), mode));
    return file && writeText(std::move(file), texts);
}

// Writes the held events as Event elements to the open stream as they are
// read, through a writer indented as the in-memory one was, so that a full
// log's XML never lies whole in memory. With root, they go inside a
// KQLogEvents element. False when the walk or a write failed.
bool writeHeldEvents(std::FILE *file, bool root, const char *caller)
{
    kql::XmlFileText xml(file);
    if (!xml.ok())
        return false;
    const auto *name = reinterpret_cast<const xmlChar *>("KQLogEvents");
    if (root && (xmlTextWriterStartElement(xml.writer(), name) < 0 ||
                 xmlTextWriterWriteAttribute(xml.writer(), reinterpret_cast<const xmlChar *>("Version"),
                                             reinterpret_cast<const xmlChar *>("1")) < 0))
        return false;
    uint32_t status = exportAllKQLEntriesToXML(IKQLGetStartSeqNum(), IKQLGetEndSeqNum(), xml.writer());
    if (status != KQL_STATUS_SUCCESS) {
        KQLLOG(DLOG_PROGRESS, "%s: exportAllKQLEntriesToXML() returned %d \n", caller, static_cast<int>(status));
        return false;
    }
    if (root && xmlTextWriterEndElement(xml.writer()) < 0)
        return false;
    return xml.flush();
}

// Removes the work files of a full export.
struct WorkFiles {
    char plain[KQL_PATH_MAX] = "";
    char compressed[KQL_PATH_MAX] = "";
    ~WorkFiles()
    {
        for (const char *path : {plain, compressed})
            if (path[0] != '\0')
                ::unlink(path);
    }
};

// The full export's work files, with names of their own, created
// exclusively: the held events' text (written here, as the events are read)
// and its compressed form (created empty for zipdeflate to append to).
bool createWorkFiles(WorkFiles &work)
{
    const std::string base = runtimePath(kWorkFile);
    kql::File file(KQLCreateWorkStream(base.c_str(), work.plain, sizeof work.plain));
    if (!file) {
        work.plain[0] = '\0';
        return false;
    }
    if (!writeHeldEvents(file.get(), false, "ExportLog") || !file.close())
        return false;
    kql::Fd compressed(KQLCreateWorkFile((base + ".gz").c_str(), work.compressed, sizeof work.compressed));
    if (!compressed) {
        work.compressed[0] = '\0';
        return false;
    }
    return compressed.close();
}

// A name the caller's buffer holds with its NUL.
bool nameFits(const std::string &name)
{
    return !name.empty() && name.size() < static_cast<size_t>(KQL_EXPORT_NAME_MAX);
}

// The archive's whole events as one text, within its window.
std::string decodeArchive(const char *caller, const std::string &path, const std::vector<char> &bytes,
                          const KQLSequenceWindow &window, uint32_t &last)
{
    KQLArchiveDecoding decoding;
    std::string whole;
    for (const std::string &element : KQLDecodeArchive(caller, path, bytes, window, last, decoding))
        whole += element;
    return whole;
}

// Appends the archives to the full export, oldest first, each as a gzip
// member: an archive that decodes whole (one stream, its check values right,
// nothing after it) goes in as it is; a damaged one as a new member of the
// events it still holds whole. A missing or unreadable archive is left out.
// False only when the export file cannot be written.
bool appendArchives(FILE *out, const std::string &outPath)
{
    std::vector<uint16_t> numbers;
    if (!KQLArchivesForExport(-1, numbers)) {
        KQLLOG(DLOG_ERROR, "ExportLog: the archive history cannot be read; no archive is included\n");
        return true;
    }
    if (numbers.empty())
        KQLLOG(DLOG_PROGRESS, "ExportLog: startArchiveNum=0, so no files in archive \n");
    for (size_t index = 0; index < numbers.size(); index++) {
        std::string path;
        std::vector<char> bytes;
        if (!KQLReadArchiveFile("ExportLog", numbers[index], path, bytes))
            continue;
        if (zipcheckmember(bytes.data(), bytes.size()) == 0) {
            if (!appendBytes(out, bytes, outPath))
                return false;
            continue;
        }
        uint32_t after = 0;
        for (size_t i = index; i-- > 0;)
            if (KQLArchiveLastSequence(numbers[i], after))
                break;
        uint32_t last = 0;
        const std::string whole = decodeArchive("ExportLog", path, bytes, KQLArchiveWindow(numbers, index, after), last);
        if (whole.empty())
            continue;
        char *raw = nullptr;
        size_t compressedLength = 0;
        if (zipdeflatememory(whole.data(), whole.size(), &raw, &compressedLength) != 0) {
            zipfreebuffer(raw);
            KQLLOG(DLOG_ERROR, "ExportLog: the whole events of %s could not be compressed; left out\n",
                   path.c_str());
            continue;
        }
        kql::CMem<char> compressed(raw);
        if (compressedLength > 0 && std::fwrite(compressed.get(), 1, compressedLength, out) != compressedLength) {
            KQLLOG(DLOG_PROGRESS, "Error: Can not write to file %s.\n", outPath.c_str());
            return false;
        }
    }
    return true;
}

// Appends the events of the archive numbers[index] to the legacy export:
// only its whole Event elements, above last (the last event exported, which
// it moves on), each written as it is decoded. False only when the export
// file cannot be written.
bool appendArchiveEvents(const std::vector<uint16_t> &numbers, size_t index, uint32_t &last,
                         const std::string &exportPath)
{
    std::string path;
    std::vector<char> bytes;
    if (!KQLReadArchiveFile("ExportLogLegacyXML", numbers[index], path, bytes))
        return true;
    kql::File out(KQLOpenForWrite(exportPath.c_str(), "ab"));
    if (!out)
        return false;
    KQLArchiveDecoding decoding;
    const bool written = KQLVisitArchive("ExportLogLegacyXML", path, bytes, KQLArchiveWindow(numbers, index, last),
                                         last, decoding, [&out](const std::string &element) {
                                             return out.write(element.data(), element.size());
                                         });
    return out.close() && written;
}

uint32_t submitCompletion(const KQLOwnEvent *notice)
{
    uint32_t status = IKQLSubmitOwnEvent(notice, "KQ Log exported.", nullptr, nullptr);
    if (status != KQL_STATUS_SUCCESS)
        KQLLOG(DLOG_PROGRESS, "IKQLExportLog:KQLOGSubmitEvent status %d\n", static_cast<int>(status));
    return status;
}

}  // namespace

extern "C" uint32_t InsertXMLForExport(const char *path, const char *text)
{
    if (path == nullptr) {
        KQLLOG(DLOG_PROGRESS, "InsertXMLForExport: logFile is NULL\n");
        return KQL_STATUS_FAILURE;
    }
    kql::File file(KQLOpenForWrite(path, "a"));
    if (!file)
        return KQL_STATUS_FAILURE;
    size_t length = text != nullptr ? strnlen(text, kMaxInsert) : 0;
    bool ok = length == 0 || std::fwrite(text, 1, length, file.get()) == length;
    ok = file.close() && ok;
    if (!ok) {
        KQLLOG(DLOG_PROGRESS, "InsertXMLForExport: Error!! Could not write the string %s to %s\n",
               text, path);
        ::unlink(path);
        return KQL_STATUS_FAILURE;
    }
    return KQL_STATUS_SUCCESS;
}

extern "C" uint32_t GetExportFileName(char *pathBuffer, const char *suffix)
{
    for (int slot = 0; slot < KQL_EXPORT_SLOTS; slot++) {
        std::string named = runtimePath(exportName(slot, suffix));
        std::string compressed = runtimePath(exportName(slot, ".xml.gz"));
        if (!exists(named) && !exists(compressed)) {
            std::snprintf(pathBuffer, KQL_PATH_MAX, "%s", named.c_str());
            return KQL_STATUS_SUCCESS;
        }
    }
    for (int slot = 0; slot < KQL_EXPORT_SLOTS; slot++) {
        for (const char *s : {suffix, ".xml.gz"}) {
            std::string path = runtimePath(exportName(slot, s));
            KQLLOG(DLOG_PROGRESS, "GetExportFileName: Deleting Archive file : %s\n", path.c_str());
            ::unlink(path.c_str());
        }
    }
    std::snprintf(pathBuffer, KQL_PATH_MAX, "%s", runtimePath(exportName(0, suffix)).c_str());
    return KQL_STATUS_SUCCESS;
}

namespace {

// True for a work file ("<name>." and six characters) of one of the store's
// rewrites or of the archive, left in the runtime folder by a kill.
bool isLeftWorkFile(const std::string &name)
{
    for (const char *base : {KQL_EVENT_LOG_FILE, KQL_COMMENT_LOG_FILE, "archive.xml", "archive.xml.gz"}) {
        const std::string prefix = std::string(base) + ".";
        if (name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0)
            return true;
    }
    return false;
}

void removeLeftWorkFiles()
{
    const std::string probe = runtimePath(KQL_EVENT_LOG_FILE);
    const size_t slash = probe.rfind('/');
    if (slash == std::string::npos)
        return;
    const std::string dir = probe.substr(0, slash + 1);
    kql::Dir d(::opendir(dir.c_str()));
    if (!d)
        return;
    std::vector<std::string> left;
    while (dirent *entry = ::readdir(d.get()))
        if (isLeftWorkFile(entry->d_name))
            left.emplace_back(entry->d_name);
    for (const std::string &name : left) {
        KQLLOG(DLOG_PROGRESS, "RemoveTempExportFiles: removing %s, left by an interrupted rewrite",
               name.c_str());
        ::unlink((dir + name).c_str());
    }
}

}  // namespace

extern "C" uint32_t RemoveTempExportFiles(void)
{
    removeLeftWorkFiles();
    for (int slot = 0; slot < KQL_EXPORT_SLOTS; slot++) {
        for (const char *suffix : {".xml", ".xml.gz"}) {
            std::string path = runtimePath(exportName(slot, suffix));
            if (::unlink(path.c_str()) != 0)
                KQLLOG(DLOG_TRACE, "RemoveTempExportFiles: could not remove %s", path.c_str());
        }
    }
    return KQL_STATUS_SUCCESS;
}

extern "C" uint32_t ExportLog(char *pathBuffer)
{
    GetExportFileName(pathBuffer, ".xml");
    const std::string plain = pathBuffer;
    if (InsertXMLForExport(plain.c_str(), (std::string(KQL_EXPORT_HEADER) + "\n").c_str()) != 0)
        return KQL_STATUS_FAILURE;
    const std::string exportPath = plain + ".gz";
    // Created here, so that the compression appends to a file of its own.
    if (!writeFileText(exportPath, {}, "w") || zipdeflate(plain.c_str(), exportPath.c_str(), -1) != 0) {
        KQLLOG(DLOG_PROGRESS, "ExportLog: Error!! Could not gzip the export log file\n");
        ::unlink(exportPath.c_str());
        return KQL_STATUS_FAILURE;
    }
    std::snprintf(pathBuffer, KQL_PATH_MAX, "%s", exportPath.c_str());

    kql::ReadGuard lock;
    kql::File out(KQLOpenForWrite(exportPath.c_str(), "a"));
    if (!out) {
        KQLLOG(DLOG_PROGRESS, "Error: Opening file %s in Write Mode\n", exportPath.c_str());
        ::unlink(exportPath.c_str());
        return KQL_STATUS_FAILURE;
    }
    bool ok = appendArchives(out.get(), exportPath);
    WorkFiles work;
    if (ok && !createWorkFiles(work)) {
        KQLLOG(DLOG_PROGRESS, "ExportLog: Error!! tmpLogfile open fails");
        ok = false;
    }
    lock.unlock();

    if (ok && InsertXMLForExport(work.plain, KQL_EXPORT_TRAILER) != 0)
        ok = false;
    if (ok) {
        int32_t zipped = zipdeflate(work.plain, work.compressed, -1);
        if (zipped != 0) {
            KQLLOG(DLOG_PROGRESS, "ExportLog: zipdeflate error. ret1 = %d\n", zipped);
            zerr(zipped);
            ok = false;
        }
    }
    if (!ok) {
        out.reset();
        ::unlink(exportPath.c_str());
        return KQL_STATUS_FAILURE;
    }
    std::vector<char> bytes;
    ok = KQLReadWholeFile(work.compressed, bytes) && !bytes.empty() && appendBytes(out.get(), bytes, exportPath);
    ok = out.close() && ok;
    return ok ? KQL_STATUS_SUCCESS : KQL_STATUS_FAILURE;
}

extern "C" uint32_t ExportLogCacheOnly(char *pathBuffer)
{
    GetExportFileName(pathBuffer, ".xml");
    kql::File file(KQLOpenForWrite(pathBuffer, "wb"));
    bool ok = file && std::fputs(kDeclaration, file.get()) >= 0 && std::fputc('\n', file.get()) != EOF;
    if (ok) {
        kql::ReadGuard lock;
        ok = writeHeldEvents(file.get(), true, "ExportLogCacheOnly");
    }
    ok = file.close() && ok;
    if (!ok) {
        KQLLOG(DLOG_PROGRESS, "ExportLogCacheOnly: the export of the held events failed \n");
        ::unlink(pathBuffer);
        return KQL_STATUS_FAILURE;
    }
    return KQL_STATUS_SUCCESS;
}

extern "C" uint32_t ExportLogLegacyXML(char *pathBuffer)
{
    GetExportFileName(pathBuffer, ".xml");
    const std::string path = pathBuffer;

    kql::ReadGuard lock;
    // One document: the header opens the root, the archives and the held
    // events follow as its Event elements, the trailer closes it.
    if (InsertXMLForExport(path.c_str(), KQL_EXPORT_HEADER) != 0)
        return KQL_STATUS_FAILURE;
    int32_t budget = 65535 - static_cast<int32_t>(IKQLGetEndSeqNum() - IKQLGetStartSeqNum());
    std::vector<uint16_t> numbers;
    if (KQLArchivesForExport(budget < 0 ? 0 : budget, numbers)) {
        uint32_t last = 0;
        for (size_t index = 0; index < numbers.size(); index++) {
            if (!appendArchiveEvents(numbers, index, last, path)) {
                ::unlink(path.c_str());
                return KQL_STATUS_FAILURE;
            }
        }
    }
    kql::File file(KQLOpenForWrite(path.c_str(), "ab"));
    bool ok = file && writeHeldEvents(file.get(), false, "ExportLogLegacyXML");
    lock.unlock();
    ok = ok && std::fputs(KQL_EXPORT_TRAILER, file.get()) >= 0;
    ok = file.close() && ok;
    if (!ok) {
        ::unlink(path.c_str());
        return KQL_STATUS_FAILURE;
    }
    return KQL_STATUS_SUCCESS;
}

extern "C" uint32_t IKQLExportLog(char *pathBuffer, uint16_t cacheOnly, uint8_t legacyXml)
{
    if (pathBuffer == nullptr) {
        KQLLOG(DLOG_PROGRESS, "IKQLExportLog: logFile is NULL\n");
        return KQL_STATUS_FAILURE;
    }
    // The longest name an export can get; refused before any file is made
    // or an old export rotated away.
    if (!nameFits(runtimePath(exportName(0, ".xml.gz")))) {
        KQLLOG(DLOG_ERROR, "IKQLExportLog: export names under %s do not fit %d bytes\n",
               KQLDataRoot(), KQL_EXPORT_NAME_MAX);
        return KQL_STATUS_FAILURE;
    }
    if (IKQLGlobalsSetExportFlag(1) != 0) {
        KQLLOG(DLOG_PROGRESS, "IKQLExportLog: Export already in progress. Exiting\n");
        return KQL_STATUS_EXPORT_IN_PROGRESS;
    }
    // The variants build full paths; only a name that fits reaches the caller.
    std::vector<char> name(KQL_PATH_MAX, '\0');
    uint32_t status;
    const KQLOwnEvent *notice = &KQLOwnFullExport;
    if (cacheOnly == 1) {
        status = ExportLogCacheOnly(name.data());
        notice = &KQLOwnCacheExport;
    } else if (legacyXml == 1) {
        status = ExportLogLegacyXML(name.data());
    } else {
        status = ExportLog(name.data());
    }
    // Only a finished export is named: a failed one leaves the buffer empty
    // and no partial file behind, so that no caller is sent to a file that is
    // not there, or not whole.
    if (status == KQL_STATUS_SUCCESS && nameFits(name.data())) {
        std::memcpy(pathBuffer, name.data(), std::strlen(name.data()) + 1);
    } else {
        if (status == KQL_STATUS_SUCCESS) {
            KQLLOG(DLOG_ERROR, "IKQLExportLog: the name %s does not fit %d bytes\n", name.data(),
                   KQL_EXPORT_NAME_MAX);
            status = KQL_STATUS_FAILURE;
        } else {
            KQLLOG(DLOG_ERROR, "IKQLExportLog: the export failed with %u; no file is named\n", status);
        }
        if (name[0] != '\0')
            ::unlink(name.data());
    }
    if (status == KQL_STATUS_SUCCESS)
        status = submitCompletion(notice);
    IKQLGlobalsSetExportFlag(0);
    return status;
}

extern "C" uint32_t IKQLExportSize(uint32_t *size)
{
    if (size == nullptr)
        return KQL_STATUS_NULL_OR_INVALID;
    uint32_t total = 0;
    std::vector<uint16_t> numbers;
    if (KQLArchivesForExport(-1, numbers)) {
        for (uint16_t number : numbers) {
            uint32_t fileSize = 0;
            std::string path = KQLArchivePath(number);
            if (GetFileSize(path.c_str(), &fileSize) == KQL_STATUS_SUCCESS)
                total += fileSize;
            else
                KQLLOG(DLOG_PROGRESS, "IKQLExportSize: cannot measure %s", path.c_str());
        }
    }
    total += getAllKQLEntryTotalSize(IKQLGetStartSeqNum(), IKQLGetEndSeqNum());
    *size = total;
    return KQL_STATUS_SUCCESS;
}
