/*
 * Carries one method call to the manager over the system bus and turns each failure into a message
 * on stderr and an exit code. A ManagerCall is used in order: connect, which run does itself if
 * needed, then run or send, then read on the reply. The command name goes into every message, and
 * most messages also name the bus address.
 */
#include "tools/kqllog/bus.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dbus/kqlserviceloop.h"
#include "tools/kqllog/settings.hpp"
#include "tools/toolopts.hpp"

namespace kqllog {
namespace {

constexpr const char *kDefaultSystemBus = "unix:path=/run/dbus/system_bus_socket";
constexpr uint64_t kLongCallUsec = 120ull * 1000 * 1000;  // export and clear run to their end

// Prefers the name and text of a D-Bus error, which say more than the negative errno value in r.
std::string errorText(int r, sd_bus_error *error)
{
    if (error != nullptr && sd_bus_error_is_set(error))
        return std::string(error->name) + ": " + (error->message != nullptr ? error->message : "");
    return std::strerror(-r);
}

bool notRunning(sd_bus_error *error)
{
    return sd_bus_error_has_name(error, SD_BUS_ERROR_SERVICE_UNKNOWN) ||
           sd_bus_error_has_name(error, SD_BUS_ERROR_NAME_HAS_NO_OWNER);
}

}  // namespace

// An empty variable counts as unset. The result serves the messages; sd-bus picks the address to
// connect to by itself.
std::string busAddress()
{
    const char *address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    return address != nullptr && *address != '\0' ? address : kDefaultSystemBus;
}

std::string where()
{
    return " (bus " + busAddress() + "; " + kqltools::rootNote() + ")";
}

// A missing service gets a plain message of its own, since the bus works and only the manager is
// absent.
int busFailure(const char *what, int r, sd_bus_error *error)
{
    if (notRunning(error)) {
        std::fprintf(stderr, "kqllog: %s: kqlmanager is not running on %s\n", what, busAddress().c_str());
        return kExitRefused;
    }
    std::fprintf(stderr, "kqllog: %s: %s%s\n", what, errorText(r, error).c_str(), where().c_str());
    return kExitRefused;
}

int badReply(const char *what, int r)
{
    std::fprintf(stderr, "kqllog: %s: unexpected reply: %s%s\n", what, std::strerror(-r), where().c_str());
    return kExitRefused;
}

// On failure the message is already printed and bus is left as it was.
bool connectBus(const char *what, kqlbus::Bus &bus)
{
    sd_bus *raw = nullptr;
    int r = sd_bus_open_system(&raw);
    if (r < 0) {
        const char *unset = std::getenv("DBUS_SYSTEM_BUS_ADDRESS") == nullptr
                                ? "; DBUS_SYSTEM_BUS_ADDRESS is not set"
                                : "";
        if (r == -ENOENT || r == -ECONNREFUSED)
            std::fprintf(stderr, "kqllog: %s: kqlmanager is not running on %s: no bus listens there (%s%s)\n",
                         what, busAddress().c_str(), std::strerror(-r), unset);
        else
            std::fprintf(stderr, "kqllog: %s: cannot connect to the system bus at %s: %s%s\n", what,
                         busAddress().c_str(), std::strerror(-r), unset);
        return false;
    }
    bus = kqlbus::Bus(raw);
    return true;
}

// A bus passed in is only borrowed and must outlive this object; otherwise the object opens and
// keeps its own.
int ManagerCall::connect(kqlbus::Bus *bus)
{
    if (bus != nullptr) {
        busRef_ = bus;
        return kExitOk;
    }
    if (!connectBus(command_, own_))
        return kExitRefused;
    busRef_ = &own_;
    return kExitOk;
}

int ManagerCall::run(const char *member, bool longCall, const char *types, ...)
{
    if (busRef_ == nullptr && connect() != kExitOk)
        return kExitRefused;
    // This sets the default for the whole connection, so later calls on the same bus get the long
    // limit too.
    if (longCall)
        sd_bus_set_method_call_timeout(busRef_->get(), kLongCallUsec);
    kqlbus::Message call;
    int r = sd_bus_message_new_method_call(busRef_->get(), call.out(), KQL_SERVICE_NAME, KQL_MANAGER_PATH,
                                           KQL_MANAGER_INTERFACE, member);
    if (r >= 0 && types != nullptr && *types != '\0') {
        // The arguments must match the D-Bus type string in number and C type; the compiler cannot
        // check this.
        va_list ap;
        va_start(ap, types);
        r = sd_bus_message_appendv(call.get(), types, ap);
        va_end(ap);
    }
    return r < 0 ? badReply(command_, r) : send(call);
}

int ManagerCall::send(kqlbus::Message &call, uint64_t timeoutUsec, bool *timedOut)
{
    int r = sd_bus_call(busRef_->get(), call.get(), timeoutUsec, error_.get(), reply_.out());
    // With timedOut given, a timeout prints nothing and is left to the caller. The flag is only
    // ever set to true, so the caller must clear it first.
    if (r == -ETIMEDOUT && timedOut != nullptr) {
        *timedOut = true;
        return kExitRefused;
    }
    return r < 0 ? busFailure(command_, r, error_.get()) : kExitOk;
}

// Needs a reply from an earlier successful call. Each read continues where the last one stopped.
int ManagerCall::read(const char *types, ...)
{
    va_list ap;
    va_start(ap, types);
    int r = sd_bus_message_readv(reply_.get(), types, ap);
    va_end(ap);
    return r < 0 ? badReply(command_, r) : kExitOk;
}

}  // namespace kqllog
