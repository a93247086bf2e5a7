// Which events a selection takes, and in which order they are shown.
#pragma once

#include <vector>

#include "tools/kqllog/properties.hpp"
#include "tools/kqllog/settings.hpp"

namespace kqllog {

// Whether one event passes the selection (-n, -r and the cursor aside).
bool selected(const Selection &s, const Properties &props);

// The selected events in output order: those after the cursor, the last N
// of the selection, newest first with -r.
std::vector<const Properties *> selectEvents(const Selection &s, const Events &events);

}  // namespace kqllog
