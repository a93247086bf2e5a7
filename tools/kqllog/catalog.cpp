/*
 * Turns a message ID into its English resolution and description through the registry library,
 * with the stored escapes undone, and remembers each answer for the life of the process. It also
 * supplies the name that messages use for the registry.
 */
#include "tools/kqllog/catalog.hpp"

#include <cstdlib>
#include <map>
#include <memory>

#include "platform/msgregistry.h"
#include "tools/storedtext.hpp"

namespace kqllog {

std::optional<Explanation> explain(const std::string &messageID)
{
    static std::map<std::string, std::optional<Explanation>> cache;
    auto it = cache.find(messageID);
    if (it != cache.end())
        return it->second;
    auto content = std::make_unique<MsgRegContent>();
    std::optional<Explanation> found;
    if (MsgRegGetContentWNByMsgID(messageID.c_str(), "en", nullptr, 0, content.get()) ==
        MSGREG_STATUS_SUCCESS)
        found = Explanation {kqltools::unescapeStored(content->resolution),
                             kqltools::unescapeStored(content->detailedDescription)};
    // A miss is stored too, as an empty optional, so an unknown ID that recurs costs no second
    // lookup.
    cache[messageID] = found;
    return found;
}

std::string registryName()
{
    const char *setting = std::getenv("KQL_MESSAGE_REGISTRY");
    return setting != nullptr && *setting != '\0' ? setting : "the built-in message registry";
}

}  // namespace kqllog
