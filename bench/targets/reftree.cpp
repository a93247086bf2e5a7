// The reference of the listing figure: the log of a data root loaded into
// this process's entry cache by the library's own load, and served as the
// entry tree under a name of its own with the bus library's own object
// manager, nothing else on its connection.
#include <systemd/sd-bus.h>

#include <cstdio>
#include <memory>

#include "bench/targets/busclient.hpp"
#include "bench/targets/roles.hpp"
#include "dbus/com/zarvane/tamrel/kqlmanager/KQLEntry/server.hpp"
#include "dbus/kqlserviceloop.h"
#include "engine/ikqlglobals.h"
#include "store/kqlload.h"

namespace kqlbench {

int runReferenceTree()
{
    if (IKQLGlobalsAlloc() != 0 || IKQLLoad() != 0) {
        std::fprintf(stderr, "reference tree: the log did not load\n");
        return 1;
    }
    sd_bus *bus = nullptr;
    if (sd_bus_open_system(&bus) < 0 || sd_bus_request_name(bus, kReferenceTreeName, 0) < 0) {
        std::fprintf(stderr, "reference tree: cannot take its name on the bus\n");
        return 1;
    }
    auto tree = std::make_unique<sdbusplus::server::com::zarvane::tamrel::kqlmanager::KQLEntryTree>(
        bus, KQL_ENTRY_TREE);
    return serveForever(bus);
}

}  // namespace kqlbench
