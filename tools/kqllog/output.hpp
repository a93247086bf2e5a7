// Events as kqllog shows them, in each output mode.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "tools/kqllog/properties.hpp"
#include "tools/kqllog/settings.hpp"

namespace kqllog {

// A JSON value on one line (json) or indented (json-pretty).
std::string jsonText(const nlohmann::ordered_json &value, Mode mode);

// One event as a JSON object: every property, names of times, severities
// and categories beside their numbers, and with `catalog` the registry's
// explanation.
nlohmann::ordered_json eventJson(const Properties &props, bool catalog);

// One event in the mode of the settings, coloured when they ask for it.
void printEvent(const Settings &settings, const Properties &props);

}  // namespace kqllog
