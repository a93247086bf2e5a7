// Debug log: one line per call at or below the threshold, to a file or to
// standard error. Calls above the threshold return before formatting.
#include "platform/dlog.h"

#include "platform/kqlsafefile.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

namespace {

constexpr int kUnset = -1;
constexpr int kDefaultThreshold = 4;

std::atomic<int> gThreshold{kUnset};
std::mutex gSinkMutex;
FILE *gSink = nullptr;  // null: standard error

void openSink(const char *path)
{
    if (gSink != nullptr)
        std::fclose(gSink);
    gSink = nullptr;
    // Never through a link, and only into a file of the service's own: the
    // sink may be named in a folder that others can write to.
    if (path != nullptr && *path != '\0')
        gSink = KQLOpenForWrite(path, "a");
}

int thresholdFromSettings()
{
    const char *level = std::getenv("KQL_DEBUG_LEVEL");
    if (level == nullptr || *level == '\0')
        return kDefaultThreshold;
    char *end = nullptr;
    long value = std::strtol(level, &end, 10);
    return (end != level && value >= 0 && value <= 9) ? static_cast<int>(value) : kDefaultThreshold;
}

int threshold()
{
    int value = gThreshold.load(std::memory_order_acquire);
    if (value != kUnset)
        return value;
    std::lock_guard<std::mutex> lock(gSinkMutex);
    value = gThreshold.load(std::memory_order_acquire);
    if (value == kUnset) {
        openSink(std::getenv("KQL_DEBUG_LOG"));
        value = thresholdFromSettings();
        gThreshold.store(value, std::memory_order_release);
    }
    return value;
}

// Bulk work that logs a line per item holds the flush: its lines go out in
// blocks instead of one write each. Errors are always written at once.
std::atomic<int> gBatches{0};

// The process and thread numbers and the time stamp of the current second,
// kept so that a line costs no system call but its write. A forked child
// takes its own numbers.
pid_t gPid = 0;
thread_local pid_t tTid = 0;
thread_local time_t tStampSecond = -1;
thread_local char tStamp[32];

void forgetIdentity()
{
    gPid = 0;
    tTid = 0;
}

pid_t processId()
{
    static const bool registered = pthread_atfork(nullptr, nullptr, forgetIdentity) == 0;
    (void)registered;
    if (gPid == 0)
        gPid = getpid();
    return gPid;
}

pid_t threadId()
{
    if (tTid == 0)
        tTid = static_cast<pid_t>(syscall(SYS_gettid));
    return tTid;
}

const char *stampOf(time_t second)
{
    if (second != tStampSecond) {
        struct tm local {};
        localtime_r(&second, &local);
        std::strftime(tStamp, sizeof tStamp, "%Y-%m-%d %H:%M:%S", &local);
        tStampSecond = second;
    }
    return tStamp;
}

// The start of a line, put together without a formatted print.
struct LineHead {
    char text[96];
    size_t length = 0;

    void put(const char *part, size_t n)
    {
        n = n < sizeof text - length ? n : sizeof text - length;
        std::memcpy(text + length, part, n);
        length += n;
    }
    void number(long value)
    {
        char digits[24];
        const auto r = std::to_chars(digits, digits + sizeof digits, value);
        put(digits, static_cast<size_t>(r.ptr - digits));
    }
};

void writeLine(int level, int module, const char *text)
{
    struct timeval tv {};
    gettimeofday(&tv, nullptr);
    const char *stamp = stampOf(tv.tv_sec);
    const pid_t pid = processId();
    const pid_t tid = threadId();

    size_t length = std::strlen(text);
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r'))
        length--;

    // "<stamp>.<microseconds> [<pid>:<tid>] m<module> l<level> <text>", put
    // together here rather than by a formatted print: a line is written for
    // every stored event.
    LineHead head;
    head.put(stamp, strnlen(stamp, sizeof tStamp));
    char micros[7];
    for (int i = 5, value = static_cast<int>(tv.tv_usec); i >= 0; i--, value /= 10)
        micros[i] = static_cast<char>('0' + value % 10);
    micros[6] = ' ';
    head.put(".", 1);
    head.put(micros, sizeof micros);
    head.put("[", 1);
    head.number(pid);
    head.put(":", 1);
    head.number(tid);
    head.put("] m", 3);
    head.number(module);
    head.put(" l", 2);
    head.number(level);
    head.put(" ", 1);
    const size_t headLength = head.length;

    std::lock_guard<std::mutex> lock(gSinkMutex);
    FILE *out = gSink != nullptr ? gSink : stderr;
    flockfile(out);
    fwrite_unlocked(head.text, 1, headLength, out);
    fwrite_unlocked(text, 1, length, out);
    fputc_unlocked('\n', out);
    funlockfile(out);
    if (level <= DLOG_ERROR || gBatches.load(std::memory_order_acquire) == 0)
        std::fflush(out);
}

}  // namespace

extern "C" int dlog_enabled(int level)
{
    return level <= threshold();
}

extern "C" void dlog_printf(int level, int module, const char *format, ...)
{
    if (format == nullptr || level > threshold())
        return;
    char small[1024];
    va_list args;
    va_start(args, format);
    int needed = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (needed < 0)
        return;
    if (static_cast<size_t>(needed) < sizeof small) {
        writeLine(level, module, small);
        return;
    }
    std::string big(static_cast<size_t>(needed) + 1, '\0');
    va_start(args, format);
    std::vsnprintf(big.data(), big.size(), format, args);
    va_end(args);
    writeLine(level, module, big.c_str());
}

extern "C" void dlog_configure(int thresholdLevel, const char *path)
{
    std::lock_guard<std::mutex> lock(gSinkMutex);
    openSink(path);
    gThreshold.store(thresholdLevel < 0 ? 0 : thresholdLevel, std::memory_order_release);
}

extern "C" void dlog_batch_begin(void)
{
    gBatches.fetch_add(1, std::memory_order_acq_rel);
}

extern "C" void dlog_batch_end(void)
{
    if (gBatches.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    std::lock_guard<std::mutex> lock(gSinkMutex);
    std::fflush(gSink != nullptr ? gSink : stderr);
}

extern "C" const char *dlog_quote(char *buffer, size_t size, const char *text, size_t length)
{
    if (buffer == nullptr || size == 0)
        return buffer;
    std::string out;
    if (text == nullptr) {
        out = "(null)";
    } else {
        size_t shown = length < DLOG_QUOTE_PREFIX ? length : DLOG_QUOTE_PREFIX;
        for (size_t i = 0; i < shown; i++) {
            unsigned char byte = static_cast<unsigned char>(text[i]);
            if (byte == '\'' || byte == '\\') {
                out += '\\';
                out += static_cast<char>(byte);
            } else if (byte < 0x20 || byte >= 0x7F) {
                char code[8];
                std::snprintf(code, sizeof code, "\\x%02X", static_cast<unsigned>(byte));
                out += code;
            } else {
                out += static_cast<char>(byte);
            }
        }
        if (shown < length)
            out += "... (" + std::to_string(length) + " bytes)";
    }
    size_t n = out.size() < size ? out.size() : size - 1;
    std::memcpy(buffer, out.data(), n);
    buffer[n] = '\0';
    return buffer;
}
