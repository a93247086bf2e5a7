// Publication of the entry cache on the bus while the service loop serves:
// the entry tree (every cache entry as a KQLEntry object) and the
// announcements of its changes (InterfacesAdded, InterfacesRemoved and
// PropertiesChanged). Changes made on other threads reach the bus through
// the one-way channel; only the service-loop thread touches the bus.
#ifndef KQL_DBUS_KQLENTRYPUBLISH_HPP
#define KQL_DBUS_KQLENTRYPUBLISH_HPP

#include <systemd/sd-bus.h>

namespace kqldbusmodel {

class KQLEntryPublication {
public:
    // Service-loop thread, with the one-way channel registered: serves the
    // tree at "/com/zarvane/tamrel/kqlmanager/kqlentry" on bus and starts
    // announcing the cache's changes. Throws kqlbus::Error.
    static void start(sd_bus *bus);
    // Service-loop thread: stops announcing and releases the tree. Changes
    // already posted are dropped when they run.
    static void stop();
    static bool active();
};

}  // namespace kqldbusmodel

#endif
