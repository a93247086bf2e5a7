// Events as kqllog shows them, in each output mode.
#pragma once

#include <string>
#include <vector>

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

// The events of a list, in order: on a terminal the short modes' columns
// are first fitted to them; an empty list is told in the text modes.
void printEvents(const Settings &settings, const std::vector<const Properties *> &events);

// A line of its own in the text modes, such as a marker of follow.
void printNote(const Settings &settings, const std::string &line);

}  // namespace kqllog
