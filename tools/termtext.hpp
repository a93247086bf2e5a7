// Text that the operator tools print: every byte that could act on a
// terminal is shown as an escape, valid printable UTF-8 passes unchanged.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace kqltools {

// Length of the valid UTF-8 sequence at s (n bytes left) that encodes a
// printable character, or 0: C1 controls, overlong forms and surrogates
// are not printable.
inline size_t printableUtf8(const unsigned char *s, size_t n)
{
    size_t len;
    uint32_t cp;
    if (s[0] >= 0xC2 && s[0] <= 0xDF) {
        len = 2;
        cp = s[0] & 0x1Fu;
    } else if (s[0] >= 0xE0 && s[0] <= 0xEF) {
        len = 3;
        cp = s[0] & 0x0Fu;
    } else if (s[0] >= 0xF0 && s[0] <= 0xF4) {
        len = 4;
        cp = s[0] & 0x07u;
    } else {
        return 0;
    }
    if (n < len)
        return 0;
    for (size_t i = 1; i < len; i++) {
        if ((s[i] & 0xC0) != 0x80)
            return 0;
        cp = cp << 6 | (s[i] & 0x3Fu);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF) || (cp >= 0x80 && cp <= 0x9F))
        return 0;
    return len;
}

// The text with backslashes, controls and invalid UTF-8 escaped; with
// escapeQuote, double quotes too.
inline std::string escaped(std::string_view text, bool escapeQuote = false)
{
    std::string out;
    const auto *s = reinterpret_cast<const unsigned char *>(text.data());
    size_t n = text.size();
    for (size_t i = 0; i < n;) {
        unsigned char c = s[i];
        if (c == '\\' || (escapeQuote && c == '"')) {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else if (size_t len = c >= 0x80 ? printableUtf8(s + i, n - i) : 0; len != 0) {
            out.append(text.data() + i, len);
            i += len;
            continue;
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
        i++;
    }
    return out;
}

// In double quotes, with the quotes inside escaped too.
// The columns that text takes on a terminal: one per character (a byte
// that is not a UTF-8 continuation byte).
inline size_t displayWidth(std::string_view text)
{
    size_t width = 0;
    for (char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80)
            width++;
    return width;
}

inline std::string quoted(std::string_view text)
{
    std::string out(1, '"');
    out += escaped(text, true);
    out += '"';
    return out;
}

}  // namespace kqltools
