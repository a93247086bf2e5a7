// The item map (a{sv} of texts and text lists) that the service's event and
// comment signals carry, as JSON, texts unescaped as the store keeps them.
#pragma once

#include <systemd/sd-bus.h>

#include <nlohmann/json.hpp>

namespace kqllog {

// Reads the item map at the message's read position; a negative errno on
// failure.
int readItemMap(sd_bus_message *m, nlohmann::ordered_json &out);

}  // namespace kqllog
