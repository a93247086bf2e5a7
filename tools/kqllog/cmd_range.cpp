// kqllog range: the sequence numbers the log holds.
#include <cstdio>

#include "dbus/kqlserviceloop.h"
#include "tools/kqllog/bus.hpp"
#include "tools/kqllog/commands.hpp"

namespace kqllog {

int cmdRange(Settings &settings)
{
    if (int exit = expectNoOperands(settings); exit != kExitOk)
        return exit;
    kqlbus::Bus bus;
    if (!connectBus("range", bus))
        return kExitRefused;
    uint32_t values[2] = {0, 0};
    const char *names[2] = {"StartSeqNum", "EndSeqNum"};
    for (int i = 0; i < 2; i++) {
        // A new holder for each property, so an error reported for one read cannot stem from the
        // other.
        kqlbus::ErrorHolder error;
        // The 'u' must agree with the element type of values, because sd-bus writes a uint32_t
        // through the pointer.
        int r = sd_bus_get_property_trivial(bus.get(), KQL_SERVICE_NAME, KQL_MANAGER_PATH,
                                            KQL_MANAGER_INTERFACE, names[i], error.get(), 'u', &values[i]);
        // Leaving at the first failure means the line below is printed with both numbers or not at
        // all.
        if (r < 0)
            return busFailure("range", r, error.get());
    }
    std::printf("StartSeqNum=%u EndSeqNum=%u\n", values[0], values[1]);
    return kExitOk;
}

}  // namespace kqllog
