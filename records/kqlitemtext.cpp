// Record items read as text, and their JSON forms.
#include "records/kqlitemtext.hpp"

#include <cstdio>
#include <cstring>

#include <nlohmann/json.hpp>

#include "records/kqlitems.hpp"
#include "records/kqlogrecord.h"

namespace {

constexpr size_t kCommentTimeBytes = 8;
// The 8 bytes of time plus one NUL for each of the two texts, the size of a comment whose texts
// are both empty.
constexpr size_t kCommentMinBytes = 10;
// U+FFFD in UTF-8, three bytes long, so KQLValidUtf8 can return more bytes than it was given.
constexpr const char kReplacement[] = "\xEF\xBF\xBD";

// Up to the first NUL at or after `from`, never past `end`; `from` moves past it.
std::string takeText(const char *&from, const char *end)
{
    // Called repeatedly on the same pointer, this reads texts in sequence: from "bob", NUL, "hi"
    // the first call returns "bob" and the second "hi". At the end it returns an empty string and
    // leaves the pointer there.
    const void *nul = std::memchr(from, '\0', static_cast<size_t>(end - from));
    const char *stop = nul != nullptr ? static_cast<const char *>(nul) : end;
    std::string text(from, stop);
    // Only a NUL is stepped over; a text that ran to the end leaves from at end, never beyond it.
    from = stop < end ? stop + 1 : end;
    return text;
}

// The length of the well-formed UTF-8 sequence at text[i], or 0.
size_t sequenceLength(std::string_view text, size_t i)
{
    // The index is not checked, so i must be below text.size(); the bytes after the lead are read
    // only once the size test below has passed.
    auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char lead = byte(i);
    if (lead < 0x80)
        return 1;
    size_t n = 0;
    // Bounds for the second byte, the only one whose range depends on the lead. E0 80 80 fails
    // because 0x80 is below 0xA0, and ED A0 80, a surrogate, because 0xA0 is above 0x9F.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // C0 and C1 are left out because they could only begin overlong forms of ASCII.
    if (lead >= 0xC2 && lead <= 0xDF) {
        n = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        n = 3;
        if (lead == 0xE0)
            low = 0xA0;  // no overlong forms
        if (lead == 0xED)
            high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        n = 4;
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text counts as malformed.
    if (i + n > text.size())
        return 0;
    if (byte(i + 1) < low || byte(i + 1) > high)
        return 0;
    for (size_t k = 2; k < n; k++)
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF)
            return 0;
    return n;
}

}  // namespace

std::string KQLDecodeText(const uint8_t *value, size_t length)
{
    if (value == nullptr)
        return std::string();
    const void *nul = std::memchr(value, '\0', length);
    size_t n = nul != nullptr ? static_cast<size_t>(static_cast<const uint8_t *>(nul) - value) : length;
    return std::string(reinterpret_cast<const char *>(value), n);
}

bool KQLDecodeComment(const uint8_t *value, size_t length, KQLCommentParts &out)
{
    if (value == nullptr || length < kCommentMinBytes)
        return false;
    const char *p = reinterpret_cast<const char *>(value) + kCommentTimeBytes;
    const char *end = reinterpret_cast<const char *>(value) + length;
    // The unsigned value is reinterpreted as signed, so times before 1970 come out negative.
    // Nothing is written to out before the length test has passed.
    out.seconds = static_cast<int64_t>(kql_get_u64(value));
    out.user = takeText(p, end);
    out.text = takeText(p, end);
    return true;
}

std::vector<std::string> KQLDecodeArguments(const uint8_t *value, size_t length)
{
    std::vector<std::string> arguments;
    if (value == nullptr)
        return arguments;
    const char *p = reinterpret_cast<const char *>(value);
    const char *end = p + length;
    while (p < end) {
        std::string argument = takeText(p, end);
        // An empty argument is the end mark, so "a", NUL, NUL, "b" gives only "a". takeText moves
        // p on each pass, so the loop ends in any case.
        if (argument.empty())
            break;
        arguments.push_back(std::move(argument));
    }
    return arguments;
}

namespace {

// Appends text JSON-escaped to out: the runs of bytes that need no escape
// go in one append each.
void appendJsonEscaped(std::string &out, const std::string &text)
{
    const char *p = text.data();
    const char *const end = p + text.size();
    // The bytes from run up to p need no escape and are not yet in out. For a"b the quote flushes
    // a, its escape follows, and b is left for the append after the loop.
    const char *run = p;
    for (; p < end; p++) {
        const unsigned char byte = static_cast<unsigned char>(*p);
        if (byte >= 0x20 && byte != '"' && byte != '\\')
            continue;
        out.append(run, static_cast<size_t>(p - run));
        run = p + 1;
        switch (byte) {
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        default: {
            char code[8];
            std::snprintf(code, sizeof code, "\\u%04X", static_cast<unsigned>(byte));
            out += code;
        }
        }
    }
    // Writes what follows the last escape, or the whole text when nothing needed one.
    out.append(run, static_cast<size_t>(end - run));
}

}  // namespace

std::string KQLJsonEscape(const std::string &text)
{
    std::string out;
    out.reserve(text.size() + 2);
    appendJsonEscaped(out, text);
    return out;
}

std::string KQLCommentJson(const KQLCommentParts &parts)
{
    // A time that cannot be converted gives an empty first string, so the array still has three
    // elements.
    return KQLCommentTextsJson(KQLLocalTimeText(parts.seconds), parts.user, parts.text);
}

std::string KQLCommentTextsJson(const std::string &time, const std::string &user, const std::string &text)
{
    std::string json;
    // The 10 bytes are the brackets, quotes and commas: 2 + 3 + 3 + 2. Escapes may still make the
    // string grow.
    json.reserve(time.size() + user.size() + text.size() + 10);
    json += "[\"";
    appendJsonEscaped(json, time);
    json += "\",\"";
    appendJsonEscaped(json, user);
    json += "\",\"";
    appendJsonEscaped(json, text);
    json += "\"]";
    return json;
}

std::string KQLArgumentsJson(const std::vector<std::string> &arguments)
{
    // Two brackets, then two quotes and a comma for each argument. For "a" and "b" that reserves
    // 10 bytes for the 9 of ["a","b"].
    size_t size = 2;
    for (const std::string &argument : arguments)
        size += argument.size() + 3;
    std::string json;
    json.reserve(size);
    json += '[';
    for (size_t i = 0; i < arguments.size(); i++) {
        if (i > 0)
            json += ',';
        json += '"';
        appendJsonEscaped(json, arguments[i]);
        json += '"';
    }
    json += ']';
    return json;
}

namespace {

// The entity references that the record builder's escaping writes.
constexpr struct {
    // KQLWholeStoredCut relies on the longest entity having 6 bytes; a longer one would need a
    // wider search there.
    std::string_view entity;
    char plain;
} kEntities[] = {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};

}  // namespace

std::string KQLUnescapeStored(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        bool decoded = false;
        if (text[i] == '&') {
            for (const auto &e : kEntities) {
                // The comparison stops at the end of the text, so a reference that is cut short
                // does not match and is copied as it is.
                if (text.compare(i, e.entity.size(), e.entity) == 0) {
                    out += e.plain;
                    // Skipping the whole reference keeps decoded output from being decoded again:
                    // "&amp;lt;" becomes "&lt;", not "<".
                    i += e.entity.size();
                    decoded = true;
                    break;
                }
            }
        }
        if (!decoded)
            out += text[i++];
    }
    return out;
}

std::string KQLValidUtf8(const std::string &text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        size_t n = sequenceLength(text, i);
        if (n == 0) {
            out += kReplacement;
            // Only one byte is given up, so a valid character right after a broken sequence
            // survives: E2 82 41 becomes two replacements and then A.
            i++;
        } else {
            out.append(text, i, n);
            i += n;
        }
    }
    return out;
}

size_t KQLWholeTextCut(std::string_view text, size_t limit)
{
    if (text.size() <= limit)
        return text.size();
    // A sequence is at most 4 bytes: only one that starts in the last 3
    // kept bytes can run past the cut.
    for (size_t i = limit; i > 0 && limit - i < 3;) {
        i--;
        const auto byte = static_cast<unsigned char>(text[i]);
        if ((byte & 0xC0) == 0x80)
            continue;
        // With "abc" followed by the 3-byte euro sign and "d", and a limit of 5, the search steps
        // back over a continuation byte to the lead at 3; 3 + 3 passes 5, so the cut is 3. A
        // malformed lead has length 0 and leaves the cut at the limit.
        return i + sequenceLength(text, i) > limit ? i : limit;
    }
    return limit;
}

size_t KQLWholeStoredCut(std::string_view text, size_t limit)
{
    if (text.size() <= limit)
        return text.size();
    // An entity reference across the cut starts at one of the last 5 kept bytes.
    for (size_t i = limit > 5 ? limit - 5 : 0; i < limit; i++) {
        if (text[i] != '&')
            continue;
        // Only a reference that crosses the limit moves the cut; one that ends exactly there is
        // kept whole. For "a&lt;b" and a limit of 3, the reference at 1 would end at 5, so the cut
        // is 1.
        for (const auto &e : kEntities)
            if (i + e.entity.size() > limit && text.compare(i, e.entity.size(), e.entity) == 0)
                return i;
    }
    return KQLWholeTextCut(text, limit);
}

bool KQLCommentTextsFromJson(const std::string &json, std::string parts[3])
{
    try {
        // The parser throws on bytes that are not UTF-8, so they are replaced before it sees them.
        auto parsed = nlohmann::json::parse(KQLValidUtf8(json));
        // Null leaves parts as the caller passed them, so the three strings must be empty
        // beforehand to read as empty texts.
        if (parsed.is_null())
            return true;
        if (!parsed.is_array())
            return false;
        // A shorter array leaves the remaining parts untouched, and elements after the third are
        // ignored.
        for (size_t i = 0; i < 3 && i < parsed.size(); i++) {
            if (!parsed[i].is_string())
                return false;
            parts[i] = parsed[i].get<std::string>();
        }
        return true;
    } catch (const std::exception &) {
        return false;
    }
}

std::string KQLArgumentPiecesFromValue(const std::string &value)
{
    if (value.empty())
        return std::string(1, '\0');
    if (value[0] == '[') {
        try {
            // In the JSON form a semicolon inside a string does not split it. ["a;b","c"] gives
            // "a;b", NUL, "c", NUL, and [] gives no bytes at all.
            auto parsed = nlohmann::json::parse(KQLValidUtf8(value));
            if (parsed.is_array()) {
                std::string pieces;
                bool allStrings = true;
                for (const auto &element : parsed) {
                    // One element that is not a string discards the pieces so far; the whole
                    // value, brackets included, is then split as plain text.
                    if (!element.is_string()) {
                        allStrings = false;
                        break;
                    }
                    pieces += element.get<std::string>();
                    pieces += '\0';
                }
                if (allStrings)
                    return pieces;
            }
        } catch (const std::exception &) {
            // not JSON: split at ';' below
        }
    }
    // This form adds no NUL at the end: "a;b" becomes "a", NUL, "b", while the JSON form closes
    // each piece with one.
    std::string pieces = value;
    for (char &c : pieces)
        if (c == ';')
            c = '\0';
    return pieces;
}
