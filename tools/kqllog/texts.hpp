// The texts of an event as the operator reads them: stored values with the
// store's escaping undone, severity and category names.
#pragma once

#include <cstdint>
#include <string>

namespace kqllog {

// An AdditionalData value as the operator wrote it. The values that hold a
// JSON array of texts ("MessageArguments", "Comment") are unescaped element
// by element, so that they stay valid JSON.
std::string plainValue(const std::string &key, const std::string &value);

// The name of a severity or a category, or its number when it has none.
std::string severityName(uint64_t value);
std::string categoryName(uint64_t value);

}  // namespace kqllog
