// kqlstore: offline tools for the store files of the data root (--root or
// KQL_ROOT). Checks event.log and comments.log by the rules the service's
// load applies (without repairing anything), dumps their records as text or
// JSON, and shows the event sequence counter. Files are only read: no file
// or folder is ever written or made.
//
// Exit status: 0 done (files good), 1 a file is damaged or unreadable,
// 2 usage error.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/kqlpipeline.h"
#include "platform/cfgstore.h"
#include "platform/dlog.h"
#include "platform/kqlpaths.h"
#include "records/kqlogrecord.h"
#include "records/kqlitemtext.hpp"
#include "records/kqlogsupt.h"
#include "store/kqlcounter.h"
#include "store/kqlfiles.h"
#include "store/kqlrecordwalk.hpp"
#include "tools/storedtext.hpp"
#include "tools/termtext.hpp"
#include "tools/toolmain.hpp"
#include "tools/toolopts.hpp"

namespace {

// Usage errors have no constant here: their status comes from kqltools, through usageError or
// parsed.status.
constexpr int kExitOk = 0;
constexpr int kExitDamaged = 1;

// The command names are compared as strings in run(). A command added here needs its own branch
// there, because whatever run() does not recognise ends up in cmdDump.
const kqltools::ToolSpec kTool = {
    "kqlstore",
    "Offline checks of the stored log of a data root: event.log, comments.log and the\n"
    "sequence counter. The files are only read; nothing is written or created.",
    {
        {"check", "", "verify event.log and comments.log by the load's rules",
         "Reports for each file its record count, or what the service's load would do\n"
         "about damage: records dropped alone, bytes dropped up to the next whole record\n"
         "(or to the end), sequence numbers renumbered. The first line names the store\n"
         "folder read.\n"},
        {"dump", "[--events|--comments] [-o text|json|json-pretty]", "print every record",
         "  --events          event.log only\n"
         "  --comments        comments.log only (default: both)\n"
         "  -o, --output FMT  text (default): headers and items, texts escaped for the\n"
         "                    terminal; json: one object per record and line, every field,\n"
         "                    stored texts unescaped; json-pretty: the same, indented.\n"
         "In the JSON forms damage and missing files are reported on standard error.\n"},
        {"seq", "", "print the EventSeqNumber the next event gets",
         "The highest of the counter attribute, eventseqnum.log and one above the\n"
         "highest EventSeqNumber in event.log, as the load restores it.\n"},
        {"paths", "", "print the data root and the files read, NAME<TAB>PATH",
         "One line per file, its name and resolved path; the first line is the data\n"
         "root (\"/\" without one).\n"},
    },
    "Environment: KQL_ROOT (the data root when --root is not given).\n"
    "Exit status: 0 done, 1 damaged or unreadable file, 2 usage error.\n",
};

using Bytes = std::vector<uint8_t>;

// The bytes in double quotes, escaped for the terminal.
std::string quoted(const uint8_t *s, size_t n)
{
    return kqltools::quoted(std::string_view(reinterpret_cast<const char *>(s), n));
}

// Text up to its NUL inside n bytes; notes a missing NUL.
std::string textValue(const uint8_t *s, size_t n)
{
    // Bytes behind the first NUL are not shown: the four bytes 'A', 'B', NUL, 'C' print as "AB"
    // without a note.
    const void *nul = std::memchr(s, '\0', n);
    if (nul == nullptr)
        return quoted(s, n) + " (no NUL)";
    return quoted(s, static_cast<size_t>(static_cast<const uint8_t *>(nul) - s));
}

// Two upper-case digits per byte with single spaces between: 0x0A 0xFF gives "0A FF". The
// four-byte buffer holds exactly a space, two digits and the NUL.
std::string hexValue(const uint8_t *s, size_t n)
{
    std::string out;
    char byte[4];
    for (size_t i = 0; i < n; i++) {
        std::snprintf(byte, sizeof byte, i == 0 ? "%02X" : " %02X", s[i]);
        out += byte;
    }
    return n == 0 ? "(empty)" : out;
}

// Times as kqllog shows them: local time with the zone by name here, ISO
// 8601 with the offset as +HH:MM in JSON.
// The local time in strftime's `format`; "" when it cannot be shown.
std::string localText(int64_t seconds, const char *format)
{
    time_t t = static_cast<time_t>(seconds);
    struct tm broken {};
    char text[64];
    // strftime returns 0 when the result does not fit, and the buffer is then not usable, so both
    // failures end in the empty string.
    if (localtime_r(&t, &broken) == nullptr || std::strftime(text, sizeof text, format, &broken) == 0)
        return "";
    return text;
}

std::string timeText(int64_t seconds)
{
    // A timestamp that cannot be shown prints as "?", so the parentheses around it in the dump are
    // never empty.
    std::string text = localText(seconds, "%Y-%m-%d %H:%M:%S %Z");
    return text.empty() ? "?" : text;
}

// ---- Files ----

std::string storePath(const char *file)
{
    // An unresolvable path comes back as "", which readWhole takes as Failed, not as Missing. An
    // empty file name gives the store folder itself, as printStoreHeader uses it.
    char path[KQL_PATH_MAX];
    std::string fixed = std::string(KQL_STORE_DIR) + file;
    if (KQLResolvePath(fixed.c_str(), path, sizeof path) != 0)
        return "";
    return path;
}

// Missing is kept apart from Failed because an absent store file is a normal state: check and dump
// report it and still succeed, while Failed leads to kExitDamaged there.
enum class Load { Ok, Missing, Failed };

// Reads a regular file into out. After Failed the callers turn errno into the message, so a new
// failure path here should leave a fitting errno behind.
Load readWhole(const std::string &path, Bytes &out)
{
    struct stat st {};
    if (path.empty())
        return Load::Failed;
    // Only ENOENT counts as missing. Other errors, such as a folder on the way that may not be
    // searched, mean that the state of the file is unknown.
    if (::stat(path.c_str(), &st) != 0)
        return errno == ENOENT ? Load::Missing : Load::Failed;
    // Tested before opening, since opening a FIFO for reading would block until a writer came.
    // stat succeeded here, so errno has to be set by hand.
    if (!S_ISREG(st.st_mode)) {
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return Load::Failed;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return Load::Failed;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) {
        errno = EIO;
        return Load::Failed;
    }
    return Load::Ok;
}

// ---- The walks: the load's corruption rules (KQLCheckEventRecord and
// the rest, shared with the load), read-only ----

struct Fault {
    // cut and alone are never both true. When both are false, the walk found a whole record again
    // right behind the span, at offset + length.
    size_t offset;  // in the file
    std::string reason;
    bool cut;       // the load drops everything from here
    size_t length;  // bytes the load drops from offset
    bool alone;     // those are the damaged record's own bytes
};

struct Walk {
    std::vector<Fault> faults;  // every span of bytes dropped, in file order
    size_t goodRecords = 0;
    size_t keptBytes = 0;       // of the good records, with the version word
};

// Words a fault with the numbers behind it. record points into the file at the damaged place and
// left is the number of bytes from there to the end. When the header is cut off only left may be
// used, because the header fields can lie past the end of the buffer.
std::string eventFaultReason(KQLRecordFault fault, const uint8_t *record, size_t left)
{
    char reason[160];
    switch (fault) {
    case KQL_RECORD_HEADER_CUT:
        std::snprintf(reason, sizeof reason, "header cut off: %zu of %u bytes", left, KQL_HDR_LEN);
        break;
    case KQL_RECORD_TOO_SMALL:
        // The smallest valid size depends on the item count: a record that announces no items
        // needs KQL_HDR_LEN bytes, one that announces items KQL_HDR_DECLARED_LEN.
        std::snprintf(reason, sizeof reason, "record size %u below %u", KQLRecSize(record),
                      KQLRecTlvCount(record) == 0 ? KQL_HDR_LEN : KQL_HDR_DECLARED_LEN);
        break;
    case KQL_RECORD_PAST_END:
        std::snprintf(reason, sizeof reason, "record of %u bytes runs past the end (%zu bytes left)",
                      KQLRecSize(record), left);
        break;
    case KQL_RECORD_BAD_CATEGORY:
        std::snprintf(reason, sizeof reason, "category %u out of range", KQLRecCategory(record));
        break;
    case KQL_RECORD_BAD_SEVERITY:
        std::snprintf(reason, sizeof reason, "severity %u out of range", KQLRecSeverity(record));
        break;
    default:
        std::snprintf(reason, sizeof reason, "size %u is not where its items end", KQLRecSize(record));
        break;
    }
    return reason;
}

// The counterpart for comments.log. A record there is a 32-bit sequence number at 0, a 16-bit tag
// at 4, a 16-bit length at 6 and the value from 8 on. As with events, a cut header must not be
// read.
std::string commentFaultReason(KQLRecordFault fault, const uint8_t *record, size_t left)
{
    char reason[160];
    switch (fault) {
    case KQL_RECORD_HEADER_CUT:
        std::snprintf(reason, sizeof reason, "header cut off: %zu of %u bytes", left,
                      KQL_COMMENT_FILE_HDR_LEN);
        break;
    case KQL_RECORD_PAST_END:
        // The length field counts the value only, so the header is added to get the size of the
        // whole record.
        std::snprintf(reason, sizeof reason, "record of %u bytes runs past the end (%zu bytes left)",
                      KQL_COMMENT_FILE_HDR_LEN + kql_get_u16(record + 6), left);
        break;
    case KQL_RECORD_TOO_SMALL:
        std::snprintf(reason, sizeof reason, "length %u below 4", kql_get_u16(record + 6));
        break;
    case KQL_RECORD_BAD_TAG:
        std::snprintf(reason, sizeof reason, "tag %u is not %u", kql_get_u16(record + 4),
                      TLV_TAG_KQL_Comment);
        break;
    default:
        std::snprintf(reason, sizeof reason, "length %u is not where its user and comment end",
                      kql_get_u16(record + 6));
        break;
    }
    return reason;
}

// Walks records back to back from base (the file offset of the payload) by
// the load's own walk: visit(record, fileOffset) for every good record, a
// fault for every span of bytes the load drops. recordSize gives the size
// a record's own field announces.
template <typename Size, typename Reason, typename Visit>
Walk walkRecords(const Bytes &file, size_t base, KQLRecordWalk walkRecords, Size recordSize, Reason reason,
                 Visit visit)
{
    Walk walk;
    // Starting at base counts the version word of event.log as kept; comments.log has none and
    // starts at 0.
    walk.keptBytes = base;
    const uint8_t *payload = file.data() + base;
    const uint32_t total = static_cast<uint32_t>(file.size() - base);
    // Step offsets are relative to the payload, so base is added wherever an offset is reported or
    // passed to visit.
    for (const KQLWalkStep &step : KQLWalkSteps(walkRecords, payload, total)) {
        const uint8_t *record = payload + step.offset;
        if (step.fault == KQL_RECORD_SOUND) {
            visit(record, base + step.offset);
            walk.goodRecords++;
            walk.keptBytes += step.length;
            continue;
        }
        const size_t left = total - step.offset;
        // The record is dropped alone when the size it announces is the length of the span. A cut
        // header is excluded first because its size field may not be there to read. With 300
        // payload bytes and a span of 100 at 200, an announced size of 100 makes it alone, though
        // it ends the file; an announced size of 140 makes it a cut.
        const bool alone = step.fault != KQL_RECORD_HEADER_CUT && recordSize(record) == step.length;
        const bool cut = !alone && step.offset + step.length == total;
        walk.faults.push_back({base + step.offset, reason(step.fault, record, left), cut, step.length, alone});
    }
    return walk;
}

// event.log: the version word, then records back to back.
template <typename Visit>
Walk walkEvents(const Bytes &file, Visit visit)
{
    // Must come before walkRecords, where file.size() - base would wrap for a shorter file. An
    // empty file gives a walk without faults; one to three bytes give a single cut fault that
    // covers them all. visit is not called in either case.
    if (file.size() < KQL_VERSION_WORD_LEN) {
        Walk walk;
        if (!file.empty())
            walk.faults.push_back({0,
                                   "version word cut off (" + std::to_string(file.size()) +
                                       " of 4 bytes); events appended to it would be misread",
                                   true, file.size(), false});
        return walk;
    }
    return walkRecords(
        file, KQL_VERSION_WORD_LEN, KQLWalkEventRecords,
        [](const uint8_t *record) { return static_cast<uint32_t>(KQLRecSize(record)); }, eventFaultReason,
        visit);
}

// comments.log: records of a sequence number, tag 4, length and value.
template <typename Visit>
Walk walkComments(const Bytes &file, Visit visit)
{
    // comments.log has no version word, so its records start at offset 0.
    return walkRecords(
        file, 0, KQLWalkCommentRecords,
        [](const uint8_t *record) { return KQL_COMMENT_FILE_HDR_LEN + kql_get_u16(record + 6); },
        commentFaultReason, visit);
}

// plural(1, "record", "records") gives "1 record"; 0 and 2 take the second form.
std::string plural(size_t n, const char *one, const char *many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// ---- check ----

// Where notes about the files go: standard output for the text reports,
// standard error when standard output carries JSON.
FILE *gNotes = stdout;

// The tool's name in front of notes on standard error.
const char *notePrefix()
{
    return gNotes == stderr ? "kqlstore: " : "";
}

// "PATH, data root ROOT": where a file was looked for.
std::string whereNote(const char *name)
{
    return storePath(name) + ", " + kqltools::rootNote();
}

// Reads a file for check or dump; false (reported) when it cannot be read.
bool loadStoreFile(const char *name, Bytes &bytes, bool &missing)
{
    // A missing file returns true with missing set and bytes empty, so callers have to look at
    // missing before they treat the bytes as the content of a file.
    missing = false;
    Load load = readWhole(storePath(name), bytes);
    if (load == Load::Failed) {
        // Saved at once, because whereNote resolves the path again and may change errno before
        // strerror is called.
        const int error = errno;
        std::fprintf(gNotes, "%s%s: cannot be read: %s (%s)\n", notePrefix(), name, std::strerror(error),
                     whereNote(name).c_str());
        return false;
    }
    missing = load == Load::Missing;
    return true;
}

// The first line of the text reports: the folder read, and whether it exists.
void printStoreHeader()
{
    // A missing folder is only noted and does not change the exit status. The checks that follow
    // report the files one by one.
    const std::string folder = storePath("");
    struct stat st {};
    const bool present = ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    std::printf("store %s (%s)%s\n", folder.c_str(), kqltools::rootNote().c_str(),
                present ? "" : ": missing, nothing is stored under this data root");
}

// Prints the faults of a walk as what the load does about them.
void reportFaults(const char *file, const Walk &walk, const char *one, const char *many)
{
    // Prints one line per span, in file order. A cut span reaches the end of the file, so its line
    // can also give the totals that survive. For a span of 50 bytes at offset 104 that is neither
    // cut nor alone, the last form names offset 154 as the place where the load goes on.
    for (const Fault &fault : walk.faults) {
        if (fault.alone)
            std::printf("%s: damaged at offset %zu: %s; the load drops this record (%zu bytes)\n", file,
                        fault.offset, fault.reason.c_str(), fault.length);
        else if (fault.cut)
            std::printf("%s: damaged at offset %zu: %s; the load keeps %s (%zu bytes) and drops %zu "
                        "bytes\n",
                        file, fault.offset, fault.reason.c_str(),
                        plural(walk.goodRecords, one, many).c_str(), walk.keptBytes, fault.length);
        else
            std::printf("%s: damaged at offset %zu: %s; the load drops %zu bytes and goes on with the "
                        "whole record at offset %zu\n",
                        file, fault.offset, fault.reason.c_str(), fault.length, fault.offset + fault.length);
    }
}

// What the load does with the numbers of the records it keeps: records
// whose stored number breaks the sequence are renumbered (the rule the load
// itself applies, KQLPlanSeqNumbers), over the good records moved together.
struct Renumbering {
    size_t offset;  // in the file
    uint32_t stored;
    uint32_t given;
};

struct Planned {
    // Parallel to payloadOffsets: the same index names the same good record in the file and in the
    // payload without the damaged spans.
    std::vector<size_t> fileOffsets;  // of each good record
    std::vector<uint32_t> payloadOffsets;
    std::vector<Renumbering> changes;
    uint32_t first = 0;
    uint32_t last = 0;
};

// Finds the numbers the load would give. The good records are copied back to back first, because
// KQLPlanSeqNumbers works on a payload without gaps, and the offsets it reports are then mapped
// back to the file.
Planned planNumbers(const Bytes &file)
{
    Planned plan;
    Bytes payload;
    walkEvents(file, [&](const uint8_t *record, size_t at) {
        plan.fileOffsets.push_back(at);
        // Taken before the record is appended, so it is the place where this record starts. The
        // list therefore grows steadily, which the binary search below needs.
        plan.payloadOffsets.push_back(static_cast<uint32_t>(payload.size()));
        payload.insert(payload.end(), record, record + KQLRecSize(record));
    });
    KQLPlanSeqNumbers(
        payload.data(), static_cast<uint32_t>(payload.size()),
        [](void *context, uint32_t offset, uint32_t stored, uint32_t given) {
            auto *plan = static_cast<Planned *>(context);
            // Maps a payload offset back to the file. With good records at 4 (100 bytes) and 154
            // and a damaged span of 50 bytes between them, payloadOffsets is 0, 100 and
            // fileOffsets 4, 154; a change at payload offset 100 finds index 1 and is reported at
            // 154.
            auto it = std::lower_bound(plan->payloadOffsets.begin(), plan->payloadOffsets.end(), offset);
            size_t at = plan->fileOffsets[static_cast<size_t>(it - plan->payloadOffsets.begin())];
            plan->changes.push_back({at, stored, given});
        },
        &plan, &plan.first, &plan.last);
    return plan;
}

// The comment records the load merges: those it keeps of comments.log, by
// the number of their event, when the file exists.
struct CommentsSeen {
    // Stays false when comments.log is missing or cannot be read; checkEvents then leaves out its
    // rule about commented records.
    bool loaded = false;
    std::set<uint32_t> seqs;
};

// Fails without a message, because checkComments opens the same file later in the same run and
// reports its state there. Comments in damaged spans are not collected, just as the load does not
// merge them.
CommentsSeen readComments()
{
    CommentsSeen seen;
    Bytes file;
    if (readWhole(storePath(KQL_COMMENT_LOG_FILE), file) != Load::Ok)
        return seen;
    seen.loaded = true;
    walkComments(file, [&](const uint8_t *record, size_t) { seen.seqs.insert(kql_get_u32(record)); });
    return seen;
}

// Checks event.log in three passes: the walk for damaged spans, the plan for broken sequence
// numbers, then a second walk for records lost because of their comment. The last needs the
// planned numbers, so the order matters. Returns true only when no pass found anything, or when
// the file is missing or empty.
bool checkEvents(const CommentsSeen &comments)
{
    Bytes file;
    bool missing = false;
    if (!loadStoreFile(KQL_EVENT_LOG_FILE, file, missing))
        return false;
    // Both count as good, because the service has an ordinary way to start from them.
    if (missing || file.empty()) {
        std::printf("event.log: %s; the service starts a new log and empties comments.log\n",
                    missing ? "missing" : "empty (no version word)");
        return true;
    }
    const Walk walk = walkEvents(file, [](const uint8_t *, size_t) {});
    reportFaults("event.log", walk, "record", "records");
    // The walk above has reported the cut version word already. Returning here also keeps the
    // summary below from reading a four-byte version out of a shorter file.
    if (file.size() < KQL_VERSION_WORD_LEN)
        return false;

    const Planned plan = planNumbers(file);
    constexpr size_t kShown = 10;
    // A single break can renumber many records, so the list is capped: 13 changes print ten lines
    // and then "3 more".
    for (size_t i = 0; i < plan.changes.size() && i < kShown; i++)
        std::printf("event.log: damaged at offset %zu: seq %u breaks the sequence; the load numbers "
                    "it %u\n",
                    plan.changes[i].offset, plan.changes[i].stored, plan.changes[i].given);
    if (plan.changes.size() > kShown)
        std::printf("event.log: %zu more records renumbered by the load\n",
                    plan.changes.size() - kShown);

    size_t dropped = 0;
    size_t next = 0;
    // A comment belongs to the number its event has after renumbering, so the given number
    // replaces the stored one before the lookup. One forward index is enough, since it relies on
    // the changes being in file order, like the records visited.
    walkEvents(file, [&](const uint8_t *record, size_t at) {
        uint32_t seq = KQLRecSeqNumber(record);
        if (next < plan.changes.size() && plan.changes[next].offset == at)
            seq = plan.changes[next++].given;
        // The record is dropped only when all of this holds: comments were loaded, one of them
        // names this number, and the record cannot take a comment. Without a comment the same
        // record stays.
        if (comments.loaded && comments.seqs.count(seq) != 0 && !KQLRecordTakesComment(record)) {
            std::printf("event.log: damaged at offset %zu: seq %u announces %u items, above %u, and "
                        "has a comment; the load drops it\n",
                        at, seq, KQLRecTlvCount(record), KQL_MAX_TLV_COUNT);
            dropped++;
        }
    });

    const bool good = walk.faults.empty() && plan.changes.empty() && dropped == 0;
    // dropped counts records that passed the walk, so they are part of goodRecords and have to be
    // taken off again.
    const size_t held = walk.goodRecords - dropped;
    if (good)
        std::printf("event.log: good: version %u, %s, %zu bytes", kql_get_u32(file.data()),
                    plural(walk.goodRecords, "record", "records").c_str(), file.size());
    else
        std::printf("event.log: the load holds %s", plural(held, "record", "records").c_str());
    // With no record held there is no range to show.
    if (held != 0)
        std::printf(", sequence %u to %u", plan.first, plan.last);
    std::printf("\n");
    return good;
}

// Needs only the one walk, since comments.log has no numbers to plan. The summary is printed for
// an undamaged file only; for a damaged one the fault lines are the whole report.
bool checkComments()
{
    Bytes file;
    bool missing = false;
    if (!loadStoreFile(KQL_COMMENT_LOG_FILE, file, missing))
        return false;
    if (missing) {
        std::printf("comments.log: missing; the service creates an empty one\n");
        return true;
    }
    const Walk walk = walkComments(file, [](const uint8_t *, size_t) {});
    reportFaults("comments.log", walk, "comment", "comments");
    if (!walk.faults.empty())
        return false;
    std::printf("comments.log: good: %s, %zu bytes\n",
                plural(walk.goodRecords, "comment", "comments").c_str(), file.size());
    return true;
}

int cmdCheck()
{
    printStoreHeader();
    // Comments are read first because the event check looks up their numbers. Both results are
    // taken before they are combined, so damage in event.log does not keep comments.log from being
    // checked.
    bool eventsGood = checkEvents(readComments());
    bool commentsGood = checkComments();
    return eventsGood && commentsGood ? kExitOk : kExitDamaged;
}

// ---- dump ----

std::string tagName(uint16_t tag)
{
    // A tag without a name, or with an empty one, is shown by its number, for example "tag 77".
    const char *name = tag_to_string(tag);
    if (name == nullptr || *name == '\0')
        return "tag " + std::to_string(tag);
    return name;
}

// item points at the tag, not at the start of a comments.log record; callers that hold such a
// record pass record + 4. A comment that cannot be taken apart is shown as hex, so its bytes still
// appear in the dump.
std::string commentValue(const uint8_t *item)
{
    int64_t seconds = 0;
    const char *user = nullptr;
    const char *comment = nullptr;
    if (KQLOGSUPTGetValuesFromCommentTLV(reinterpret_cast<const TLV *>(item), &seconds, &user,
                                         &comment) != 0)
        return hexValue(KQLTlvValue(item), KQLTlvLength(item)) + " (not a well-formed comment)";
    return "time " + std::to_string(seconds) + " (" + timeText(seconds) + ") user " +
           quoted(reinterpret_cast<const uint8_t *>(user), std::strlen(user)) + " text " +
           quoted(reinterpret_cast<const uint8_t *>(comment), std::strlen(comment));
}

std::string argumentsValue(const uint8_t *value, size_t length)
{
    std::string out = "[";
    bool first = true;
    // Arguments are quoted one by one, so a comma inside an argument cannot be mistaken for the
    // separator: two arguments print as ["a", "b"].
    for (const std::string &argument : KQLDecodeArguments(value, length)) {
        out += (first ? "" : ", ") +
               quoted(reinterpret_cast<const uint8_t *>(argument.data()), argument.size());
        first = false;
    }
    return out + "]";
}

// Items whose value is a NUL-terminated text.
bool isTextItem(uint16_t tag)
{
    // Both itemValue and itemJson ask this before their own switch, so a tag added here is shown
    // as text in all output forms and a case for it in those switches is no longer reached.
    switch (tag) {
    case TLV_TAG_KQL_MessageID:
    case TLV_TAG_KQL_Message:
    case TLV_TAG_KQL_FQDD:
    case TLV_TAG_KQL_ConfigResults:
    case TLV_TAG_KQL_UserName:
    case TLV_TAG_KQL_Ipaddress:
    case TLV_TAG_KQL_Component:
    case TLV_TAG_KQL_Jobid:
    case TLV_TAG_KQL_ServiceTag:
    case TLV_TAG_KQL_FQDN_Host:
        return true;
    default:
        return false;
    }
}

std::string itemValue(const uint8_t *item)
{
    const uint16_t tag = KQLTlvTag(item);
    const uint16_t length = KQLTlvLength(item);
    const uint8_t *value = KQLTlvValue(item);
    if (isTextItem(tag))
        return textValue(value, length);
    switch (tag) {
    case TLV_TAG_KQL_Comment:
        return commentValue(item);
    case TLV_TAG_KQL_MessageArgs:
        return argumentsValue(value, length);
    case TLV_TAG_KQL_EventSeqNumber:
    case TLV_TAG_KQL_RedfishAlert:
        // The length comes from the file. Reading four bytes of a shorter value would run past the
        // item, and a longer one would lose bytes, so anything but 4 is shown as hex.
        if (length == 4)
            return std::to_string(kql_get_u32(value));
        return hexValue(value, length);
    default:
        return hexValue(value, length);
    }
}

// Prints the header of one event on a line and each item on an indented line below it. Used as the
// visitor of walkEvents, so it sees only records that passed the load's checks.
void dumpEvent(const uint8_t *record, size_t at)
{
    // One byte more than the field, for the terminating NUL that strlen relies on below.
    char messageID[KQL_MSGID_FIELD_LEN + 1];
    KQLRecCopyMessageID(record, messageID);
    const uint16_t category = KQLRecCategory(record);
    const uint16_t severity = KQLRecSeverity(record);
    const char *categoryName = KQLCategoryName(category);
    const char *severityName = KQLSeverityName(severity);
    std::printf("event at %zu: seq %u size %u agent %u category %u (%s) severity %u (%s) time %" PRId64
                " (%s) msgid %s items %u\n",
                at, KQLRecSeqNumber(record), KQLRecSize(record), KQLRecAgentID(record), category,
                categoryName != nullptr ? categoryName : "-", severity,
                severityName != nullptr ? severityName : "-", KQLRecTimestamp(record),
                timeText(KQLRecTimestamp(record)).c_str(),
                quoted(reinterpret_cast<const uint8_t *>(messageID), std::strlen(messageID)).c_str(),
                KQLRecTlvCount(record));
    // The record lies wholly inside the file (the walk checked its size),
    // and the iterator never reads past the record.
    KQLItemIter it;
    KQLItemIterInit(&it, record);
    uint32_t offset = 0;
    while (KQLItemIterNext(&it, &offset)) {
        const uint8_t *item = record + offset;
        std::printf("  %s (%u bytes): %s\n", tagName(KQLTlvTag(item)).c_str(), KQLTlvLength(item),
                    itemValue(item).c_str());
    }
    // The iterator can stop early. If 5 items are announced and the third is the last that fits,
    // this prints "3 of 5"; if all were read but the record is 120 bytes long and they end at 112,
    // it prints 8 bytes left over.
    if (it.index < it.count)
        std::printf("  (%u of %u announced items lie inside the record)\n", it.index, it.count);
    else if (it.offset < it.size)
        std::printf("  (%u bytes after the last item)\n", it.size - it.offset);
}

void dumpComment(const uint8_t *record, size_t at)
{
    // The item starts behind the four-byte sequence number. From there a comments.log record has
    // the same form as a comment item inside an event, so commentValue serves both.
    std::printf("comment at %zu: seq %u (%u bytes): %s\n", at, kql_get_u32(record),
                kql_get_u16(record + 6), commentValue(record + 4).c_str());
}

// ---- dump as JSON: one object per record, every field; the texts the
// builder stored escaped (message, FQDD, arguments, comment) unescaped ----

using Json = nlohmann::ordered_json;

enum class Format { Text, Json, JsonPretty };

// strftime's %z has no colon, so "2027-01-02T03:04:05+0530" becomes "2027-01-02T03:04:05+05:30".
std::string isoTime(int64_t seconds)
{
    const std::string text = localText(seconds, "%Y-%m-%dT%H:%M:%S%z");
    // The zone as +HH:MM: a colon before the last two digits of %z.
    const size_t n = text.size();
    // Text without a sign five places from the end has no zone to split and is returned as it is.
    // The length test comes first so that the empty string of a failed conversion is not indexed.
    if (n < 5 || (text[n - 5] != '+' && text[n - 5] != '-'))
        return text;
    std::string iso(text, 0, n - 2);
    iso += ':';
    iso.append(text, n - 2, 2);
    return iso;
}

// Unlike hexValue this puts nothing between the bytes and gives "" for none: 0x0A 0xFF becomes
// "0AFF".
std::string hexJson(const uint8_t *s, size_t n)
{
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < n; i++) {
        out += kDigits[s[i] >> 4];
        out += kDigits[s[i] & 0x0F];
    }
    return out;
}

// The view does not own its bytes; it is valid only as long as the file buffer behind it.
std::string_view bytesView(const uint8_t *s, size_t n)
{
    return std::string_view(reinterpret_cast<const char *>(s), n);
}

// Covers text items only. Arguments and comments are also stored escaped, but are unescaped in
// their own branches, so they do not belong in this list.
bool storedEscaped(uint16_t tag)
{
    return tag == TLV_TAG_KQL_Message || tag == TLV_TAG_KQL_FQDD;
}

// A comment item's value; null when it is not well formed.
Json commentJson(const uint8_t *item)
{
    int64_t seconds = 0;
    const char *user = nullptr;
    const char *comment = nullptr;
    // The null result is a signal to the callers, itemJson and commentRecordJson, which then write
    // the raw value as hex.
    if (KQLOGSUPTGetValuesFromCommentTLV(reinterpret_cast<const TLV *>(item), &seconds, &user,
                                         &comment) != 0)
        return nullptr;
    Json value;
    value["timestamp"] = seconds;
    value["time"] = isoTime(seconds);
    value["user"] = kqltools::jsonText(kqltools::unescapeStored(user));
    value["text"] = kqltools::jsonText(kqltools::unescapeStored(comment));
    return value;
}

// Describes one item as an object. Its "form" member (text, arguments, comment, number or hex)
// tells a reader how to take "value", and differs from what the tag suggests when the value is
// malformed.
Json itemJson(const uint8_t *item)
{
    const uint16_t tag = KQLTlvTag(item);
    const uint16_t length = KQLTlvLength(item);
    const uint8_t *value = KQLTlvValue(item);
    Json out;
    out["tag"] = tag;
    const char *name = tag_to_string(tag);
    out["name"] = name != nullptr ? Json(name) : Json(nullptr);
    out["length"] = length;
    // The common fallback for unknown tags and for values that do not have the form their tag
    // calls for, so no bytes are lost.
    auto raw = [&] {
        out["form"] = "hex";
        out["value"] = hexJson(value, length);
    };
    if (isTextItem(tag)) {
        const void *nul = std::memchr(value, '\0', length);
        // Without a NUL the whole value is the text, and "unterminated" is added. That member is
        // absent from well-formed items, not false.
        const size_t n = nul != nullptr ? static_cast<size_t>(static_cast<const uint8_t *>(nul) - value)
                                        : length;
        const std::string_view text = bytesView(value, n);
        out["form"] = "text";
        out["value"] = kqltools::jsonText(storedEscaped(tag) ? kqltools::unescapeStored(text)
                                                             : std::string(text));
        if (nul == nullptr)
            out["unterminated"] = true;
        return out;
    }
    switch (tag) {
    case TLV_TAG_KQL_MessageArgs: {
        Json arguments = Json::array();
        for (const std::string &argument : KQLDecodeArguments(value, length))
            arguments.push_back(kqltools::jsonText(kqltools::unescapeStored(argument)));
        out["form"] = "arguments";
        out["value"] = std::move(arguments);
        break;
    }
    case TLV_TAG_KQL_Comment: {
        Json comment = commentJson(item);
        if (comment.is_null()) {
            raw();
            break;
        }
        out["form"] = "comment";
        out["value"] = std::move(comment);
        break;
    }
    case TLV_TAG_KQL_EventSeqNumber:
    case TLV_TAG_KQL_RedfishAlert:
        if (length != 4) {
            raw();
            break;
        }
        out["form"] = "number";
        out["value"] = kql_get_u32(value);
        break;
    default:
        raw();
        break;
    }
    return out;
}

// The JSON counterpart of dumpEvent. ordered_json keeps members in the order they are assigned, so
// moving these lines changes the output.
Json eventJson(const uint8_t *record, size_t at)
{
    char messageID[KQL_MSGID_FIELD_LEN + 1];
    KQLRecCopyMessageID(record, messageID);
    const uint16_t category = KQLRecCategory(record);
    const uint16_t severity = KQLRecSeverity(record);
    const char *categoryName = KQLCategoryName(category);
    const char *severityName = KQLSeverityName(severity);
    Json out;
    out["type"] = "event";
    out["file"] = KQL_EVENT_LOG_FILE;
    out["offset"] = at;
    out["size"] = KQLRecSize(record);
    out["category"] = category;
    // A category without a name gives a JSON null, next to the number that is always written.
    out["categoryName"] = categoryName != nullptr ? Json(categoryName) : Json(nullptr);
    out["seqNumber"] = KQLRecSeqNumber(record);
    out["agentID"] = KQLRecAgentID(record);
    out["severity"] = severity;
    out["severityName"] = severityName != nullptr ? Json(severityName) : Json(nullptr);
    out["timestamp"] = KQLRecTimestamp(record);
    out["time"] = isoTime(KQLRecTimestamp(record));
    out["messageID"] = kqltools::jsonText(messageID);
    out["tlvCount"] = KQLRecTlvCount(record);
    Json items = Json::array();
    KQLItemIter it;
    KQLItemIterInit(&it, record);
    uint32_t offset = 0;
    while (KQLItemIterNext(&it, &offset))
        items.push_back(itemJson(record + offset));
    out["items"] = std::move(items);
    // Bytes the items do not account for: those after the last item, or the
    // announced items that do not fit inside the record.
    if (it.offset < it.size)
        out["trailing"] = hexJson(record + it.offset, it.size - it.offset);
    return out;
}

// Writes tag and length as stored, besides the decoded value. The comment item starts at record +
// 4 and its bare value at record + 8, which is what the hex form shows.
Json commentRecordJson(const uint8_t *record, size_t at)
{
    Json out;
    out["type"] = "comment";
    out["file"] = KQL_COMMENT_LOG_FILE;
    out["offset"] = at;
    out["seqNumber"] = kql_get_u32(record);
    out["tag"] = kql_get_u16(record + 4);
    out["length"] = kql_get_u16(record + 6);
    Json comment = commentJson(record + 4);
    if (comment.is_null()) {
        out["form"] = "hex";
        out["value"] = hexJson(record + 8, kql_get_u16(record + 6));
    } else {
        out["form"] = "comment";
        out["value"] = std::move(comment);
    }
    return out;
}

// Set while run() parses the options, before cmdDump starts, and only read after that.
Format gFormat = Format::Text;

void printJson(const Json &value)
{
    // An indent of -1 keeps the object on one line, as the json format promises; 2 spreads it over
    // several. dump() throws on strings that are not valid UTF-8, so stored bytes must not be put
    // into a value unconverted.
    const std::string text = value.dump(gFormat == Format::JsonPretty ? 2 : -1);
    std::printf("%s\n", text.c_str());
}

// Lists the damaged parts a dump left out; false when there were any.
bool reportDumpFaults(const char *file, const Walk &walk)
{
    // The walk passed as an argument has finished by now, so these notes follow all the records of
    // the file.
    for (const Fault &fault : walk.faults)
        std::fprintf(gNotes, "%s%s: damaged at offset %zu: %s; %zu bytes not shown\n", notePrefix(), file, fault.offset,
                     fault.reason.c_str(), fault.length);
    return walk.faults.empty();
}

// Dumps event.log and reports whether it was whole. A missing file is noted and counts as success.
bool dumpEvents()
{
    Bytes file;
    bool missing = false;
    if (!loadStoreFile(KQL_EVENT_LOG_FILE, file, missing))
        return false;
    if (missing) {
        std::fprintf(gNotes, "%sevent.log: missing (%s)\n", notePrefix(), whereNote(KQL_EVENT_LOG_FILE).c_str());
        return true;
    }
    // The JSON forms write records only; the version word appears in the text form alone.
    if (gFormat != Format::Text)
        return reportDumpFaults("event.log",
                                walkEvents(file, [](const uint8_t *record, size_t at) {
                                    printJson(eventJson(record, at));
                                }));
    // A file cut inside the version word has no version to print. The walk below reports it as a
    // fault.
    if (file.size() >= KQL_VERSION_WORD_LEN)
        std::printf("event.log: version %u\n", kql_get_u32(file.data()));
    return reportDumpFaults("event.log", walkEvents(file, dumpEvent));
}

bool dumpComments()
{
    Bytes file;
    bool missing = false;
    if (!loadStoreFile(KQL_COMMENT_LOG_FILE, file, missing))
        return false;
    if (missing) {
        std::fprintf(gNotes, "%scomments.log: missing (%s)\n", notePrefix(), whereNote(KQL_COMMENT_LOG_FILE).c_str());
        return true;
    }
    // gNotes already points to standard error in this branch, so the faults listed at the end do
    // not mix with the JSON objects.
    if (gFormat != Format::Text)
        return reportDumpFaults("comments.log",
                                walkComments(file, [](const uint8_t *record, size_t at) {
                                    printJson(commentRecordJson(record, at));
                                }));
    return reportDumpFaults("comments.log", walkComments(file, dumpComment));
}

int cmdDump(bool events, bool comments)
{
    if (gFormat == Format::Text)
        printStoreHeader();
    else
        gNotes = stderr;
    bool good = true;
    if (events)
        good = dumpEvents() && good;
    // The call stands on the left of && so that it runs even when event.log was damaged.
    if (comments)
        good = dumpComments() && good;
    return good ? kExitOk : kExitDamaged;
}

// ---- seq ----

// The counter is the EventSeqNumber the next event gets. The load chooses it
// from the attribute, eventseqnum.log (a hand-over it consumes) and one above
// the highest EventSeqNumber of the records it keeps of event.log, by the
// rule of store/kqlcounter.h.
struct SeqSource {
    uint32_t value;
    std::string name;
    // Set only for the value derived from event.log, and handed on to KQLChooseEventSeqNumber with
    // it.
    bool floor = false;
};

// One above the highest EventSeqNumber the load finds in event.log; 0 for none.
uint32_t logNext()
{
    Bytes file;
    if (readWhole(storePath(KQL_EVENT_LOG_FILE), file) != Load::Ok)
        return 0;
    // Only records the load keeps are gathered, so a number in a damaged span does not raise the
    // counter.
    Bytes payload;
    walkEvents(file, [&](const uint8_t *record, size_t) {
        payload.insert(payload.end(), record, record + KQLRecSize(record));
    });
    uint32_t highest = KQLHighestEventSeqNumber(payload.data(), static_cast<uint32_t>(payload.size()));
    // A highest number of 41 gives 42. UINT32_MAX stays as it is, since adding one would wrap to
    // 0, and 0 already means that there is no number.
    return highest != 0 && highest != UINT32_MAX ? highest + 1 : highest;
}

// Prints the counter the load restores from the sources, and each source it
// would take as damaged.
int printCounter(const std::vector<SeqSource> &sources, int exit)
{
    // These entries point into the names held by sources, so sources must stay unchanged while
    // places is in use.
    std::vector<KQLCounterSource> places;
    for (const SeqSource &source : sources)
        places.push_back({source.name.c_str(), source.value, 1, source.floor ? 1 : 0, 0});
    // Besides returning the counter, the call marks in places the sources it refuses; the loop
    // below depends on that.
    const uint32_t counter = KQLChooseEventSeqNumber(places.data(), static_cast<unsigned>(places.size()));
    const KQLCounterSource *highest = nullptr;
    bool refused = false;
    for (const KQLCounterSource &place : places) {
        if (place.refused) {
            std::printf("%s: holds %u, more than %u above the other places of the counter: "
                        "damaged; the load does not take it\n",
                        place.name, place.value, KQL_COUNTER_MAX_LEAD);
            refused = true;
            // At equal values the earlier source keeps the credit, because only a greater one
            // replaces it. Refused sources are never credited.
            exit = kExitDamaged;
        } else if (highest == nullptr || place.value > highest->value) {
            highest = &place;
        }
    }
    if (counter <= 1)
        std::printf("1 (nothing saved yet: the service starts at 1)\n");
    else if (refused)
        std::printf("%u (a block above %s)\n", counter, highest != nullptr ? highest->name : "1");
    else
        std::printf("%u (%s)\n", counter, highest->name);
    return exit;
}

// Collects what each place of the counter holds, then lets printCounter choose. A damaged or
// unreadable place sets the exit status but does not end the command, so a counter is still
// printed from the others.
int cmdSeq()
{
    int exit = kExitOk;
    std::vector<SeqSource> sources;
    Bytes word;
    Load load = readWhole(storePath(KQL_EVENTSEQNUM_FILE), word);
    // Only the first four bytes count, and a longer file is accepted. A missing file matches none
    // of these branches and simply adds no source.
    if (load == Load::Ok && word.size() >= 4) {
        sources.push_back({kql_get_u32(word.data()), "eventseqnum.log"});
    } else if (load == Load::Ok) {
        std::printf("eventseqnum.log: damaged: %zu of 4 bytes; the load drops it\n", word.size());
        exit = kExitDamaged;
    } else if (load == Load::Failed) {
        const int error = errno;
        std::printf("eventseqnum.log: cannot be read: %s (%s)\n", std::strerror(error),
                    whereNote(KQL_EVENTSEQNUM_FILE).c_str());
        exit = kExitDamaged;
    }
    // Read the attribute only from a configuration store that exists: the
    // store would otherwise be created by opening it.
    char config[KQL_PATH_MAX];
    struct stat st {};
    if (KQLResolvePath(KQL_CONFIG_STORE_FILE, config, sizeof config) == 0 &&
        ::stat(config, &st) == 0) {
        int32_t value = 0;
        uint32_t status = CfgGetAttributeInt(KQL_EVENT_SEQUENCE_NUMBER_KEY, &value);
        // Closed after the single read, before the status is looked at, so every outcome leaves
        // the store closed.
        CfgStoreClose();
        if (status == CFG_STATUS_SUCCESS) {
            // The attribute is read as a signed number but the counter is unsigned. The cast keeps
            // the bits, so a stored -2 counts as 4294967294.
            sources.push_back({static_cast<uint32_t>(value),
                               std::string("attribute ") + KQL_EVENT_SEQUENCE_NUMBER_KEY});
        } else if (status != CFG_STATUS_NOT_AVAILABLE) {
            std::printf("attribute %s: cannot be read (status 0x%04X; %s, %s)\n",
                        KQL_EVENT_SEQUENCE_NUMBER_KEY, status, config, kqltools::rootNote().c_str());
            exit = kExitDamaged;
        }
    }
    // 0 means that event.log offers no number, and then it is left out of the sources altogether.
    if (uint32_t next = logNext(); next != 0)
        sources.push_back({next, "event.log: one above its highest EventSeqNumber", true});
    return printCounter(sources, exit);
}

// ---- paths ----

int cmdPaths()
{
    std::printf("root\t%s\n", kqltools::rootFolder().c_str());
    // A path that cannot be resolved leaves the part after the tab empty; the line itself is still
    // printed.
    for (const char *file : {KQL_EVENT_LOG_FILE, KQL_COMMENT_LOG_FILE, KQL_EVENTSEQNUM_FILE})
        std::printf("%s\t%s\n", file, storePath(file).c_str());
    std::printf("attributes.db\t%s\n", kqltools::resolvedPath(KQL_CONFIG_STORE_FILE).c_str());
    return kExitOk;
}

int run(int argc, char **argv)
{
    kqltools::Parsed parsed = kqltools::parseTool(kTool, argc, argv);
    // run is false when parsing has already settled the outcome, and status is then the exit
    // status to pass on.
    if (!parsed.run)
        return parsed.status;
    const std::string command = parsed.command->name;
    bool events = false;
    bool comments = false;
    std::vector<kqltools::CommandOption> options;
    // The callback below gets the position in this list, not the name: 0 is events, 1 comments, 2
    // output. Keep both in step when an option is added. Other commands leave the list empty.
    if (command == "dump")
        options = {{"events", no_argument, 0}, {"comments", no_argument, 0}, {"output", required_argument, 'o'}};
    kqltools::parseCommand(kTool, parsed, options, [&](size_t index, const char *value) -> std::string {
        if (index == 0)
            events = true;
        else if (index == 1)
            comments = true;
        else if (std::string_view(value) == "text")
            gFormat = Format::Text;
        else if (std::string_view(value) == "json")
            gFormat = Format::Json;
        else if (std::string_view(value) == "json-pretty")
            gFormat = Format::JsonPretty;
        else
            return "unknown output format " + std::string(value) + " (text, json, json-pretty)";
        // An empty string accepts the option; any other text is the error message.
        return "";
    });
    // Tested a second time, because parseCommand can end the run as well.
    if (!parsed.run)
        return parsed.status;
    if (!parsed.operands.empty())
        return kqltools::usageError(kTool, parsed.command, command + ": no operands expected");
    // Comes before checkRoot, so the paths can be printed even for a root that does not pass that
    // check.
    if (command == "paths")
        return cmdPaths();
    if (!kqltools::checkRoot(kTool.name))
        return kExitDamaged;
    if (command == "check")
        return cmdCheck();
    if (command == "seq")
        return cmdSeq();
    // Naming neither file means both; with --events alone, comments stays false.
    if (!events && !comments)
        events = comments = true;
    return cmdDump(events, comments);
}

}  // namespace

int main(int argc, char **argv)
{
    return kqltools::runTool("kqlstore", run, argc, argv, kExitDamaged);
}
