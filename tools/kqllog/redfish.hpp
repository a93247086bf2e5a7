// Events in their Redfish form: the record an entry stands for, rebuilt as
// the service rebuilds records from entries, and rendered by the library.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/kqllog/properties.hpp"
#include "tools/kqllog/settings.hpp"

namespace kqllog {

// The record of an event, as the service rebuilds records from entries; its
// comment's time read with the offset the entry gives. Empty when the entry
// cannot be turned into one (`status` then holds why).
std::vector<uint8_t> recordOf(const Properties &props, uint32_t &status);

// The event as a LogEntry on one line, its links under `servicePath` ("" for
// the default); none when it cannot be rendered, after a line on standard
// error that says why.
std::optional<std::string> redfishEntry(const Properties &props, const std::string &servicePath);

// A document the library rendered, handed over and freed; none for a status
// other than 0, after a line on standard error naming `what`.
std::optional<std::string> takeDocument(const char *what, uint32_t status, char *json);

// A whole document the library rendered, through the pager as the mode asks:
// as rendered (json), or indented (json-pretty). Returns the exit status.
int writeDocument(const Settings &settings, const char *what, uint32_t status, char *json);

}  // namespace kqllog
