// String helpers of the support runtime: CRC-32, copies, XML escaping and the
// rendering of typed values as text.
#include <zlib.h>

#include <cstring>

#include "platform/sm.h"

// Computes checksums and produces text for callers: plain copies, XML-escaped copies and
// hexadecimal renderings. The two copying functions return blocks from SMAllocMem, which the
// caller releases with SMFreeMem, while the hexadecimal rendering fills the caller's own buffer.
// Input texts must end in a NUL, since their length is measured here.
extern "C" uint32_t SMCRC32Compute_str(const char *text)
{
    if (text == nullptr)
        return 0;
    uLong crc = crc32(0L, Z_NULL, 0);
    return static_cast<uint32_t>(
        crc32(crc, reinterpret_cast<const Bytef *>(text), static_cast<uInt>(std::strlen(text))));
}

extern "C" char *SMUTF8Strdup(const char *text)
{
    if (text == nullptr)
        return nullptr;
    size_t length = std::strlen(text);
    auto *copy = static_cast<char *>(SMAllocMem(static_cast<uint32_t>(length + 1)));
    if (copy != nullptr)
        std::memcpy(copy, text, length + 1);
    return copy;
}

namespace {

// Null means that the character goes out unchanged and counts as one byte.
const char *entityOf(char c)
{
    switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&quot;";
    case '\'': return "&apos;";
    default: return nullptr;
    }
}

}  // namespace

// Works in two passes over the text, one to measure and one to write, so the block is allocated
// once at its exact size. For a<b the first pass adds 1 + 4 + 1 = 6 and 7 bytes are allocated. The
// length stored in ioLength leaves out the terminator; its value on entry is not read.
extern "C" char *SMXGEscapeXMLUTF8Str(const char *text, uint32_t *ioLength, int32_t)
{
    if (text == nullptr || ioLength == nullptr)
        return nullptr;
    size_t length = std::strlen(text);
    size_t escaped = 0;
    for (size_t i = 0; i < length; i++) {
        const char *entity = entityOf(text[i]);
        escaped += entity != nullptr ? std::strlen(entity) : 1;
    }
    // Keeps escaped + 1 within 32 bits; otherwise the allocation size would wrap to 0.
    if (escaped >= 0xFFFFFFFFu)
        return nullptr;
    auto *out = static_cast<char *>(SMAllocMem(static_cast<uint32_t>(escaped + 1)));
    if (out == nullptr)
        return nullptr;
    char *p = out;
    for (size_t i = 0; i < length; i++) {
        if (const char *entity = entityOf(text[i])) {
            size_t n = std::strlen(entity);
            std::memcpy(p, entity, n);
            p += n;
        } else {
            *p++ = text[i];
        }
    }
    *p = '\0';
    *ioLength = static_cast<uint32_t>(escaped);
    return out;
}

// Writes two upper-case hex digits for each byte, the high half first. A null value is accepted
// when valueSize is 0 and gives an empty text.
extern "C" int32_t SMXLTTypeValueToUTF8(const void *value, uint32_t valueSize, uint32_t typeCode,
                                        char *out, uint32_t *ioOutSize)
{
    if ((value == nullptr && valueSize > 0) || out == nullptr || ioOutSize == nullptr ||
        *ioOutSize == 0 || typeCode != SM_XLT_TYPE_BINARY)
        return SM_STATUS_INVALID_PARAMETER;
    static const char digits[] = "0123456789ABCDEF";
    const auto *bytes = static_cast<const uint8_t *>(value);
    uint32_t capacity = *ioOutSize;
    uint32_t written = 0;
    // Goes on only while a whole digit pair and the terminator still fit, and input beyond that is
    // left out. With a capacity of 5, two bytes give four digits and the NUL lands at index 4;
    // with a capacity of 4 only one byte is rendered.
    for (uint32_t i = 0; i < valueSize && written + 2 < capacity; i++) {
        out[written++] = digits[bytes[i] >> 4];
        out[written++] = digits[bytes[i] & 0x0F];
    }
    out[written] = '\0';
    *ioOutSize = written;
    return SM_STATUS_SUCCESS;
}
