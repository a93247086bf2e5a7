// Syslog lines to the host's syslog socket, one connection per line as the
// C library's openlog/syslog/closelog makes it, but to a socket that the
// service's settings name.
#include "platform/kqlsyslog.h"

#include <errno.h>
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

namespace {

// Given to poll in sendAll, which waits at most once per line.
constexpr int kFullQueueWaitMs = 1000;

// One socket descriptor, closed with the object; errno survives the close.
struct Socket {
    int fd = -1;
    ~Socket()
    {
        if (fd >= 0) {
            const int saved = errno;
            ::close(fd);
            errno = saved;
        }
    }
};

// A failed connect leaves s.fd at -1, so the same Socket can be tried again with another type and
// its destructor does not close the old number a second time.
bool connectTo(Socket &s, int type, const sockaddr_un &addr)
{
    s.fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (s.fd < 0)
        return false;
    if (::connect(s.fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0)
        return true;
    // KQLSyslogSend chooses its next step by connect's errno, which close could overwrite.
    const int saved = errno;
    ::close(s.fd);
    s.fd = -1;
    errno = saved;
    return false;
}

// Sends all of data without blocking for longer than the wait.
bool sendAll(int fd, const char *data, size_t length)
{
    // The loop matters for stream sockets, which may take only part of the data; a datagram goes
    // out whole in one send. A signal only repeats the send, while a full queue is waited for
    // once, and a second full queue ends the attempt.
    size_t sent = 0;
    bool waited = false;
    while (sent < length) {
        ssize_t n = ::send(fd, data + sent, length - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (errno == EINTR)
            continue;
        if ((errno != EAGAIN && errno != EWOULDBLOCK) || waited)
            return false;
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, kFullQueueWaitMs) <= 0) {
            // A poll that times out returns 0 and leaves errno alone, so the reason is set here.
            errno = EAGAIN;
            return false;
        }
        waited = true;
    }
    return true;
}

}  // namespace

extern "C" int KQLSyslogSocketPath(char *out, size_t outSize)
{
    if (out == nullptr || outSize == 0)
        return -1;
    const char *setting = std::getenv("KQL_SYSLOG_SOCKET");
    if (setting == nullptr || *setting == '\0')
        return KQLResolvePath(KQL_SYSLOG_SOCKET_FILE, out, outSize);
    // Equal length is refused too, which leaves room for the NUL that strcpy writes.
    if (std::strlen(setting) >= outSize)
        return -1;
    std::strcpy(out, setting);
    return 0;
}

extern "C" int KQLSyslogSend(int priority, const char *line)
{
    char path[KQL_PATH_MAX];
    sockaddr_un addr{};
    // sun_path is far shorter than KQL_PATH_MAX, so a path that resolved well can still be too
    // long for a socket address.
    if (line == nullptr || KQLSyslogSocketPath(path, sizeof path) != 0 ||
        std::strlen(path) >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path, std::strlen(path) + 1);

    Socket s;
    bool stream = false;
    if (!connectTo(s, SOCK_DGRAM, addr)) {
        // EPROTOTYPE says that the socket exists but is of another type, so a stream connection is
        // worth a try. With other errors a second attempt would not help.
        if (errno != EPROTOTYPE || !connectTo(s, SOCK_STREAM, addr))
            return -1;
        stream = true;
    }

    const time_t now = std::time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    char stamp[32];
    // %e pads the day with a space, as syslog stamps do: "Mar  5 09:07:01".
    std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &local);
    // LOG_LOCAL5 | LOG_INFO is 168 + 6, so such a line starts with "<174>", followed by the stamp,
    // the program name and the process ID as in "name[812]: ".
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
    // A stream carries no message boundaries: the NUL ends the line.
    const size_t length = message.size() + (stream ? 1 : 0);
    // c_str() has a NUL right after the last character, so length may count one byte more than
    // size() for a stream.
    return sendAll(s.fd, message.c_str(), length) ? 0 : -1;
}
