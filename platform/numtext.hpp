// Whole unsigned numbers from text: decimal, or hexadecimal after "0x".
#pragma once

#include <charconv>
#include <string_view>
#include <system_error>

namespace kql {

// True when the whole text is such a number and it fits T; out is set then.
template <typename T>
bool parseUnsigned(std::string_view text, T &out)
{
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    if (text.empty() || text[0] == '+' || text[0] == '-')
        return false;
    const char *last = text.data() + text.size();
    T value{};
    auto [end, ec] = std::from_chars(text.data(), last, value, base);
    if (ec != std::errc() || end != last)
        return false;
    out = value;
    return true;
}

}  // namespace kql
