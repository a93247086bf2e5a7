/*
 * Runs the bus loop of the commands that wait, and turns its possible ends into an exit status.
 * blockStopSignals must run first, as the mask it returns is what waitBus gives to ppoll to let
 * SIGINT and SIGTERM in. The signal handler and onNameLost report through gStop, which runLoop
 * tests before each round.
 */
#include "tools/kqllog/loop.hpp"

#include <poll.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "dbus/kqlserviceloop.h"
#include "tools/kqllog/bus.hpp"
#include "tools/kqllog/settings.hpp"

namespace kqllog {

// Written from a signal handler, hence this type and volatile.
volatile sig_atomic_t gStop = 0;

sigset_t blockStopSignals()
{
    sigset_t stopSignals;
    sigset_t waitMask;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigprocmask(SIG_BLOCK, &stopSignals, &waitMask);
    // The two signals are removed from the old mask, so they get through during the wait even if
    // the process was started with them blocked.
    sigdelset(&waitMask, SIGINT);
    sigdelset(&waitMask, SIGTERM);
    struct sigaction action {};
    action.sa_handler = [](int) { gStop = 1; };
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    return waitMask;
}

uint64_t monotonicUsec()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
}

bool waitBus(const char *what, sd_bus *bus, const sigset_t *mask, uint64_t deadline, bool &timedOut)
{
    timedOut = false;
    pollfd p{};
    p.fd = sd_bus_get_fd(bus);
    p.events = static_cast<short>(sd_bus_get_events(bus));
    uint64_t until = 0;
    // sd-bus gives an absolute time of the monotonic clock in microseconds, so it can be compared
    // with the deadline directly; the earlier one wins.
    if (sd_bus_get_timeout(bus, &until) <= 0)
        until = UINT64_MAX;
    if (deadline != 0 && deadline < until)
        until = deadline;
    timespec wait{};
    timespec *timeout = nullptr;
    // Without either limit the timeout stays null and ppoll waits for traffic or a signal.
    // Otherwise 2500000 microseconds left become 2 s and 500000000 ns, and a time already past
    // becomes 0.
    if (until != UINT64_MAX) {
        uint64_t now = monotonicUsec();
        uint64_t left = until > now ? until - now : 0;
        wait.tv_sec = static_cast<time_t>(left / 1000000);
        wait.tv_nsec = static_cast<long>(left % 1000000 * 1000);
        timeout = &wait;
    }
    int n = ppoll(&p, 1, timeout, mask);
    // An interrupted wait is no failure: runLoop finds gStop set on its next round.
    if (n < 0 && errno != EINTR) {
        std::fprintf(stderr, "kqllog: %s: %s%s\n", what, std::strerror(errno), where().c_str());
        return false;
    }
    // Tested against the clock, because ppoll may have woken for the timeout of sd-bus rather than
    // for the deadline.
    if (deadline != 0 && monotonicUsec() >= deadline)
        timedOut = true;
    return true;
}

int onNameLost(sd_bus_message *m, void *, sd_bus_error *)
{
    const char *name = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
    // An empty new owner means that nobody holds the name now; a change to another owner does not
    // end the loop.
    if (sd_bus_message_read(m, "sss", &name, &oldOwner, &newOwner) >= 0 && name != nullptr &&
        std::strcmp(name, KQL_SERVICE_NAME) == 0 && newOwner != nullptr && *newOwner == '\0') {
        std::fprintf(stderr, "kqllog: kqlmanager left %s\n", busAddress().c_str());
        gStop = 2;
    }
    return 0;
}

int watchNameLost(sd_bus *bus, sd_bus_slot **slot)
{
    return sd_bus_add_match(bus, slot,
                            "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                            "interface='org.freedesktop.DBus',member='NameOwnerChanged',"
                            "arg0='" KQL_SERVICE_NAME "'",
                            onNameLost, nullptr);
}

int runLoop(const char *what, sd_bus *bus, const sigset_t &mask, const std::function<bool()> &done,
            uint64_t deadline, const std::function<void()> &idle)
{
    bool timedOut = false;
    while (gStop == 0 && !timedOut && !done()) {
        int r = sd_bus_process(bus, nullptr);
        if (r < 0) {
            std::fprintf(stderr, "kqllog: %s: %s%s\n", what, std::strerror(-r), where().c_str());
            return kExitRefused;
        }
        // Messages already read into the queue of sd-bus would not wake ppoll, so the loop waits
        // only when there was nothing left to process.
        if (r > 0)
            continue;
        if (idle)
            idle();
        if (!waitBus(what, bus, &mask, deadline, timedOut))
            return kExitRefused;
    }
    return gStop == 2 ? kExitRefused : kExitOk;
}

}  // namespace kqllog
