// What one run of kqllog was asked to do: the command, its operands, the
// output mode and the event selection, as the command line set them.
#pragma once

#include <regex.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kqllog {

constexpr int kExitOk = 0;
constexpr int kExitRefused = 1;
constexpr int kExitUsage = 2;

constexpr uint64_t kDefaultLines = 10;  // -n without a number, and -f
constexpr uint64_t kDefaultWaitSeconds = 10;

enum class Mode { Short, ShortIso, Verbose, Json, JsonPretty, Cat, Redfish };

// The modes that write JSON documents (redfish: one LogEntry per event).
inline bool isJson(Mode mode)
{
    return mode == Mode::Json || mode == Mode::JsonPretty || mode == Mode::Redfish;
}

// The event selection shared by list, stats and follow.
struct Selection {
    uint32_t from = 0;
    uint32_t to = std::numeric_limits<uint32_t>::max();
    uint64_t severityLow = 0;
    uint64_t severityHigh = std::numeric_limits<uint64_t>::max();
    std::optional<int64_t> since;
    std::optional<int64_t> until;
    std::vector<std::string> msgids;  // globs, any may match
    // The compiled --grep pattern, shared by the copies of a selection and
    // freed with the last.
    std::shared_ptr<regex_t> regex;
    std::optional<uint64_t> lines;  // the last N of the selection
    bool reverse = false;
};

struct Settings {
    std::string command;
    std::vector<std::string> operands;
    Mode mode = Mode::Short;
    bool modeGiven = false;
    Selection select;
    bool follow = false;
    bool catalog = false;
    bool noPager = false;
    bool utc = false;
    bool colour = false;
    // submit
    uint16_t agent = 4;
    uint16_t category = 5;
    uint16_t severity = 3;
    std::optional<std::string> message;
    std::optional<std::string> fqdd;
    std::vector<std::string> args;
    std::optional<uint64_t> waitSeconds;
    // comment
    std::optional<std::string> user;
    // export
    bool cacheOnly = false;
    bool legacy = false;
    // watch
    uint64_t count = 0;
    // Redfish: the LogService's path ("" the default), a page of redfish,
    // the LogService instead, the registry as a MessageRegistry (catalog)
    std::string servicePath;
    uint64_t top = 50;
    uint64_t skip = 0;
    bool logService = false;
    bool redfish = false;
};

}  // namespace kqllog
