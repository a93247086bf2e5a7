/*
 * Makes stored values and numeric codes readable, falling back to the whole text or the bare
 * number where no better form exists.
 */
#include "tools/kqllog/texts.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "records/kqlogrecord.h"
#include "tools/storedtext.hpp"

namespace kqllog {

std::string plainValue(const std::string &key, const std::string &value)
{
    if (key == "MessageArguments" || key == "Comment") {
        // With exceptions off, bad JSON yields a discarded value that is no array, so it is
        // unescaped as plain text below.
        nlohmann::json parsed = nlohmann::json::parse(value, nullptr, false);
        if (parsed.is_array() && std::all_of(parsed.begin(), parsed.end(),
                                             [](const nlohmann::json &e) { return e.is_string(); })) {
            for (auto &e : parsed)
                e = kqltools::unescapeStored(e.get<std::string>());
            // Unescaping can produce bytes that are not UTF-8; the replace handler substitutes
            // them where dump would otherwise throw.
            return parsed.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        }
    }
    return kqltools::unescapeStored(value);
}

std::string severityName(uint64_t value)
{
    // The range is checked on all 64 bits before narrowing; otherwise 4294967298 would take the
    // name of 2.
    const char *name = value <= KQL_SEVERITY_MAX ? KQLSeverityName(static_cast<uint32_t>(value)) : nullptr;
    return name != nullptr ? std::string(name) : std::to_string(value);
}

std::string categoryName(uint64_t value)
{
    const char *name = value <= KQL_CATEGORY_MAX ? KQLCategoryName(static_cast<uint32_t>(value)) : nullptr;
    return name != nullptr ? std::string(name) : std::to_string(value);
}

}  // namespace kqllog
