// Entry to record: the entry's properties become the header and every
// recognised AdditionalData pair one item, in the dictionary's key order.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "dbus/kqlentryinterface.hpp"
#include "platform/dlog.h"
#include "platform/kqlhold.hpp"
#include "records/kqlitemtext.hpp"
#include "records/kqlogsupt.h"

namespace {

// How a value's text becomes item bytes. Raw copies it unchanged with no terminator, Text makes
// sure it ends in a NUL, Number stores four bytes, ArgList stores NUL-ended arguments closed by
// one more NUL, and Comment stores eight bytes of time followed by two NUL-ended texts.
enum class Encoding { Raw, Text, Number, ArgList, Comment };

// The key must be written in lower case, because ruleFor lowers the incoming key before comparing;
// an entry with a capital letter would never match. Several spellings may share one tag.
struct KeyRule {
    const char *loweredKey;
    uint16_t tag;
    Encoding encoding;
};

// Accepted spellings, compared after lowering; every key the record-to-entry
// direction writes is among them.
constexpr KeyRule kKeyRules[] = {
    {"messageid", TLV_TAG_KQL_MessageID, Encoding::Raw},
    {"message", TLV_TAG_KQL_Message, Encoding::Text},
    {"fqdd", TLV_TAG_KQL_FQDD, Encoding::Text},
    {"comment", TLV_TAG_KQL_Comment, Encoding::Comment},
    {"raweventdata", TLV_TAG_KQL_RawEventData, Encoding::Raw},
    {"messagearguments", TLV_TAG_KQL_MessageArgs, Encoding::ArgList},
    {"msgargs", TLV_TAG_KQL_MessageArgs, Encoding::ArgList},
    {"message-arguments", TLV_TAG_KQL_MessageArgs, Encoding::ArgList},
    {"configresults", TLV_TAG_KQL_ConfigResults, Encoding::Text},
    {"username", TLV_TAG_KQL_UserName, Encoding::Text},
    {"ipaddress", TLV_TAG_KQL_Ipaddress, Encoding::Text},
    {"ip", TLV_TAG_KQL_Ipaddress, Encoding::Text},
    {"ip-address", TLV_TAG_KQL_Ipaddress, Encoding::Text},
    {"ip addr", TLV_TAG_KQL_Ipaddress, Encoding::Text},
    {"component", TLV_TAG_KQL_Component, Encoding::Text},
    {"agentid", 11, Encoding::Raw},
    {"messageargsstr", 12, Encoding::Raw},
    {"message-args-str", 12, Encoding::Raw},
    {"messaageargsstr", 12, Encoding::Raw},
    {"severity", 13, Encoding::Raw},
    {"category", 14, Encoding::Raw},
    {"jobid", TLV_TAG_KQL_Jobid, Encoding::Text},
    {"evtseqnum", TLV_TAG_KQL_EventSeqNumber, Encoding::Number},
    {"eventseqnumber", TLV_TAG_KQL_EventSeqNumber, Encoding::Number},
    {"eventsequence", TLV_TAG_KQL_EventSeqNumber, Encoding::Number},
    {"previoussequenceoflogs", TLV_TAG_KQL_PreviousSequenceOfLogs, Encoding::Raw},
    {"previouslogssequence", TLV_TAG_KQL_PreviousSequenceOfLogs, Encoding::Raw},
};

// The key is left empty because callers read only the tag and encoding of a rule that was found.
const KeyRule kArgListRule = {"", TLV_TAG_KQL_MessageArgs, Encoding::ArgList};
const KeyRule kNumberRule = {"", TLV_TAG_KQL_EventSeqNumber, Encoding::Number};

// Returns a rule with static lifetime, or nullptr for an unrecognised key, which buildRecord skips
// without failing. The exact matches come first and save the lowered copy and the table scan.
const KeyRule *ruleFor(const std::string &key)
{
    // These two exact spellings are what the entries themselves carry.
    if (key == "MessageArguments")
        return &kArgListRule;
    if (key == "EvtSeqNum")
        return &kNumberRule;
    std::string lowered(key);
    // The cast matters: tolower is undefined for a negative char, which a byte above 0x7F can be.
    for (char &c : lowered)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const KeyRule &rule : kKeyRules)
        if (lowered == rule.loweredKey)
            return &rule;
    return nullptr;
}

constexpr uint32_t kFailure = 0xFFFFFFFFu;
// The largest length the 16-bit argument of KQLOGSUPTAddTLVToList can carry; 65536 would be cast
// to 0.
constexpr size_t kMaxItemValue = 65535;

// The outcome of encoding one value: an item value, no item at all, or failure.
struct Encoded {
    // None leaves the pair out and the record goes on; Failed abandons the whole record.
    enum class Kind { Item, None, Failed } kind = Kind::Item;
    // May hold NULs in the middle, so its length is size(), not strlen.
    std::string value;
};

Encoded failed() { return {Encoded::Kind::Failed, {}}; }

// Adds a terminator only where one is missing: "abc" becomes four bytes, a value already ending in
// NUL keeps its length, and an empty value becomes a single NUL.
std::string text(const std::string &value)
{
    std::string out = value;
    if (out.empty() || out.back() != '\0')
        out.push_back('\0');
    return out;
}

// Decimal text to a 32-bit value. Leading white space and a sign are accepted
// and trailing characters ignored; no digits, a negative number or a value
// above 4294967295 is refused.
std::optional<uint32_t> number(const std::string &value)
{
    const char *start = value.c_str();
    const char *p = start;
    // Skips the white space strtoull would skip, so that p rests on the sign, if there is one.
    while (std::isspace(static_cast<unsigned char>(*p)))
        p++;
    // Remembered because the range check alone would not catch every negative:
    // "-18446744073709551615" wraps to 1.
    const bool negative = *p == '-';
    char *end = nullptr;
    // strtoull sets errno on overflow but does not reset it on success, so an old ERANGE would
    // refuse a good number.
    errno = 0;
    unsigned long long n = std::strtoull(start, &end, 10);
    if (end == start || errno == ERANGE)
        return std::nullopt;
    // strtoull negates a leading '-', which would wrap; only "-0" is in range.
    if (negative && n != 0)
        return std::nullopt;
    if (n > 0xFFFFFFFFull)
        return std::nullopt;
    return static_cast<uint32_t>(n);
}

bool jsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The usual form of an argument array, printable ASCII strings without
// escapes, read without building a JSON document: the same items as the
// full parse below, which is left every other form (escapes, other bytes,
// other values, the empty array, anything malformed).
bool plainStringArray(const std::string &value, std::string &out)
{
    const size_t n = value.size();
    // Starts behind the opening bracket, which argList has already checked.
    size_t i = 1;
    auto skipSpace = [&] {
        while (i < n && jsonSpace(value[i]))
            i++;
    };
    skipSpace();
    if (i >= n || value[i] == ']')
        return false;
    out.clear();
    for (;;) {
        if (i >= n || value[i] != '"')
            return false;
        const size_t start = ++i;
        for (; i < n && value[i] != '"'; i++) {
            const auto c = static_cast<unsigned char>(value[i]);
            // One such character sends the whole value to the full parse. Whatever out holds by
            // then is to be ignored, as after every false return.
            if (c < 0x20 || c >= 0x80 || c == '\\')
                return false;
        }
        if (i >= n)
            return false;
        out.append(value, start, i - start);
        out.push_back('\0');
        i++;
        skipSpace();
        // After a comma the loop demands another quote, so a trailing comma as in ["a",] is
        // refused here.
        if (i < n && value[i] == ',') {
            i++;
            skipSpace();
            continue;
        }
        if (i < n && value[i] == ']')
            break;
        return false;
    }
    i++;
    skipSpace();
    // Anything but white space after the closing bracket means this is not a plain array.
    if (i != n)
        return false;
    // The extra NUL closes the list: ["a","b"] gives a, NUL, b, NUL, NUL, five bytes.
    out.push_back('\0');
    return true;
}

// Tries the quick array reader, then the full JSON parse, then the ";" form. It never reports
// failure: text that is no array of strings is still stored as plain arguments.
Encoded argList(const std::string &value)
{
    if (!value.empty() && value.front() == '[') {
        std::string plain;
        if (plainStringArray(value, plain))
            return {Encoded::Kind::Item, std::move(plain)};
        // With exceptions turned off, malformed text yields a discarded value, which is not an
        // array and so falls through to the plain form.
        nlohmann::json doc = nlohmann::json::parse(KQLValidUtf8(value), nullptr, false);
        if (doc.is_array()) {
            if (doc.empty())
                return {Encoded::Kind::None, {}};
            std::string out;
            bool allStrings = true;
            for (const nlohmann::json &element : doc) {
                // One element of another type rejects the array as a whole; [1,2] is then stored,
                // brackets included, as a single plain argument.
                if (!element.is_string()) {
                    allStrings = false;
                    break;
                }
                out += element.get_ref<const std::string &>();
                out.push_back('\0');
            }
            if (allStrings) {
                out.push_back('\0');
                return {Encoded::Kind::Item, std::move(out)};
            }
        }
    }
    // Plain form: arguments separated by ";".
    std::string out = value;
    // Only trailing separators go, so "a;b;;" equals "a;b", while "a;;b" keeps its empty middle
    // argument.
    while (!out.empty() && out.back() == ';')
        out.pop_back();
    for (char &c : out)
        if (c == ';')
            c = '\0';
    // With the trailing ";" gone, a final NUL here came from the value itself and needs just one
    // more. Otherwise two are added: "a;b" gives a, NUL, b, NUL, NUL, and an empty value gives two
    // NULs.
    if (!out.empty() && out.back() == '\0')
        out.push_back('\0');
    else
        out.append(2, '\0');
    return {Encoded::Kind::Item, std::move(out)};
}

// The offset east of UTC that follows a time's seconds: "Z", or "+hhmm" or
// "+hh:mm" (with either sign), as the entries' "%z" writes it. False when
// the text gives none.
bool utcOffset(const char *text, int64_t &seconds)
{
    if (text[0] == 'Z') {
        seconds = 0;
        return true;
    }
    if (text[0] != '+' && text[0] != '-')
        return false;
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    const char *p = text + 1;
    if (!digit(p[0]) || !digit(p[1]))
        return false;
    const int hours = (p[0] - '0') * 10 + (p[1] - '0');
    p += 2;
    if (*p == ':')
        p++;
    if (!digit(p[0]) || !digit(p[1]))
        return false;
    const int minutes = (p[0] - '0') * 10 + (p[1] - '0');
    if (hours > 23 || minutes > 59)
        return false;
    seconds = (hours * 3600 + minutes * 60) * (text[0] == '-' ? -1 : 1);
    return true;
}

// Comment JSON time text back to seconds: the moment it names when it gives
// its offset from UTC, otherwise local time in the process's time zone.
// Anything after the seconds and the offset is ignored.
int64_t commentSeconds(const std::string &timeText)
{
    if (timeText.empty())
        return 0;
    struct tm broken {};
    const char *rest = strptime(timeText.c_str(), "%Y-%m-%dT%H:%M:%S", &broken);
    if (rest == nullptr)
        return 0;
    int64_t offset = 0;
    if (utcOffset(rest, offset))
        return static_cast<int64_t>(timegm(&broken)) - offset;
    broken.tm_isdst = -1;
    return static_cast<int64_t>(mktime(&broken));
}

// Expects an array of up to three strings: the time, then two texts. Missing elements count as
// empty and those past the third are ignored. ["","bob","hi"] gives eight zero bytes, then bob and
// hi with their NULs, 15 bytes in all.
Encoded comment(const std::string &value)
{
    nlohmann::json doc = nlohmann::json::parse(KQLValidUtf8(value), nullptr, false);
    std::string parts[3];
    // null, {} and [] all stand for an empty comment, stored as ten zero bytes.
    bool ok = doc.is_null() || (doc.is_object() && doc.empty()) || doc.is_array();
    if (ok && doc.is_array()) {
        for (size_t i = 0; i < 3 && i < doc.size(); i++) {
            if (!doc[i].is_string()) {
                ok = false;
                break;
            }
            parts[i] = doc[i].get<std::string>();
        }
    }
    if (!ok) {
        // A discarded parse is neither null, an object nor an array.
        KQLLOG(DLOG_ERROR, "BuildEventHeaderFromEntry: failed to parse JSON '%s'",
               dlog_quoted(value).c_str());
        return failed();
    }
    std::string out(8, '\0');
    kql_put_u64(out.data(), static_cast<uint64_t>(commentSeconds(parts[0])));
    out += parts[1];
    out.push_back('\0');
    out += parts[2];
    out.push_back('\0');
    return {Encoded::Kind::Item, std::move(out)};
}

Encoded encode(const KeyRule &rule, const std::string &value)
{
    switch (rule.encoding) {
    case Encoding::Raw:
        return {Encoded::Kind::Item, value};
    case Encoding::Text:
        return {Encoded::Kind::Item, text(value)};
    case Encoding::Number: {
        std::optional<uint32_t> n = number(value);
        if (!n) {
            KQLLOG(DLOG_PROGRESS, "BuildEventHeaderFromEntry: bad sequence number '%s'",
                   dlog_quoted(value).c_str());
            return failed();
        }
        std::string out(4, '\0');
        kql_put_u32(out.data(), *n);
        return {Encoded::Kind::Item, std::move(out)};
    }
    case Encoding::ArgList:
        return argList(value);
    case Encoding::Comment:
        return comment(value);
    }
    return failed();
}

// Writes the header straight into out but collects the items in a separate list, copied in only
// once the total is known to fit. Relies on its caller having zeroed the buffer and checked its
// minimum size; after a failure the header fields may already be set.
uint32_t buildRecord(const KQLEntry_gen &entry, uint8_t *out, uint64_t outSize)
{
    KQLRecSetCategory(out, entry.category());
    KQLRecSetSeqNumber(out, entry.seqNumber());
    KQLRecSetSeverity(out, entry.severity());
    KQLRecSetTimestamp(out, static_cast<int64_t>(entry.timestamp()));
    KQLRecSetAgentID(out, entry.agentID());
    KQLRecSetMessageID(out, entry.messageID().c_str(), KQL_MSGID_FIELD_LEN - 1);
    KQLRecSetSize(out, KQL_HDR_LEN);

    TLVList *raw = nullptr;
    if (KQLOGSUPTCreateTLVList(&raw) != KQL_STATUS_SUCCESS || raw == nullptr) {
        KQLLOG(DLOG_ERROR, "BuildEventHeaderFromEntry: failed to create the item list");
        return kFailure;
    }
    kql::ItemList list(raw);

    for (const auto &[key, value] : entry.additionalData()) {
        // Nothing merges spellings here: an entry with both "ip" and "ipaddress" has an item added
        // for each.
        const KeyRule *rule = ruleFor(key);
        if (rule == nullptr)
            continue;
        Encoded encoded = encode(*rule, value);
        if (encoded.kind == Encoded::Kind::Failed)
            return kFailure;
        if (encoded.kind == Encoded::Kind::None)
            continue;
        // Must come before the cast to uint16_t below, which would otherwise cut the length
        // silently.
        if (encoded.value.size() > kMaxItemValue) {
            KQLLOG(DLOG_PROGRESS, "BuildEventHeaderFromEntry: value of '%s' too long (%zu bytes)",
                   key.c_str(), encoded.value.size());
            return kFailure;
        }
        uint32_t status = KQLOGSUPTAddTLVToList(rule->tag, static_cast<uint16_t>(encoded.value.size()),
                                                encoded.value.data(), list.get());
        if (status != KQL_STATUS_SUCCESS) {
            KQLLOG(DLOG_PROGRESS, "BuildEventHeaderFromEntry: adding '%s' failed (%u)", key.c_str(), status);
            return status;
        }
    }

    // Summed in 64 bits so that the comparison with the limits cannot wrap.
    const uint64_t total = KQL_HDR_LEN + static_cast<uint64_t>(list->used);
    if (total > outSize || total > KQL_MAX_RECORD_SIZE) {
        KQLLOG(DLOG_PROGRESS, "BuildEventHeaderFromEntry: record of %llu bytes does not fit (%llu)",
               static_cast<unsigned long long>(total), static_cast<unsigned long long>(outSize));
        return kFailure;
    }
    std::memcpy(out + KQL_HDR_LEN, list->data, list->used);
    KQLRecSetTlvCount(out, list->count);
    // Replaces the header-only size set at the start, now that the items are in place.
    KQLRecSetSize(out, static_cast<uint16_t>(total));
    return KQL_STATUS_SUCCESS;
}

}  // namespace

// Checks and clears the buffer, then lets buildRecord fill it. Returns success, kFailure, or the
// status of a refused item. A null or too small buffer is left untouched; after any other failure
// it may be partly filled, so callers must go by the status.
uint32_t BuildEventHeaderFromEntry(const KQLEntry_gen &entry, _KQLogEventHeader *out, uint64_t outSize)
{
    if (out == nullptr || outSize < KQL_HDR_DECLARED_LEN) {
        KQLLOG(DLOG_PROGRESS, "BuildEventHeaderFromEntry: no output buffer or too small (%llu)",
               static_cast<unsigned long long>(outSize));
        return kFailure;
    }
    KQLLOG(DLOG_TRACE, "BuildEventHeaderFromEntry Enter seq=%u", entry.seqNumber());
    // A buffer cannot be larger than the address space (32-bit targets).
    std::memset(out, 0, static_cast<size_t>(std::min<uint64_t>(outSize, SIZE_MAX)));
    uint32_t status;
    // String and JSON work can throw; a standard exception becomes kFailure instead of reaching
    // the caller.
    try {
        status = buildRecord(entry, reinterpret_cast<uint8_t *>(out), outSize);
    } catch (const std::exception &e) {
        KQLLOG(DLOG_ERROR, "BuildEventHeaderFromEntry: %s", e.what());
        status = kFailure;
    }
    if (status == KQL_STATUS_SUCCESS)
        DisplayKQLEntry(out);
    KQLLOG(DLOG_TRACE, "BuildEventHeaderFromEntry Exit status=%u", status);
    return status;
}
