// gzip compression and decompression of whole files with zlib.
#include "archive/kqlzip.h"

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "platform/dlog.h"
#include "platform/kqlhold.hpp"
#include "platform/kqlsafefile.h"

namespace {

// zlib's code for the largest window, 15, plus 16 for the gzip wrapper.
constexpr int kGzipWindowBits = 31;  // gzip wrapper
// The same window of 15 plus 32, which turns on header detection; it is valid for inflating only.
constexpr int kAutoWindowBits = 47;  // gzip or zlib, detected
constexpr int kMemoryLevel = 8;
constexpr int32_t kFailure = -3;

// A zlib stream that ends with its scope; status() is the init's result.
class ZStream {
public:
    // A failed init is kept in status_ and not thrown, so each user has to check status() before
    // touching the stream.
    explicit ZStream(bool deflating) : deflating_(deflating)
    {
        status_ = deflating ? deflateInit2(&stream_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits,
                                           kMemoryLevel, Z_DEFAULT_STRATEGY)
                            : inflateInit2(&stream_, kAutoWindowBits);
    }
    // Copying is ruled out because zlib's internal state points back to its z_stream, and two
    // copies would both end the same state.
    ZStream(const ZStream &) = delete;
    ZStream &operator=(const ZStream &) = delete;
    ~ZStream()
    {
        // After a failed init there is no state to release.
        if (status_ != Z_OK)
            return;
        if (deflating_)
            deflateEnd(&stream_);
        else
            inflateEnd(&stream_);
    }
    int status() const { return status_; }
    z_stream &get() { return stream_; }

private:
    // Zeroed before the init, which reads the allocator fields (null selects zlib's own) and, for
    // inflating, the input fields.
    z_stream stream_ {};
    bool deflating_;
    int status_;
};

const char *nameOf(const char *path) { return path != nullptr ? path : "(null)"; }

// Compresses the input the stream holds with that flush, handing every
// produced chunk to sink; false on a stream error, a sink that failed, or
// input left over.
template <typename Sink> bool deflateHeld(z_stream &stream, int flush, Sink &sink, int &status)
{
    unsigned char output[KQL_ZIP_CHUNK];
    do {
        stream.avail_out = sizeof output;
        stream.next_out = output;
        status = deflate(&stream, flush);
        // Z_BUF_ERROR is let through on purpose: when the output exactly filled the buffer, the
        // extra round may find nothing to do and reports that, which is no fault.
        if (status == Z_STREAM_ERROR)
            return false;
        // The chunk may be empty, since deflate can hold input back without producing output; a
        // sink has to accept a length of 0.
        if (!sink(output, sizeof output - stream.avail_out))
            return false;
    } while (stream.avail_out == 0);
    return stream.avail_in == 0;
}

int32_t deflateFile(z_stream &stream, FILE *in, FILE *out)
{
    unsigned char input[KQL_ZIP_CHUNK];
    auto sink = [out](const unsigned char *bytes, size_t n) {
        return std::fwrite(bytes, 1, n, out) == n && !std::ferror(out);
    };
    int flush = Z_NO_FLUSH;
    int status = Z_OK;
    do {
        stream.avail_in = static_cast<uInt>(std::fread(input, 1, sizeof input, in));
        if (std::ferror(in))
            return kFailure;
        // A file whose size is an exact multiple of the buffer shows its end only at the next
        // read, which returns 0 bytes; that round then finishes the stream without input. An empty
        // file takes the same path at once and gives a valid, empty gzip stream.
        flush = std::feof(in) ? Z_FINISH : Z_NO_FLUSH;
        stream.next_in = input;
        if (!deflateHeld(stream, flush, sink, status))
            return kFailure;
    } while (flush != Z_FINISH);
    // Z_FINISH alone does not prove success; only Z_STREAM_END says that the trailer was written.
    return status == Z_STREAM_END ? 0 : kFailure;
}

enum class Inflated { More, Ended, Failed };

// Inflates the input the stream holds, handing every decoded chunk to sink
// (false from the sink fails the stream): More when the input is used up
// before the stream ends.
template <typename Sink> Inflated inflateHeld(z_stream &stream, Sink &sink)
{
    unsigned char output[KQL_ZIP_CHUNK];
    int status = Z_OK;
    do {
        stream.avail_out = sizeof output;
        stream.next_out = output;
        status = inflate(&stream, Z_NO_FLUSH);
        // What was decoded before a fault is handed on too: a check value
        // that does not match comes after the whole text.
        size_t produced = sizeof output - stream.avail_out;
        if (!sink(output, produced))
            return Inflated::Failed;
        // Z_BUF_ERROR is not in the list: it only says that no progress was possible with the
        // buffers at hand, and the checks below then decide whether more input is needed.
        if (status == Z_STREAM_ERROR || status == Z_NEED_DICT || status == Z_DATA_ERROR || status == Z_MEM_ERROR)
            return Inflated::Failed;
    } while (stream.avail_out == 0 && status != Z_STREAM_END);
    if (status == Z_STREAM_END)
        return Inflated::Ended;
    // Reached with room left in the output and the stream still open, so the input should be used
    // up; bytes left over mean that inflate is stuck.
    return stream.avail_in == 0 ? Inflated::More : Inflated::Failed;
}

// Inflates from in until the stream ends. What was decoded before a fault
// has been handed on already.
template <typename Sink> int32_t inflateStream(z_stream &stream, FILE *in, Sink sink)
{
    unsigned char input[KQL_ZIP_CHUNK];
    Inflated state = Inflated::More;
    // Stops at the end of the first stream; bytes that follow it in the file are not decoded and
    // do not change the result.
    while (state == Inflated::More) {
        stream.avail_in = static_cast<uInt>(std::fread(input, 1, sizeof input, in));
        if (std::ferror(in) || stream.avail_in == 0)
            return kFailure;  // a read error, or the input ended before the stream did
        stream.next_in = input;
        state = inflateHeld(stream, sink);
    }
    return state == Inflated::Ended ? 0 : kFailure;
}

// The same over bytes in memory; *consumed receives the bytes the stream took.
template <typename Sink>
int32_t inflateBytes(z_stream &stream, const void *bytes, size_t size, Sink sink, size_t &consumed)
{
    constexpr size_t kMaxFeed = 1u << 30;  // avail_in is 32 bits wide
    const auto *at = static_cast<const Bytef *>(bytes);
    size_t left = size;
    Inflated state = Inflated::More;
    // With a size of 0 the loop does not run, the state stays More, and the empty input counts as
    // a failure.
    while (state == Inflated::More && left > 0) {
        const size_t feed = left < kMaxFeed ? left : kMaxFeed;
        stream.next_in = const_cast<Bytef *>(at);
        stream.avail_in = static_cast<uInt>(feed);
        // Position and remainder move on before the call; what inflate then leaves unread is found
        // in avail_in.
        at += feed;
        left -= feed;
        state = inflateHeld(stream, sink);
    }
    // Takes off what was never fed and what was fed but not used. If a stream ends after 60 of 100
    // bytes, left is 0 and avail_in 40, so consumed is 60, the place where a following stream
    // would begin.
    consumed = size - left - stream.avail_in;
    return state == Inflated::Ended ? 0 : kFailure;
}

// A NUL-terminated C library copy of text for a caller that frees it with
// zipfreebuffer; false when it cannot be allocated.
bool handOver(const std::string &text, char **buffer, size_t *length)
{
    // The holder frees the copy unless it is released to the caller. The text may contain NUL
    // bytes, so the length, and not the terminator, tells where it ends.
    kql::CMem<char> copy(static_cast<char *>(std::malloc(text.size() + 1)));
    if (!copy)
        return false;
    std::memcpy(copy.get(), text.data(), text.size());
    copy.get()[text.size()] = '\0';
    *length = text.size();
    *buffer = copy.release();
    return true;
}

int32_t inflateFile(z_stream &stream, FILE *in, FILE *out)
{
    return inflateStream(stream, in, [out](const unsigned char *bytes, size_t n) {
        return std::fwrite(bytes, 1, n, out) == n && !std::ferror(out);
    });
}

// Runs a stream from source to destination (appended to); a destination
// that could not be written makes it a failure.
template <typename Run>
int32_t overFiles(const char *caller, const char *source, const char *destination, Run run)
{
    // The destination is never reached through a planted link.
    kql::File in(source != nullptr ? std::fopen(source, "rb") : nullptr);
    // Append mode keeps what the destination already holds, so successive runs add to the same
    // file.
    kql::File out(destination != nullptr ? KQLOpenForWrite(destination, "ab") : nullptr);
    if (!in || !out) {
        KQLLOG(DLOG_PROGRESS, "%s: File Open failed: %s\n", caller, nameOf(!in ? source : destination));
        return kFailure;
    }
    int32_t result = run(in.get(), out.get());
    // Writes are buffered, so a full disk may show only at the flush; it has to be checked here,
    // before the file closes at the end of the scope.
    if (std::fflush(out.get()) != 0 || std::ferror(out.get()))
        result = kFailure;
    return result;
}

}  // namespace

extern "C" int32_t zipdeflate(const char *source, const char *destination, int32_t)
{
    int32_t result;
    {
        ZStream stream(true);
        if (stream.status() != Z_OK)
            return stream.status();
        result = overFiles("zipdeflate", source, destination,
                           [&](FILE *in, FILE *out) { return deflateFile(stream.get(), in, out); });
    }
    if (source != nullptr)
        std::remove(source);
    return result;
}

// Text decoded before a fault has already been appended to the destination and stays there when
// the call fails.
extern "C" int32_t zipinflate(const char *source, const char *destination)
{
    ZStream stream(false);
    if (stream.status() != Z_OK)
        return stream.status();
    return overFiles("zipinflate", source, destination,
                     [&](FILE *in, FILE *out) { return inflateFile(stream.get(), in, out); });
}

extern "C" int32_t zipinflatebuffer(const char *source, char **buffer, size_t *length)
{
    if (buffer == nullptr || length == nullptr)
        return kFailure;
    *buffer = nullptr;
    *length = 0;
    std::string text;
    int32_t result = kFailure;
    {
        ZStream stream(false);
        if (stream.status() != Z_OK)
            return stream.status();
        kql::File in(source != nullptr ? std::fopen(source, "rb") : nullptr);
        if (!in) {
            KQLLOG(DLOG_PROGRESS, "zipinflatebuffer: File Open failed: %s\n", nameOf(source));
            return kFailure;
        }
        try {
            // The sink runs between calls of inflate and not inside them, so a bad_alloc from
            // append passes through no C frame of zlib.
            result = inflateStream(stream.get(), in.get(), [&text](const unsigned char *bytes, size_t n) {
                text.append(reinterpret_cast<const char *>(bytes), n);
                return true;
            });
        } catch (const std::bad_alloc &) {
            result = kFailure;
        }
    }
    // The text is handed over even when decoding failed, so the caller gets what was decoded
    // before the fault along with the failure code, and has to free the buffer in that case too.
    return handOver(text, buffer, length) ? result : kFailure;
}

extern "C" int32_t zipinflatememory(const void *bytes, size_t size, char **buffer, size_t *length,
                                    size_t *consumed)
{
    // Null bytes are accepted with a size of 0; that call fails, but still hands over an empty,
    // terminated buffer of length 0.
    if (buffer == nullptr || length == nullptr || (bytes == nullptr && size > 0))
        return kFailure;
    *buffer = nullptr;
    *length = 0;
    std::string text;
    size_t used = 0;
    int32_t result = kFailure;
    {
        ZStream stream(false);
        if (stream.status() != Z_OK)
            return stream.status();
        try {
            result = inflateBytes(
                stream.get(), bytes, size,
                [&text](const unsigned char *chunk, size_t n) {
                    text.append(reinterpret_cast<const char *>(chunk), n);
                    return true;
                },
                used);
        } catch (const std::bad_alloc &) {
            // The exception leaves inflateBytes before it sets its count, so consumed is reported
            // as 0 here.
            result = kFailure;
        }
    }
    if (consumed != nullptr)
        *consumed = used;
    return handOver(text, buffer, length) ? result : kFailure;
}

extern "C" int32_t zipinflatememorysink(const void *bytes, size_t size, ZipSink sink, void *context,
                                        size_t *consumed)
{
    if (sink == nullptr || (bytes == nullptr && size > 0))
        return kFailure;
    size_t used = 0;
    int32_t result;
    {
        ZStream stream(false);
        if (stream.status() != Z_OK)
            return stream.status();
        result = inflateBytes(
            stream.get(), bytes, size,
            [sink, context](const unsigned char *chunk, size_t n) {
                // A nonzero return from the caller's sink stops the decoding and ends the call as
                // a failure; consumed is still written then.
                return sink(reinterpret_cast<const char *>(chunk), n, context) == 0;
            },
            used);
    }
    if (consumed != nullptr)
        *consumed = used;
    return result;
}

extern "C" int32_t zipcheckmember(const void *bytes, size_t size)
{
    if (bytes == nullptr)
        return kFailure;
    ZStream stream(false);
    if (stream.status() != Z_OK)
        return stream.status();
    size_t used = 0;
    int32_t result = inflateBytes(
        stream.get(), bytes, size, [](const unsigned char *, size_t) { return true; }, used);
    // The stream has to end exactly with the last byte: a valid stream of 60 bytes inside 100 is
    // refused. Decoding all of it, with the output dropped, is what makes zlib compare the check
    // value.
    return result == 0 && used == size ? 0 : kFailure;
}

extern "C" int32_t zipdeflatememory(const void *text, size_t length, char **buffer, size_t *compressedLength)
{
    if (buffer == nullptr || compressedLength == nullptr || (text == nullptr && length > 0))
        return kFailure;
    *buffer = nullptr;
    *compressedLength = 0;
    std::string out;
    {
        ZStream stream(true);
        if (stream.status() != Z_OK)
            return stream.status();
        z_stream &z = stream.get();
        auto sink = [&out](const unsigned char *bytes, size_t n) {
            out.append(reinterpret_cast<const char *>(bytes), n);
            return true;
        };
        const auto *at = static_cast<const Bytef *>(text);
        size_t left = length;
        int status = Z_OK;
        try {
            // The loop runs at least once, so a length of 0 still finishes a valid, empty gzip
            // stream.
            while (status != Z_STREAM_END) {
                const size_t feed = left < KQL_ZIP_CHUNK ? left : KQL_ZIP_CHUNK;
                z.next_in = const_cast<Bytef *>(at);
                z.avail_in = static_cast<uInt>(feed);
                at += feed;
                left -= feed;
                // The last piece carries Z_FINISH itself: a text of two full chunks and 10 bytes
                // takes three rounds, one of exactly two chunks takes two.
                const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
                // A finishing round that does not reach the stream's end has to fail here, as the
                // loop would otherwise go on with no input left.
                if (!deflateHeld(z, flush, sink, status) || (flush == Z_FINISH && status != Z_STREAM_END))
                    return kFailure;
            }
        } catch (const std::bad_alloc &) {
            return kFailure;
        }
    }
    // The stream's scope is closed by now, so zlib's memory is released before the result is
    // copied.
    return handOver(out, buffer, compressedLength) ? 0 : kFailure;
}

extern "C" void zipfreebuffer(char *buffer)
{
    std::free(buffer);
}

extern "C" void zerr(int32_t status)
{
    const char *text = nullptr;
    switch (status) {
    case Z_ERRNO: text = "Error reading writing stdin/stdout\n"; break;
    case Z_STREAM_ERROR: text = "Invalid compression level\n"; break;
    case Z_DATA_ERROR: text = "Invalid or incomplete deflate data\n"; break;
    case Z_MEM_ERROR: text = "Out of memory\n"; break;
    case Z_VERSION_ERROR: text = "zlib version mismatch!\n"; break;
    default: break;
    }
    // The failure code of this file's own functions, -3, equals Z_DATA_ERROR and so logs that
    // text; a status without a text logs the prefix alone.
    KQLLOG(DLOG_PROGRESS, "Log export: %s", text != nullptr ? text : "");
}
