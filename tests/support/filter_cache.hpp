// The message-ID filter cache file as the load reads it: the count, then
// 24-byte items sorted by the CRC-32 of their message ID.
#ifndef KQL_TESTS_SUPPORT_FILTER_CACHE_HPP
#define KQL_TESTS_SUPPORT_FILTER_CACHE_HPP

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/kqlalert.h"
#include "platform/sm.h"
#include "records/kqlogrecord.h"

namespace kqltest {

struct FilterCacheEntry {
    std::string id;
    uint32_t permitted;
    uint32_t defaultActions = ACTION_LOG;
};

inline std::vector<uint8_t> filterCacheFile(std::vector<FilterCacheEntry> entries)
{
    std::sort(entries.begin(), entries.end(), [](const auto &a, const auto &b) {
        return SMCRC32Compute_str(a.id.c_str()) < SMCRC32Compute_str(b.id.c_str());
    });
    std::vector<uint8_t> bytes(4 + entries.size() * 24, 0);
    kql_put_u32(bytes.data(), static_cast<uint32_t>(entries.size()));
    for (size_t i = 0; i < entries.size(); i++) {
        uint8_t *item = bytes.data() + 4 + i * 24;
        kql_put_u32(item, SMCRC32Compute_str(entries[i].id.c_str()));
        kql_put_u32(item + 16, entries[i].defaultActions);
        kql_put_u32(item + 20, entries[i].permitted);
    }
    return bytes;
}

}  // namespace kqltest

#endif
