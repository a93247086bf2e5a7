// Syslog lines to the host's syslog socket, one connection per line as the
// C library's openlog/syslog/closelog makes it, but to a socket that the
// service's settings name.
#include "platform/kqlsyslog.h"

#include <errno.h>
#include <strings.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/kqlpaths.h"
#include "platform/kqlsyslog.hpp"
#include "records/kqlitems.hpp"
#include "records/kqlitemtext.hpp"

namespace {

// Spent at most once per message: sendAll remembers that it has waited and gives up if the queue
// fills again.
constexpr int kFullQueueWaitMs = 1000;
// Counts bytes, and bounds only the text of the RFC 5424 form; KQLSyslogSend passes its line on
// uncut.
constexpr size_t kTextLimit = 1023;
constexpr size_t kHostLimit = 255;   // RFC 5424's field lengths
constexpr size_t kAppLimit = 48;
constexpr size_t kMsgIdLimit = 32;
constexpr size_t kSdIdLimit = 32;

// One socket descriptor, closed with the object; errno survives the close.
struct Socket {
    int fd = -1;
    ~Socket()
    {
        if (fd >= 0) {
            // sendToSocket's callers read errno after this destructor has run, so a close must not
            // replace the reason a send failed.
            const int saved = errno;
            ::close(fd);
            errno = saved;
        }
    }
};

bool connectTo(Socket &s, int type, const sockaddr_un &addr)
{
    s.fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (s.fd < 0)
        return false;
    if (::connect(s.fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0)
        return true;
    // sendToSocket chooses its next step by connect's errno, which the close could overwrite.
    const int saved = errno;
    ::close(s.fd);
    // Keeps the destructor from closing the same number twice; by then it could belong to a file
    // another thread opened.
    s.fd = -1;
    errno = saved;
    return false;
}

// Sends all of data without blocking for longer than the wait.
bool sendAll(int fd, const char *data, size_t length)
{
    size_t sent = 0;
    bool waited = false;
    while (sent < length) {
        // MSG_NOSIGNAL turns a vanished reader into EPIPE instead of a SIGPIPE that would end the
        // process; MSG_DONTWAIT reports a full queue as EAGAIN, so that only the poll below waits.
        ssize_t n = ::send(fd, data + sent, length - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            // A stream may take only part of the data, and the loop then goes on from there; a
            // datagram goes out whole in one call.
            sent += static_cast<size_t>(n);
            continue;
        }
        if (errno == EINTR)
            continue;
        if ((errno != EAGAIN && errno != EWOULDBLOCK) || waited)
            return false;
        pollfd p{fd, POLLOUT, 0};
        // A timeout returns 0 and leaves errno unset, hence the explicit EAGAIN; a poll that fails
        // or is interrupted ends the same way.
        if (::poll(&p, 1, kFullQueueWaitMs) <= 0) {
            errno = EAGAIN;
            return false;
        }
        waited = true;
    }
    return true;
}

// Sends a framed message to the syslog socket: one datagram, or on a stream
// socket the message and a NUL.
int sendToSocket(const std::string &message)
{
    char path[KQL_PATH_MAX];
    sockaddr_un addr{};
    // sun_path must hold the path and its NUL, so a path as long as the array is already refused.
    if (KQLSyslogSocketPath(path, sizeof path) != 0 || std::strlen(path) >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path, std::strlen(path) + 1);

    Socket s;
    bool stream = false;
    if (!connectTo(s, SOCK_DGRAM, addr)) {
        // EPROTOTYPE means that the socket exists but has another type. A socket's type is fixed
        // at creation, so connectTo makes a new one for the stream attempt; other errors end here.
        if (errno != EPROTOTYPE || !connectTo(s, SOCK_STREAM, addr))
            return -1;
        stream = true;
    }
    // A stream carries no message boundaries: the NUL ends the line.
    const size_t length = message.size() + (stream ? 1 : 0);
    // c_str() has a NUL at index size(), so the extra stream byte is read from the string itself.
    return sendAll(s.fd, message.c_str(), length) ? 0 : -1;
}

// A header field of RFC 5424: printable ASCII without blanks, at most
// `limit` bytes; "-" (the NILVALUE) otherwise.
std::string headerField(std::string_view value, size_t limit)
{
    // An unfit value is replaced whole, never shortened: a 49-byte program name gives "-", not its
    // first 48 bytes.
    if (value.empty() || value.size() > limit)
        return "-";
    for (char c : value)
        if (static_cast<unsigned char>(c) < 33 || static_cast<unsigned char>(c) > 126)
            return "-";
    return std::string(value);
}

std::string hostName()
{
    // gethostname need not terminate a name it cuts; the zeroed last byte, kept out of the size
    // passed, does.
    char name[kHostLimit + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0)
        return "-";
    return headerField(name, kHostLimit);
}

// The text cut to the limit without splitting a UTF-8 sequence.
std::string boundedText(const std::string &text)
{
    // Repaired before the cut, so that the limit applies to the bytes actually sent.
    std::string valid = KQLValidUtf8(text);
    valid.resize(KQLWholeTextCut(valid, kTextLimit));
    return valid;
}

bool enterpriseNumber(const char *text)
{
    // True while the last character read was a digit, so a dot needs a digit before it and the
    // text must end in one: "1.2" passes; "", ".1", "1." and "1..2" do not.
    bool digit = false;
    for (const char *p = text; *p != '\0'; p++) {
        if (*p >= '0' && *p <= '9')
            digit = true;
        else if (*p == '.' && digit)
            digit = false;
        else
            return false;
    }
    return digit;
}

}  // namespace

extern "C" int KQLSyslogSocketPath(char *out, size_t outSize)
{
    if (out == nullptr || outSize == 0)
        return -1;
    const char *setting = std::getenv("KQL_SYSLOG_SOCKET");
    if (setting == nullptr || *setting == '\0')
        return KQLResolvePath(KQL_SYSLOG_SOCKET_FILE, out, outSize);
    if (std::strlen(setting) >= outSize)
        return -1;
    std::strcpy(out, setting);
    return 0;
}

std::string KQLSyslogRfc5424Message(const KQLSyslogParts &parts)
{
    const std::string time = KQLRfc3339Text(parts.seconds);
    // LOG_LOCAL5 | LOG_INFO is 168 + 6, which gives "<174>1 "; the 1 is the protocol version.
    std::string message = "<" + std::to_string(parts.priority) + ">1 ";
    message += time.empty() ? "-" : time;
    message += ' ';
    message += hostName();
    message += ' ';
    message += headerField(program_invocation_short_name, kAppLimit);
    message += ' ';
    message += std::to_string(::getpid());
    message += ' ';
    message += headerField(parts.msgID, kMsgIdLimit);
    message += ' ';
    // Inserted unchecked: the caller supplies complete elements, with values escaped as
    // KQLSyslogSdParam does.
    message += parts.structuredData.empty() ? "-" : parts.structuredData;
    const std::string text = boundedText(parts.text);
    if (!text.empty()) {
        message += ' ';
        message += text;
    }
    return message;
}

std::string KQLSyslogSdParam(std::string_view name, const std::string &value)
{
    std::string param = " ";
    param += name;
    param += "=\"";
    for (char c : KQLValidUtf8(value)) {
        // These three are ASCII and never occur inside a multi-byte UTF-8 sequence, so going byte
        // by byte is enough: a"b] becomes a\"b\].
        if (c == '"' || c == '\\' || c == ']')
            param += '\\';
        param += c;
    }
    param += '"';
    return param;
}

extern "C" int KQLSyslogForm(void)
{
    const char *setting = std::getenv("KQL_SYSLOG_FORMAT");
    return setting != nullptr && strcasecmp(setting, "rfc5424") == 0 ? KQL_SYSLOG_FORM_RFC5424
                                                                     : KQL_SYSLOG_FORM_LIBC;
}

extern "C" int KQLSyslogSdId(char *out, size_t outSize)
{
    const char *setting = std::getenv("KQL_SYSLOG_ENTERPRISE");
    const char *number = setting != nullptr && enterpriseNumber(setting) ? setting : KQL_SYSLOG_DEFAULT_ENTERPRISE;
    const std::string id = std::string("kql@") + number;
    // "kql@" takes 4 of the 32 bytes, leaving 28 for the number. A well-formed but longer number
    // fails here rather than falling back to the default.
    if (out == nullptr || id.size() > kSdIdLimit || id.size() >= outSize)
        return -1;
    std::memcpy(out, id.c_str(), id.size() + 1);
    return 0;
}

extern "C" int KQLSyslogSendMessage(const char *message)
{
    if (message == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return sendToSocket(message);
}

extern "C" int KQLSyslogSend(int priority, const char *line)
{
    if (line == nullptr) {
        errno = EINVAL;
        return -1;
    }
    const time_t now = std::time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    char stamp[32];
    // The time of sending, in local time; %e pads the day with a blank, as in "Jan  5 09:03:07".
    std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &local);
    std::string message(1, '<');
    message += std::to_string(priority);
    message += '>';
    message += stamp;
    message += ' ';
    message += program_invocation_short_name;
    message += '[';
    message += std::to_string(::getpid());
    message += "]: ";
    message += line;
    return sendToSocket(message);
}
