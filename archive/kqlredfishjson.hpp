// What the Redfish documents share: the JSON type (members keep the order
// they are written in), the service path and the paths under it, message
// IDs as Redfish names them, and the hand-over of a document to a C caller.
#ifndef KQL_ARCHIVE_KQLREDFISHJSON_HPP
#define KQL_ARCHIVE_KQLREDFISHJSON_HPP

#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace kql::redfish {

using Json = nlohmann::ordered_json;

// The service path given, without a trailing '/'; the default for NULL or "".
// False for a path refused (not absolute, or a byte outside "A-Za-z0-9-._~/").
bool servicePathOf(const char *given, std::string &service);

std::string entriesPath(const std::string &service);
// The last segment of a path: "KQL" of ".../LogServices/KQL".
std::string lastSegment(const std::string &path);

// The Redfish severity of the log's severity 1, 2, 3: "Critical", "Warning",
// "OK"; null for any other value.
const char *severityOf(uint32_t severity);

// "<RegistryPrefix>.<Major>.<Minor>.<MessageID>" of the message registry.
std::string messageIdOf(const char *messageID);

// The document as compact JSON (bytes that are not UTF-8 become U+FFFD) in a
// block of the C library for *json; 0, or 272 without memory.
uint32_t hand(const Json &document, char **json);

// Runs one rendering for a C caller: *json is cleared first, a null json is
// refused (271), the service path checked (4297), and exceptions end as 272
// (no memory) or 0xFFFFFFFF, logged under the caller's name.
uint32_t render(char **json, const char *servicePath, const char *caller,
                const std::function<uint32_t(const std::string &service)> &work);

}  // namespace kql::redfish

#endif
