/*
 * Starts CZMQ without its signal handlers and supplies what notifications over a Unix socket need:
 * a monotonic time stamp, the endpoint's path and a probe for a listener. The path is checked
 * against the size of a socket address, the same limit the probe applies before it connects. The
 * probe uses a plain socket and so does not depend on the CZMQ start-up.
 */
#include "platform/kqlzmq.h"

#include <czmq.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/ddsc.h"
#include "platform/kqlpaths.h"

extern "C" void KQLZmqInit(void)
{
    static std::once_flag once;
    // Callers arriving together wait until the first has finished. The handler is cleared before
    // zsys_init so that the start-up installs none.
    std::call_once(once, [] {
        zsys_handler_set(nullptr);
        zsys_init();
    });
}

extern "C" unsigned long long KQLZmqStamp(void)
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The seconds are widened before multiplying, so the product is formed in 64 bits: 2 s and 5
    // ns give 2000000005.
    return static_cast<unsigned long long>(now.tv_sec) * 1000000000ull +
           static_cast<unsigned long long>(now.tv_nsec);
}

extern "C" int KQLZmqNotifyPath(char *out, size_t outSize, int makeDir)
{
    int rc = makeDir != 0 ? KQLBuildPath(DDSC_NOTIFY_DIR, DDSC_NOTIFY_FILE, out, outSize)
                          : KQLResolvePath(DDSC_NOTIFY_DIR DDSC_NOTIFY_FILE, out, outSize);
    if (rc != 0)
        return -1;
    return std::strlen(out) < sizeof(sockaddr_un{}.sun_path) ? 0 : -1;
}

extern "C" int KQLZmqListening(const char *path)
{
    sockaddr_un addr {};
    if (path == nullptr || std::strlen(path) >= sizeof addr.sun_path)
        return 0;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path, std::strlen(path) + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return 0;
    // A listener accepts at once or has a full backlog; a stale file refuses.
    int rc = ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    // errno counts only when connect failed, and it is read before close can change it.
    bool live = rc == 0 || errno == EAGAIN || errno == EINPROGRESS;
    ::close(fd);
    return live ? 1 : 0;
}
