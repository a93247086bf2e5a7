// The message registry's explanation of a message ID (-x, show).
#pragma once

#include <optional>
#include <string>

namespace kqllog {

struct Explanation {
    std::string resolution;
    std::string description;
};

// The registry's resolution and description of a message ID, or none when
// the registry does not hold it. Looked up once per ID.
std::optional<Explanation> explain(const std::string &messageID);

// The registry as messages name it.
std::string registryName();

}  // namespace kqllog
