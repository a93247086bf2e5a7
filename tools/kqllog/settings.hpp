// What one run of kqllog was asked to do: the command, its operands, the
// output mode and the event selection, as the command line set them.
#pragma once

#include <regex.h>

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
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

// A place in the log that survives a clear: the event counter that every
// stored event carries (EvtSeqNum, which a clear does not reset), and the
// sequence number, time and message ID of the event, for events without a
// counter (archived ones) and to know the log it was taken from.
struct Cursor {
    std::optional<uint32_t> counter;
    uint32_t seq = 0;
    uint64_t timestamp = 0;
    std::string messageID;
};

// The event selection shared by list, stats and follow.
struct Selection {
    uint32_t from = 0;
    uint32_t to = std::numeric_limits<uint32_t>::max();
    // Syslog priorities (0 emerg to 7 debug) that the events' severities map
    // to, as the service's syslog lines give them.
    int priorityLow = 0;
    int priorityHigh = 7;
    std::optional<int64_t> since;
    std::optional<int64_t> until;
    std::string sinceText, untilText;  // as given, for messages
    std::vector<std::string> msgids;  // globs, any may match
    // The compiled --grep pattern, shared by the copies of a selection and
    // freed with the last.
    std::shared_ptr<regex_t> regex;
    // FIELD=VALUE matches: the values of one field are alternatives, the
    // fields must all match. Category, Severity and AgentID as numbers.
    std::map<std::string, std::set<std::string>> matches;
    std::optional<Cursor> afterCursor;  // only the events after it
    std::optional<uint64_t> lines;      // the last N of the selection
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
    bool aligned = false;  // short modes in columns (a terminal), else tabs
    // reading the log
    std::optional<std::string> root;  // --root: the store read offline
    bool archives = false;
    std::optional<std::string> field;  // -F: the values of a field
    // the cursor
    bool showCursor = false;
    std::optional<std::string> cursorFile;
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
