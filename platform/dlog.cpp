// Debug log: one line per call at or below the threshold, to a file or to
// standard error. Calls above the threshold return before formatting.
// When standard error is the journal's stream, each line starts with its
// syslog priority instead of a time stamp, so that the journal keeps the
// level and adds its own time.
#include "platform/dlog.h"

#include "platform/kqlsafefile.h"

#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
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
bool gJournal = false;  // the sink is standard error and that is the journal

// The service manager names the journal's stream in JOURNAL_STREAM as
// "device:inode"; standard error is that stream only when both match, not
// when the variable was merely inherited by a process whose standard error
// went elsewhere.
bool stderrIsJournal()
{
    const char *stream = std::getenv("JOURNAL_STREAM");
    if (stream == nullptr || *stream == '\0')
        return false;
    unsigned long long device = 0;
    unsigned long long inode = 0;
    char rest = '\0';
    if (std::sscanf(stream, "%llu:%llu%c", &device, &inode, &rest) != 2)
        return false;
    struct stat st {};
    if (fstat(STDERR_FILENO, &st) != 0)
        return false;
    return static_cast<unsigned long long>(st.st_dev) == device &&
           static_cast<unsigned long long>(st.st_ino) == inode;
}

void openSink(const char *path)
{
    if (gSink != nullptr)
        std::fclose(gSink);
    gSink = nullptr;
    // Never through a link, and only into a file of the service's own: the
    // sink may be named in a folder that others can write to.
    if (path != nullptr && *path != '\0')
        gSink = KQLOpenForWrite(path, "a");
    gJournal = gSink == nullptr && stderrIsJournal();
}

// The syslog priority of a debug level: 1 critical, 2 error, 3 warning,
// 4 to 6 (results) informational, 7 to 9 (detail, progress, traces) debug.
int journalPriority(int level)
{
    if (level <= DLOG_CRITICAL)
        return 2;
    if (level == DLOG_ERROR)
        return 3;
    if (level == 3)
        return 4;
    if (level < DLOG_DETAIL)
        return 6;
    return 7;
}

// One journal entry per line of the text, each with the priority: an
// unprefixed continuation line would arrive as informational.
void writeJournalLines(FILE *out, int level, int module, pid_t tid, const char *text,
                       size_t length)
{
    const int priority = journalPriority(level);
    size_t start = 0;
    while (start <= length) {
        const char *end = static_cast<const char *>(std::memchr(text + start, '\n', length - start));
        const size_t stop = end != nullptr ? static_cast<size_t>(end - text) : length;
        size_t shown = stop - start;
        if (shown > 0 && text[start + shown - 1] == '\r')
            shown--;
        std::fprintf(out, "<%d>[%ld] m%d l%d %.*s\n", priority, static_cast<long>(tid), module,
                     level, static_cast<int>(shown), text + start);
        if (end == nullptr)
            break;
        start = stop + 1;
    }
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

// Decimal digits of value at `at`; returns the end.
char *putDecimal(char *at, long value)
{
    char digits[24];
    int n = 0;
    unsigned long rest = value < 0 ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
    do {
        digits[n++] = static_cast<char>('0' + rest % 10);
        rest /= 10;
    } while (rest != 0);
    if (value < 0)
        *at++ = '-';
    while (n > 0)
        *at++ = digits[--n];
    return at;
}

// Outside the journal the line is "<date> <time>.<microseconds> [<pid>:<tid>]
// m<module> l<level> <text>", put together by hand and written with one call.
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

    char line[1280];
    char *at = line;
    const size_t stampLength = strnlen(stamp, sizeof tStamp);
    std::memcpy(at, stamp, stampLength);
    at += stampLength;
    *at++ = '.';
    long micro = static_cast<long>(tv.tv_usec);
    for (int i = 5; i >= 0; i--) {
        at[i] = static_cast<char>('0' + micro % 10);
        micro /= 10;
    }
    at += 6;
    *at++ = ' ';
    *at++ = '[';
    at = putDecimal(at, pid);
    *at++ = ':';
    at = putDecimal(at, tid);
    *at++ = ']';
    *at++ = ' ';
    *at++ = 'm';
    at = putDecimal(at, module);
    *at++ = ' ';
    *at++ = 'l';
    at = putDecimal(at, level);
    *at++ = ' ';
    const size_t head = static_cast<size_t>(at - line);
    const bool whole = head + length + 1 <= sizeof line;
    if (whole) {
        std::memcpy(at, text, length);
        at[length] = '\n';
    }

    std::lock_guard<std::mutex> lock(gSinkMutex);
    FILE *out = gSink != nullptr ? gSink : stderr;
    if (gJournal) {
        writeJournalLines(out, level, module, tid, text, length);
    } else if (whole) {
        std::fwrite(line, 1, head + length + 1, out);
    } else {
        std::fwrite(line, 1, head, out);
        std::fwrite(text, 1, length, out);
        std::fputc('\n', out);
    }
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
    dlog_flush();
}

extern "C" void dlog_flush(void)
{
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
