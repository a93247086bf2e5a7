// The connection to the service on the system bus, method calls to its
// manager object, and failures reported with the bus and the data root.
#pragma once

#include <systemd/sd-bus.h>

#include <cstdint>
#include <string>

#include "dbus/sdbus/bus.hpp"

namespace kqllog {

constexpr const char *kProperties = "org.freedesktop.DBus.Properties";
constexpr const char *kObjectManager = "org.freedesktop.DBus.ObjectManager";

// The address of the system bus the tool talks to.
std::string busAddress();

// " (bus ADDRESS; data root ...)": where a failure happened.
std::string where();

// Reports a failed call under `what`; returns the refusal status.
int busFailure(const char *what, int r, sd_bus_error *error);

// Reports a reply that could not be read or a call that could not be built.
int badReply(const char *what, int r);

// Connects to the system bus; reports a failure under `what`.
bool connectBus(const char *what, kqlbus::Bus &bus);

// One method call to the manager object: its connection, error and reply.
// Failures are reported under the command's name and turn into its exit status.
class ManagerCall {
public:
    explicit ManagerCall(const char *command) : command_(command) {}

    // Connects unless a bus is given.
    int connect(kqlbus::Bus *bus = nullptr);

    // Calls member; the arguments follow types as for sd_bus_message_append.
    // A long call waits as long as an export or a clear may take.
    int run(const char *member, bool longCall, const char *types, ...);

    // Sends a call built by the caller; waits timeoutUsec (0: the bus's
    // default). A call that times out sets *timedOut, when given, and is
    // not reported.
    int send(kqlbus::Message &call, uint64_t timeoutUsec = 0, bool *timedOut = nullptr);

    // Reads the reply as for sd_bus_message_read.
    int read(const char *types, ...);

    sd_bus *bus() const { return busRef_->get(); }
    sd_bus_message *reply() const { return reply_.get(); }

private:
    const char *command_;
    kqlbus::Bus own_;
    kqlbus::Bus *busRef_ = nullptr;
    kqlbus::ErrorHolder error_;
    kqlbus::Message reply_;
};

}  // namespace kqllog
