// kqlfiltercache: compiles a readable list of message IDs with their default
// and permitted alert actions into the message-ID filter cache file, and
// dumps such a file back as a list.
//
// List format, one item per line; '#' starts a comment, blank lines are ignored:
//   MSGID      DEFAULT   PERMITTED
//   USR0030    0x0001    0x3709
// Numbers are decimal or hexadecimal with "0x". In place of a message ID a
// line may give the item's key itself as "0x" and eight hexadecimal digits:
// the dump writes that form for the items it cannot name.
//
// Cache file: a 32-bit little-endian item count, then the 24-byte items
// (key = CRC-32 of the message ID, 12 reserved bytes left zero, default
// actions, permitted actions), sorted by key.
//
// Exit status: 0 done, 1 bad input (or a damaged or unsorted file), 2 usage
// error, 3 a file could not be read or written.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "engine/kqlalert.h"
#include "platform/kqlpaths.h"
#include "platform/kqlsafefile.h"
#include "platform/numtext.hpp"
#include "platform/sm.h"
#include "records/kqlogrecord.h"
#include "records/kqlogsupt.h"
#include "records/kqlstatus.h"
#include "tools/toolmain.hpp"
#include "tools/toolopts.hpp"

namespace {

// Converts between a text list and a sorted binary file of message-ID filter items, one direction
// per command. compile lets readList check and key every line, sorts the entries by key in a map,
// lays them out in a byte buffer and has writeAtomically replace the destination. dump reads a
// whole file, checks its length against its count, and prints each item in a form that readList
// accepts again. Both go through readList for lists, and its ioFailed flag decides between the
// bad-input and the file-error exit status.
constexpr int kExitOk = 0;
constexpr int kExitBadInput = 1;
constexpr int kExitIo = 3;
// Step between items in the file. The field offsets below come from the same struct, so its layout
// is the file's layout and a change to it changes the format.
constexpr size_t kItemSize = sizeof(MsgIDEventFilterItem);

const kqltools::ToolSpec kTool = {
    "kqlfiltercache",
    "Compiles a list of message IDs and their alert actions into the message-ID filter\n"
    "cache, and dumps a cache back as a list.\n"
    "LIST lines: MSGID DEFAULT PERMITTED (decimal or 0x hexadecimal), '#' comments; in place\n"
    "of MSGID an item's key as 0x and eight hexadecimal digits.",
    {
        {"compile", "LIST [OUTPUT]", "write the cache compiled from LIST",
         "OUTPUT defaults to /etc/default/msgIDEFCfg32.bin under the data root. The file is\n"
         "written whole through a work file beside it and renamed over it.\n"},
        {"dump", "[--ids LIST] [FILE]", "print a cache as a list",
         "  --ids LIST   name the items whose message ID is in LIST; the others by key\n"
         "FILE defaults to /etc/default/msgIDEFCfg32.bin under the data root. It is only read.\n"},
        {"paths", "", "print the data root and the cache file, NAME<TAB>PATH", ""},
    },
    "Environment: KQL_ROOT (the data root when --root is not given).\n"
    "Exit status: 0 done, 1 bad input or damaged file, 2 usage error, 3 file error.\n",
};

struct Entry {
    std::string id;  // empty when the line gave the key
    uint32_t key = 0;
    uint32_t defaultActions = 0;
    uint32_t permittedActions = 0;
    // Line in the list, kept because duplicates are found only after the whole list has been read.
    int line = 0;
};

bool isRawKey(std::string_view field)
{
    // Looks at the shape alone: ten characters that begin with 0x. The digits are checked later by
    // parseUnsigned. "0x0001" has six characters and is therefore tried as a message ID.
    return field.size() == 10 && field[0] == '0' && (field[1] == 'x' || field[1] == 'X');
}

// Reads a list; false after reporting every bad line.
bool readList(const std::string &path, std::vector<Entry> &entries, bool &ioFailed)
{
    std::ifstream in(path);
    if (!in) {
        std::fprintf(stderr, "kqlfiltercache: cannot read %s: %s\n", path.c_str(), std::strerror(errno));
        ioFailed = true;
        return false;
    }
    bool ok = true;
    // Points into entries, so it may be filled only after entries has stopped growing; a push_back
    // that reallocates would leave the pointers dangling.
    std::map<uint32_t, const Entry *> byKey;
    std::string text;
    entries.clear();
    entries.reserve(256);
    // Records the failure without ending the read, so one run reports all the bad lines of a list.
    auto fail = [&](int line, const std::string &why) {
        std::fprintf(stderr, "%s:%d: %s\n", path.c_str(), line, why.c_str());
        ok = false;
    };
    for (int line = 1; std::getline(in, text); line++) {
        // Cutting at the first '#' lets a comment follow the three fields on the same line.
        if (size_t hash = text.find('#'); hash != std::string::npos)
            text.erase(hash);
        std::istringstream fields(text);
        std::vector<std::string> words;
        for (std::string word; fields >> word;)
            words.push_back(word);
        if (words.empty())
            continue;
        if (words.size() != 3) {
            fail(line, "expected MSGID DEFAULT PERMITTED, found " + std::to_string(words.size()) +
                           " fields");
            continue;
        }
        Entry entry;
        entry.line = line;
        if (isRawKey(words[0])) {
            if (!kql::parseUnsigned(words[0], entry.key)) {
                fail(line, "bad key \"" + words[0] + "\"");
                continue;
            }
        } else if (KQLOGSUPTValidateMessageID(words[0].c_str()) != KQL_STATUS_SUCCESS) {
            fail(line, "bad message ID \"" + words[0] + "\"");
            continue;
        } else {
            entry.id = words[0];
            // The key is computed from the ID as it was typed.
            entry.key = SMCRC32Compute_str(entry.id.c_str());
        }
        if (!kql::parseUnsigned(words[1], entry.defaultActions)) {
            fail(line, "bad default actions \"" + words[1] + "\"");
            continue;
        }
        if (!kql::parseUnsigned(words[2], entry.permittedActions)) {
            fail(line, "bad permitted actions \"" + words[2] + "\"");
            continue;
        }
        entries.push_back(entry);
    }
    // The loop ends both at the end of the file and on a read error, and only the latter sets
    // bad(). Without this test a half-read list would pass as complete.
    if (in.bad()) {
        std::fprintf(stderr, "kqlfiltercache: cannot read %s\n", path.c_str());
        ioFailed = true;
        return false;
    }
    for (const Entry &entry : entries) {
        // The first entry with a key stays in the map, so a third line with that key is reported
        // against the first one too.
        auto [it, inserted] = byKey.emplace(entry.key, &entry);
        if (inserted)
            continue;
        const Entry &first = *it->second;
        // Equal IDs, or two raw keys, whose IDs are both empty, are plain duplicates. The other
        // branch covers different texts that lead to one key, such as two IDs with the same
        // CRC-32.
        if (first.id == entry.id)
            fail(entry.line, "duplicate of line " + std::to_string(first.line) +
                                 (entry.id.empty() ? std::string() : " (" + entry.id + ")"));
        else
            fail(entry.line, "\"" + entry.id + "\" has the same key as \"" + first.id + "\" of line " +
                                 std::to_string(first.line));
    }
    return ok;
}

// The cache under the data root. Only a write makes its folder.
std::string defaultCachePath(bool forWriting)
{
    char path[KQL_PATH_MAX];
    const int rc = forWriting ? KQLBuildPath("", KQL_MSGID_FILTER_FILE, path, sizeof path)
                              : KQLResolvePath(KQL_MSGID_FILTER_FILE, path, sizeof path);
    // An empty path stands for failure; compile tests for it before it writes.
    if (rc != 0)
        return std::string();
    return path;
}

// Writes the file through a work file of its own next to its destination,
// created exclusively, and renames it over it.
bool writeAtomically(const std::string &path, const std::vector<uint8_t> &bytes, bool underRoot)
{
    const std::string where = underRoot ? " (" + kqltools::rootNote() + ")" : "";
    char work[KQL_PATH_MAX];
    FILE *out = KQLCreateWorkStream(path.c_str(), work, sizeof work);
    if (out == nullptr) {
        std::fprintf(stderr, "kqlfiltercache: cannot write beside %s: %s%s\n", path.c_str(), std::strerror(errno),
                     where.c_str());
        return false;
    }
    const std::string temp = work;
    // The service reads the cache: as readable as a file the tool made before.
    ::fchmod(fileno(out), 0644);
    // Each step runs even after an earlier one has failed, because the call stands to the left of
    // &&. That way the stream is closed on each path while ok keeps the first failure.
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    ok = (std::fflush(out) == 0) && ok;
    // The data is forced to disk before the rename, so that after a crash the final name does not
    // lead to a file whose contents were not yet written.
    ok = (::fsync(fileno(out)) == 0) && ok;
    ok = (std::fclose(out) == 0) && ok;
    // The rename comes last and only when all went well, so a failure leaves an existing cache as
    // it was.
    if (ok && std::rename(temp.c_str(), path.c_str()) != 0)
        ok = false;
    if (!ok) {
        std::fprintf(stderr, "kqlfiltercache: cannot write %s: %s%s\n", path.c_str(), std::strerror(errno),
                     where.c_str());
        std::remove(temp.c_str());
    }
    return ok;
}

int compile(const std::string &listPath, std::string outputPath)
{
    std::vector<Entry> entries;
    bool ioFailed = false;
    if (!readList(listPath, entries, ioFailed))
        return ioFailed ? kExitIo : kExitBadInput;
    // Iterating this map gives the ascending key order the file needs. readList has refused lists
    // with repeated keys, so emplace drops no entry.
    std::map<uint32_t, const Entry *> sorted;
    for (const Entry &entry : entries)
        sorted.emplace(entry.key, &entry);

    // Filling with zeros supplies the reserved bytes, which the loop skips. Two items take 4 + 2 *
    // 24 = 52 bytes.
    std::vector<uint8_t> bytes(4 + sorted.size() * kItemSize, 0);
    kql_put_u32(bytes.data(), static_cast<uint32_t>(sorted.size()));
    size_t at = 4;
    for (const auto &[key, entry] : sorted) {
        uint8_t *item = bytes.data() + at;
        kql_put_u32(item + offsetof(MsgIDEventFilterItem, key), key);
        kql_put_u32(item + offsetof(MsgIDEventFilterItem, filterActions), entry->defaultActions);
        kql_put_u32(item + offsetof(MsgIDEventFilterItem, permittedFilterActions),
                    entry->permittedActions);
        at += kItemSize;
    }
    // Remembered before outputPath is replaced, because only errors about the default file should
    // mention the data root.
    const bool underRoot = outputPath.empty();
    if (underRoot)
        outputPath = defaultCachePath(true);
    if (outputPath.empty()) {
        std::fprintf(stderr, "kqlfiltercache: cannot make the folder of %s (%s)\n",
                     kqltools::resolvedPath(KQL_MSGID_FILTER_FILE).c_str(), kqltools::rootNote().c_str());
        return kExitIo;
    }
    if (!writeAtomically(outputPath, bytes, underRoot))
        return kExitIo;
    std::printf("%s: %zu items\n", outputPath.c_str(), sorted.size());
    return kExitOk;
}

int dump(std::string cachePath, const std::string &idsPath)
{
    std::map<uint32_t, std::string> names;
    if (!idsPath.empty()) {
        std::vector<Entry> entries;
        bool ioFailed = false;
        if (!readList(idsPath, entries, ioFailed))
            return ioFailed ? kExitIo : kExitBadInput;
        // Lines that gave a raw key have no ID to show, so they add no name.
        for (const Entry &entry : entries)
            if (!entry.id.empty())
                names.emplace(entry.key, entry.id);
    }
    const bool underRoot = cachePath.empty();
    if (underRoot)
        cachePath = defaultCachePath(false);
    const std::string where = underRoot ? " (" + kqltools::rootNote() + ")" : "";
    std::ifstream in(cachePath, std::ios::binary);
    if (!in) {
        // Copied at once, before another library call can change errno.
        const int error = errno;
        if (error == ENOENT && underRoot)
            std::fprintf(stderr, "kqlfiltercache: no filter cache at %s%s; compile one first\n",
                         cachePath.c_str(), where.c_str());
        else
            std::fprintf(stderr, "kqlfiltercache: cannot read %s: %s%s\n", cachePath.c_str(),
                         std::strerror(error), where.c_str());
        return kExitIo;
    }
    // The extra parentheses keep this from being read as a function declaration.
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < 4) {
        std::fprintf(stderr, "kqlfiltercache: %s: no item count\n", cachePath.c_str());
        return kExitBadInput;
    }
    const uint32_t count = kql_get_u32(bytes.data());
    // Computed in 64 bits so that a large count from a damaged file cannot wrap round to a small
    // size. A count of 3 needs exactly 76 bytes, and the exact match is what keeps the loop below
    // inside the buffer.
    const uint64_t expected = 4 + static_cast<uint64_t>(count) * kItemSize;
    if (bytes.size() != expected) {
        std::fprintf(stderr, "kqlfiltercache: %s: %zu bytes, but %u items take %llu\n",
                     cachePath.c_str(), bytes.size(), count,
                     static_cast<unsigned long long>(expected));
        return kExitBadInput;
    }
    std::printf("# %s: %u items\n# MSGID    DEFAULT    PERMITTED\n", cachePath.c_str(), count);
    bool sorted = true;
    uint32_t previous = 0;
    for (uint32_t i = 0; i < count; i++) {
        const uint8_t *item = bytes.data() + 4 + static_cast<size_t>(i) * kItemSize;
        uint32_t key = kql_get_u32(item + offsetof(MsgIDEventFilterItem, key));
        // Equal keys break the order as well. The first item has no predecessor, and without the i
        // > 0 test a key of 0 would be compared with the initial value and fail.
        if (i > 0 && key <= previous)
            sorted = false;
        previous = key;
        char keyText[16];
        // Ten characters, which is the form isRawKey recognises, so the output of a dump can be
        // compiled again.
        std::snprintf(keyText, sizeof keyText, "0x%08X", key);
        auto name = names.find(key);
        std::printf("%-10s 0x%04X     0x%04X\n", name != names.end() ? name->second.c_str() : keyText,
                    kql_get_u32(item + offsetof(MsgIDEventFilterItem, filterActions)),
                    kql_get_u32(item + offsetof(MsgIDEventFilterItem, permittedFilterActions)));
    }
    // Reported after all the items have been printed, so a file in the wrong order can still be
    // inspected.
    if (!sorted) {
        std::fprintf(stderr, "kqlfiltercache: %s: items are not in ascending key order\n",
                     cachePath.c_str());
        return kExitBadInput;
    }
    return kExitOk;
}

int run(int argc, char **argv)
{
    kqltools::Parsed parsed = kqltools::parseTool(kTool, argc, argv);
    if (!parsed.run)
        return parsed.status;
    const std::string command = parsed.command->name;
    std::string ids;
    std::vector<kqltools::CommandOption> options;
    // Only dump declares an option; for the other commands the list stays empty.
    if (command == "dump")
        options = {{"ids", required_argument, 0}};
    kqltools::parseCommand(kTool, parsed, options, [&](size_t, const char *value) -> std::string {
        ids = value;
        return "";
    });
    if (!parsed.run)
        return parsed.status;
    const std::vector<std::string> &operands = parsed.operands;
    // compile takes one or two operands, dump none or one, paths none.
    const size_t most = command == "compile" ? 2 : command == "dump" ? 1 : 0;
    const size_t least = command == "compile" ? 1 : 0;
    if (operands.size() < least || operands.size() > most)
        return kqltools::usageError(kTool, parsed.command,
                                    most == 0 ? "no operands expected" : "wrong number of operands");
    // Comes ahead of checkRoot so that the paths are shown whatever state the root is in.
    if (command == "paths") {
        std::printf("root\t%s\nmsgIDEFCfg32.bin\t%s\n", kqltools::rootFolder().c_str(),
                    kqltools::resolvedPath(KQL_MSGID_FILTER_FILE).c_str());
        return kExitOk;
    }
    if (!kqltools::checkRoot(kTool.name))
        return kExitIo;
    if (command == "compile")
        return compile(operands[0], operands.size() == 2 ? operands[1] : std::string());
    // An empty path asks dump for the default file, and empty ids for raw keys throughout.
    return dump(operands.empty() ? std::string() : operands[0], ids);
}

}  // namespace

int main(int argc, char **argv)
{
    return kqltools::runTool("kqlfiltercache", run, argc, argv, kExitIo);
}
