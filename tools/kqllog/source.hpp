// Where the events that list, show and stats read come from: the running
// service, or with --root the store files of a data root read offline; and
// with --archives the archived events of the gzip archives before them.
#pragma once

#include <systemd/sd-bus.h>

#include <cstdint>
#include <optional>

#include "tools/kqllog/properties.hpp"
#include "tools/kqllog/settings.hpp"

namespace kqllog {

// Every event the settings ask for: the held ones (from the bus, or from the
// store with --root), with --archives the archived ones too, by sequence
// number; a held event wins over an archived one of the same number.
// cookie, for the bus, receives the serial number of the service's reply.
int readEvents(const char *what, const Settings &settings, sd_bus *bus, Events &events,
               uint64_t *cookie = nullptr);

// The held events of the data root, read offline.
int readStoreEvents(const char *what, Events &events);

// Adds the archived events of the data root; damage is reported on standard
// error and what is whole is kept.
int addArchivedEvents(const char *what, Events &events);

// Whether the command reads the store offline rather than asking the service.
inline bool offline(const Settings &settings)
{
    return settings.root.has_value();
}

}  // namespace kqllog
