// Stored texts as their producers meant them: the record builder replaces
// XML's five special characters by entity references before storing a
// message, FQDD, comment or message argument; these undo exactly that.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "records/kqlitemtext.hpp"

namespace kqltools {

// The text with the five entity references the builder writes turned back
// into their characters. Any other '&' is kept as it stands.
inline std::string unescapeStored(std::string_view text)
{
    return KQLUnescapeStored(text);
}

// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF), as a JSON text must be.
inline bool isUtf8(std::string_view text)
{
    const auto *s = reinterpret_cast<const unsigned char *>(text.data());
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        const unsigned char c = s[i];
        size_t len;
        uint32_t cp;
        if (c < 0x80) {
            i++;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1Fu;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0Fu;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07u;
        } else {
            return false;
        }
        if (n - i < len)
            return false;
        for (size_t k = 1; k < len; k++) {
            if ((s[i + k] & 0xC0) != 0x80)
                return false;
            cp = cp << 6 | (s[i + k] & 0x3Fu);
        }
        if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

// A text as a JSON value: a string when it is UTF-8, otherwise the array of
// its byte values, so that no byte is lost or replaced.
inline nlohmann::ordered_json jsonText(std::string_view text)
{
    if (isUtf8(text))
        return std::string(text);
    nlohmann::ordered_json bytes = nlohmann::ordered_json::array();
    for (char c : text)
        bytes.push_back(static_cast<unsigned char>(c));
    return bytes;
}

}  // namespace kqltools
