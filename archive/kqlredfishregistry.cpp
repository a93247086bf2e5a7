// The message registry as a Redfish MessageRegistry: every message with its
// text and open argument slots, so that a Redfish client can resolve the
// MessageId and MessageArgs of a LogEntry without the service.
#include <cstdint>
#include <string>

#include "archive/kqlredfish.h"
#include "archive/kqlredfishjson.hpp"
#include "platform/msgregistry.h"
#include "records/kqlstatus.h"

namespace {

using kql::redfish::Json;

// The highest slot %N of a message text: the number of its arguments.
uint32_t numberOfArgs(const std::string &text)
{
    // The highest slot counts and not how many there are: "%3 and %1" gives 3, and "%1 %1" gives
    // 1.
    uint32_t highest = 0;
    for (size_t i = 0; i + 1 < text.size(); i++) {
        if (text[i] != '%' || text[i + 1] < '1' || text[i + 1] > '9')
            continue;
        // Reading digits stops once the slot reaches 1000, so "%12345" counts as 1234. This bounds
        // the result at 9999, and with it the length of "ParamTypes", and rules out an overflow.
        uint32_t slot = 0;
        size_t j = i + 1;
        while (j < text.size() && text[j] >= '0' && text[j] <= '9' && slot < 1000)
            slot = slot * 10 + static_cast<uint32_t>(text[j++] - '0');
        highest = slot > highest ? slot : highest;
        // Steps to the last digit read; the loop's own increment then moves on to the byte after
        // it.
        i = j - 1;
    }
    return highest;
}

Json messageOf(const MsgRegMessage &m)
{
    const std::string text = m.message;
    const uint32_t args = numberOfArgs(text);
    const char *name = kql::redfish::severityOf(m.severity);
    // An unnamed severity becomes JSON null in "MessageSeverity" but the text "Unknown" in
    // "Severity".
    const Json severity = name != nullptr ? Json(name) : Json(nullptr);
    Json message = Json::object();
    message["Description"] = *m.detailedDescription != '\0' ? m.detailedDescription : m.message;
    message["Message"] = text;
    message["Severity"] = severity.is_null() ? Json("Unknown") : severity;
    message["MessageSeverity"] = severity;
    message["NumberOfArgs"] = args;
    // A message without slots has no "ParamTypes" at all; otherwise the list has one "string" for
    // each slot up to the highest, so its length matches "NumberOfArgs".
    if (args > 0)
        message["ParamTypes"] = Json::array();
    for (uint32_t i = 0; i < args; i++)
        message["ParamTypes"].push_back("string");
    message["Resolution"] = *m.resolution != '\0' ? m.resolution : "None.";
    return message;
}

// The context is the JSON object under construction, keyed by message ID; a repeated ID replaces
// the earlier message.
int addMessage(const MsgRegMessage *message, void *context)
{
    (*static_cast<Json *>(context))[message->messageID] = messageOf(*message);
    return 0;
}

}  // namespace

extern "C" uint32_t KQLRedfishRenderMessageRegistry(char **json)
{
    // The null path selects the default service, which always passes the check, and the rendering
    // ignores it.
    return kql::redfish::render(json, nullptr, "KQLRedfishRenderMessageRegistry", [&](const std::string &) -> uint32_t {
        MsgRegIdentity identity {};
        uint32_t status = MsgRegGetIdentity(&identity);
        Json messages = Json::object();
        // The messages are read only once the identity is known. A failing status of either call
        // goes back to the caller unchanged, with *json still null.
        if (status == MSGREG_STATUS_SUCCESS)
            status = MsgRegForEachMessage(addMessage, &messages);
        if (status != MSGREG_STATUS_SUCCESS)
            return status;
        Json registry = Json::object();
        registry["@odata.type"] = "#MessageRegistry.v1_7_0.MessageRegistry";
        registry["Id"] = std::string(identity.prefix) + "." + identity.version;
        registry["Name"] = "KQ Log Message Registry";
        registry["Description"] = "The messages of the KQ Log service";
        registry["Language"] = identity.language;
        registry["RegistryPrefix"] = identity.prefix;
        registry["RegistryVersion"] = identity.version;
        registry["OwningEntity"] = identity.owningEntity;
        registry["Messages"] = std::move(messages);
        return kql::redfish::hand(registry, json);
    });
}
