// kqlstore: offline tools for the store files of the data root named by
// KQL_ROOT. Checks event.log and comments.log by the rules the service's
// load applies (without repairing anything), dumps their records, and shows
// the event sequence counter. Files are only read, never written.
//
// Exit status: 0 done (files good), 1 a file is damaged or unreadable,
// 2 usage error.
#include <sys/stat.h>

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

#include "engine/kqlpipeline.h"
#include "platform/cfgstore.h"
#include "platform/dlog.h"
#include "platform/kqlpaths.h"
#include "records/kqlogrecord.h"
#include "records/kqlogsupt.h"
#include "store/kqlfiles.h"
#include "tools/termtext.hpp"
#include "tools/toolmain.hpp"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitDamaged = 1;
constexpr int kExitUsage = 2;

const char kUsage[] =
    "usage: kqlstore check                      verify event.log and comments.log\n"
    "       kqlstore dump [--events|--comments] print every record\n"
    "       kqlstore seq                        print the event sequence counter\n"
    "The files are those of the data root KQL_ROOT; they are only read.\n"
    "Exit status: 0 done, 1 damaged or unreadable file, 2 usage error.\n";

int usage(const std::string &problem = "")
{
    if (!problem.empty())
        std::fprintf(stderr, "kqlstore: %s\n", problem.c_str());
    std::fputs(kUsage, stderr);
    return kExitUsage;
}

using Bytes = std::vector<uint8_t>;

// The bytes in double quotes, escaped for the terminal.
std::string quoted(const uint8_t *s, size_t n)
{
    return kqltools::quoted(std::string_view(reinterpret_cast<const char *>(s), n));
}

// Text up to its NUL inside n bytes; notes a missing NUL.
std::string textValue(const uint8_t *s, size_t n)
{
    const void *nul = std::memchr(s, '\0', n);
    if (nul == nullptr)
        return quoted(s, n) + " (no NUL)";
    return quoted(s, static_cast<size_t>(static_cast<const uint8_t *>(nul) - s));
}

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

std::string timeText(int64_t seconds)
{
    time_t t = static_cast<time_t>(seconds);
    struct tm broken {};
    char text[64];
    if (localtime_r(&t, &broken) == nullptr ||
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %z", &broken) == 0)
        return "?";
    return text;
}

// ---- Files ----

std::string storePath(const char *file)
{
    char path[KQL_PATH_MAX];
    std::string fixed = std::string(KQL_STORE_DIR) + file;
    if (KQLResolvePath(fixed.c_str(), path, sizeof path) != 0)
        return "";
    return path;
}

enum class Load { Ok, Missing, Failed };

Load readWhole(const std::string &path, Bytes &out)
{
    struct stat st {};
    if (path.empty())
        return Load::Failed;
    if (::stat(path.c_str(), &st) != 0)
        return errno == ENOENT ? Load::Missing : Load::Failed;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return Load::Failed;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return in.bad() ? Load::Failed : Load::Ok;
}

// ---- The walks: the load's corruption rules, read-only ----

struct Fault {
    size_t offset;  // in the file
    std::string reason;
};

// event.log: the version word, then records back to back. A record is bad
// when its header is cut off, its size is below the declared header size,
// it runs past the end, or its category or severity is out of range: the
// same rules as the load, which keeps the records before the first bad one.
// visit(record, fileOffset) is called for every good record.
template <typename Visit>
std::optional<Fault> walkEvents(const Bytes &file, size_t &goodRecords, Visit visit)
{
    goodRecords = 0;
    if (file.size() < KQL_VERSION_WORD_LEN) {
        if (file.empty())
            return std::nullopt;
        return Fault{0, "version word cut off (" + std::to_string(file.size()) +
                            " of 4 bytes); events appended to it would be misread"};
    }
    const uint8_t *payload = file.data() + KQL_VERSION_WORD_LEN;
    const size_t total = file.size() - KQL_VERSION_WORD_LEN;
    char reason[160];
    for (size_t offset = 0; offset < total;) {
        const uint8_t *record = payload + offset;
        const size_t left = total - offset;
        const size_t at = offset + KQL_VERSION_WORD_LEN;
        if (left < KQL_HDR_LEN) {
            std::snprintf(reason, sizeof reason, "header cut off: %zu of %u bytes", left, KQL_HDR_LEN);
            return Fault{at, reason};
        }
        const uint16_t size = KQLRecSize(record);
        if (size < KQL_HDR_DECLARED_LEN) {
            std::snprintf(reason, sizeof reason, "record size %u below %u", size, KQL_HDR_DECLARED_LEN);
            return Fault{at, reason};
        }
        if (size > left) {
            std::snprintf(reason, sizeof reason, "record of %u bytes runs past the end (%zu bytes left)",
                          size, left);
            return Fault{at, reason};
        }
        if (KQLOGSUPTValidateCategory(KQLRecCategory(record)) != 0) {
            std::snprintf(reason, sizeof reason, "category %u out of range", KQLRecCategory(record));
            return Fault{at, reason};
        }
        if (KQLOGSUPTValidateSeverity(KQLRecSeverity(record)) != 0) {
            std::snprintf(reason, sizeof reason, "severity %u out of range", KQLRecSeverity(record));
            return Fault{at, reason};
        }
        visit(record, at);
        goodRecords++;
        offset += size;
    }
    return std::nullopt;
}

// comments.log: records of a sequence number, tag 4, length and value. A
// record is bad when its header is cut off, its length is below 4, its tag
// is not 4, or it runs past the end.
template <typename Visit>
std::optional<Fault> walkComments(const Bytes &file, size_t &goodRecords, Visit visit)
{
    goodRecords = 0;
    const size_t total = file.size();
    char reason[160];
    for (size_t offset = 0; offset < total;) {
        const uint8_t *record = file.data() + offset;
        const size_t left = total - offset;
        if (left < KQL_COMMENT_FILE_HDR_LEN) {
            std::snprintf(reason, sizeof reason, "header cut off: %zu of %u bytes", left,
                          KQL_COMMENT_FILE_HDR_LEN);
            return Fault{offset, reason};
        }
        const uint16_t tag = kql_get_u16(record + 4);
        const uint16_t length = kql_get_u16(record + 6);
        if (length < 4) {
            std::snprintf(reason, sizeof reason, "length %u below 4", length);
            return Fault{offset, reason};
        }
        if (tag != TLV_TAG_KQL_Comment) {
            std::snprintf(reason, sizeof reason, "tag %u is not %u", tag, TLV_TAG_KQL_Comment);
            return Fault{offset, reason};
        }
        if (KQL_COMMENT_FILE_HDR_LEN + length > left) {
            std::snprintf(reason, sizeof reason, "record of %u bytes runs past the end (%zu bytes left)",
                          KQL_COMMENT_FILE_HDR_LEN + length, left);
            return Fault{offset, reason};
        }
        visit(record, offset);
        goodRecords++;
        offset += KQL_COMMENT_FILE_HDR_LEN + length;
    }
    return std::nullopt;
}

std::string plural(size_t n, const char *one, const char *many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// ---- check ----

// Reads a file for check or dump; false (reported) when it cannot be read.
bool loadStoreFile(const char *name, Bytes &bytes, bool &missing)
{
    missing = false;
    Load load = readWhole(storePath(name), bytes);
    if (load == Load::Failed) {
        std::printf("%s: cannot be read: %s\n", name, std::strerror(errno));
        return false;
    }
    missing = load == Load::Missing;
    return true;
}

// What the load does with the numbers of the records it keeps: records
// whose stored number breaks the sequence are renumbered (the rule the load
// itself applies, KQLPlanSeqNumbers).
struct Renumbering {
    size_t offset;  // in the file
    uint32_t stored;
    uint32_t given;
};

std::vector<Renumbering> planNumbers(const Bytes &file, size_t goodEnd, uint32_t &first, uint32_t &last)
{
    std::vector<Renumbering> changes;
    const uint8_t *payload = file.data() + KQL_VERSION_WORD_LEN;
    const uint32_t size = static_cast<uint32_t>(goodEnd - KQL_VERSION_WORD_LEN);
    KQLPlanSeqNumbers(
        payload, size,
        [](void *context, uint32_t offset, uint32_t stored, uint32_t given) {
            static_cast<std::vector<Renumbering> *>(context)->push_back(
                {offset + KQL_VERSION_WORD_LEN, stored, given});
        },
        &changes, &first, &last);
    return changes;
}

// The comment records the load merges: those before the first bad one, by
// the number of their event.
struct CommentsSeen {
    bool loaded = false;  // the load merges comments only from an existing file
    std::set<uint32_t> seqs;
};

bool checkEvents(const CommentsSeen &comments)
{
    Bytes file;
    bool missing = false;
    if (!loadStoreFile(KQL_EVENT_LOG_FILE, file, missing))
        return false;
    if (missing || file.empty()) {
        std::printf("event.log: %s; the service starts a new log and empties comments.log\n",
                    missing ? "missing" : "empty (no version word)");
        return true;
    }
    size_t records = 0;
    auto fault = walkEvents(file, records, [](const uint8_t *, size_t) {});
    bool good = !fault;
    if (fault)
        std::printf("event.log: damaged at offset %zu: %s; the load keeps %s (%zu bytes) and drops "
                    "%zu bytes\n",
                    fault->offset, fault->reason.c_str(), plural(records, "record", "records").c_str(),
                    fault->offset, file.size() - fault->offset);
    if (file.size() < KQL_VERSION_WORD_LEN)
        return false;
    const size_t goodEnd = fault ? fault->offset : file.size();

    uint32_t first = 0;
    uint32_t last = 0;
    const std::vector<Renumbering> changes = planNumbers(file, goodEnd, first, last);
    constexpr size_t kShown = 10;
    for (size_t i = 0; i < changes.size() && i < kShown; i++)
        std::printf("event.log: damaged at offset %zu: seq %u breaks the sequence; the load numbers "
                    "it %u\n",
                    changes[i].offset, changes[i].stored, changes[i].given);
    if (changes.size() > kShown)
        std::printf("event.log: %zu more records renumbered by the load\n", changes.size() - kShown);
    good = good && changes.empty();

    size_t dropped = 0;
    size_t next = 0;
    walkEvents(Bytes(file.begin(), file.begin() + static_cast<long>(goodEnd)), records,
               [&](const uint8_t *record, size_t at) {
                   uint32_t seq = KQLRecSeqNumber(record);
                   if (next < changes.size() && changes[next].offset == at)
                       seq = changes[next++].given;
                   if (comments.loaded && comments.seqs.count(seq) != 0 && !KQLRecordTakesComment(record)) {
                       std::printf("event.log: damaged at offset %zu: seq %u announces %u items, above "
                                   "%u, and has a comment; the load drops it\n",
                                   at, seq, KQLRecTlvCount(record), KQL_MAX_TLV_COUNT);
                       dropped++;
                   }
               });
    good = good && dropped == 0;

    const size_t held = records - dropped;
    if (good)
        std::printf("event.log: good: version %u, %s, %zu bytes", kql_get_u32(file.data()),
                    plural(records, "record", "records").c_str(), file.size());
    else
        std::printf("event.log: the load holds %s", plural(held, "record", "records").c_str());
    if (held != 0)
        std::printf(", sequence %u to %u", first, last);
    std::printf("\n");
    return good;
}

// The numbers of the comments the load merges: those before the first bad
// record of comments.log, when the file exists.
CommentsSeen readComments()
{
    CommentsSeen seen;
    Bytes file;
    if (readWhole(storePath(KQL_COMMENT_LOG_FILE), file) != Load::Ok)
        return seen;
    seen.loaded = true;
    size_t records = 0;
    walkComments(file, records, [&](const uint8_t *record, size_t) { seen.seqs.insert(kql_get_u32(record)); });
    return seen;
}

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
    size_t records = 0;
    auto fault = walkComments(file, records, [](const uint8_t *, size_t) {});
    if (fault) {
        std::printf("comments.log: damaged at offset %zu: %s; the load keeps %s (%zu bytes) and "
                    "drops %zu bytes\n",
                    fault->offset, fault->reason.c_str(),
                    plural(records, "comment", "comments").c_str(), fault->offset,
                    file.size() - fault->offset);
        return false;
    }
    std::printf("comments.log: good: %s, %zu bytes\n", plural(records, "comment", "comments").c_str(),
                file.size());
    return true;
}

int cmdCheck()
{
    bool eventsGood = checkEvents(readComments());
    bool commentsGood = checkComments();
    return eventsGood && commentsGood ? kExitOk : kExitDamaged;
}

// ---- dump ----

std::string tagName(uint16_t tag)
{
    const char *name = tag_to_string(tag);
    if (name == nullptr || *name == '\0')
        return "tag " + std::to_string(tag);
    return name;
}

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
    size_t position = 0;
    bool first = true;
    while (position < length && value[position] != '\0') {
        const void *nul = std::memchr(value + position, '\0', length - position);
        size_t end = nul != nullptr ? static_cast<size_t>(static_cast<const uint8_t *>(nul) - value)
                                    : length;
        out += (first ? "" : ", ") + quoted(value + position, end - position);
        first = false;
        position = end + 1;
    }
    return out + "]";
}

std::string itemValue(const uint8_t *item)
{
    const uint16_t tag = KQLTlvTag(item);
    const uint16_t length = KQLTlvLength(item);
    const uint8_t *value = KQLTlvValue(item);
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
        return textValue(value, length);
    case TLV_TAG_KQL_Comment:
        return commentValue(item);
    case TLV_TAG_KQL_MessageArgs:
        return argumentsValue(value, length);
    case TLV_TAG_KQL_EventSeqNumber:
    case TLV_TAG_KQL_RedfishAlert:
        if (length == 4)
            return std::to_string(kql_get_u32(value));
        return hexValue(value, length);
    default:
        return hexValue(value, length);
    }
}

void dumpEvent(const uint8_t *record, size_t at)
{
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
    if (it.index < it.count)
        std::printf("  (%u of %u announced items lie inside the record)\n", it.index, it.count);
    else if (it.offset < it.size)
        std::printf("  (%u bytes after the last item)\n", it.size - it.offset);
}

void dumpComment(const uint8_t *record, size_t at)
{
    std::printf("comment at %zu: seq %u (%u bytes): %s\n", at, kql_get_u32(record),
                kql_get_u16(record + 6), commentValue(record + 4).c_str());
}

bool dumpEvents()
{
    Bytes file;
    bool missing = false;
    if (!loadStoreFile(KQL_EVENT_LOG_FILE, file, missing))
        return false;
    if (missing) {
        std::printf("event.log: missing\n");
        return true;
    }
    if (file.size() >= KQL_VERSION_WORD_LEN)
        std::printf("event.log: version %u\n", kql_get_u32(file.data()));
    size_t records = 0;
    auto fault = walkEvents(file, records, dumpEvent);
    if (fault) {
        std::printf("event.log: damaged at offset %zu: %s; %zu bytes not shown\n", fault->offset,
                    fault->reason.c_str(), file.size() - fault->offset);
        return false;
    }
    return true;
}

bool dumpComments()
{
    Bytes file;
    bool missing = false;
    if (!loadStoreFile(KQL_COMMENT_LOG_FILE, file, missing))
        return false;
    if (missing) {
        std::printf("comments.log: missing\n");
        return true;
    }
    size_t records = 0;
    auto fault = walkComments(file, records, dumpComment);
    if (fault) {
        std::printf("comments.log: damaged at offset %zu: %s; %zu bytes not shown\n", fault->offset,
                    fault->reason.c_str(), file.size() - fault->offset);
        return false;
    }
    return true;
}

int cmdDump(bool events, bool comments)
{
    bool good = true;
    if (events)
        good = dumpEvents() && good;
    if (comments)
        good = dumpComments() && good;
    return good ? kExitOk : kExitDamaged;
}

// ---- seq ----

// The counter is the EventSeqNumber the next event gets. eventseqnum.log
// holds it from a save until the next load moves it into the attribute.
int cmdSeq()
{
    Bytes word;
    Load load = readWhole(storePath(KQL_EVENTSEQNUM_FILE), word);
    if (load == Load::Ok && word.size() >= 4) {
        std::printf("%u (eventseqnum.log)\n", kql_get_u32(word.data()));
        return kExitOk;
    }
    if (load == Load::Ok) {
        std::printf("eventseqnum.log: damaged: %zu of 4 bytes\n", word.size());
        return kExitDamaged;
    }
    if (load == Load::Failed) {
        std::printf("eventseqnum.log: cannot be read: %s\n", std::strerror(errno));
        return kExitDamaged;
    }
    // Read the attribute only from a configuration store that exists: the
    // store would otherwise be created by opening it.
    char config[KQL_PATH_MAX];
    struct stat st {};
    if (KQLResolvePath(KQL_CONFIG_STORE_FILE, config, sizeof config) == 0 &&
        ::stat(config, &st) == 0) {
        int32_t value = 0;
        uint32_t status = CfgGetAttributeInt(KQL_EVENT_SEQUENCE_NUMBER_KEY, &value);
        CfgStoreClose();
        if (status == CFG_STATUS_SUCCESS) {
            std::printf("%u (attribute %s)\n", static_cast<uint32_t>(value), KQL_EVENT_SEQUENCE_NUMBER_KEY);
            return kExitOk;
        }
        if (status != CFG_STATUS_NOT_AVAILABLE) {
            std::printf("attribute %s: cannot be read (status 0x%04X)\n", KQL_EVENT_SEQUENCE_NUMBER_KEY,
                        status);
            return kExitDamaged;
        }
    }
    std::printf("1 (nothing saved yet: the service starts at 1)\n");
    return kExitOk;
}

int run(int argc, char **argv)
{
    if (argc < 2)
        return usage();
    const std::string command = argv[1];
    if (command == "-h" || command == "--help" || command == "help") {
        std::fputs(kUsage, stdout);
        return kExitOk;
    }
    if (command == "check" || command == "seq") {
        if (argc != 2)
            return usage(command + ": no operands expected");
        return command == "check" ? cmdCheck() : cmdSeq();
    }
    if (command == "dump") {
        bool events = false;
        bool comments = false;
        for (int i = 2; i < argc; i++) {
            std::string_view arg = argv[i];
            if (arg == "--events")
                events = true;
            else if (arg == "--comments")
                comments = true;
            else
                return usage("dump: unknown operand " + std::string(arg));
        }
        if (!events && !comments)
            events = comments = true;
        return cmdDump(events, comments);
    }
    return usage("unknown command " + command);
}

}  // namespace

int main(int argc, char **argv)
{
    return kqltools::runTool("kqlstore", run, argc, argv, kExitDamaged);
}
