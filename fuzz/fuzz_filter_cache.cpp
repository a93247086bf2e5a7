// Fuzzes the message-ID filter cache: the input makes the cache file, loaded
// as the worker loads it, then searched. The first input byte picks the
// form: the rest as the file; or the rest as items under a count that fits
// them, in their order or sorted by key, so that loads succeed too.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/fuzz_root.hpp"
#include "engine/kqlalert.h"
#include "platform/dlog.h"
#include "platform/kqlpaths.h"
#include "records/kqlogrecord.h"

namespace {

std::string cachePath()
{
    static std::string path;
    if (!path.empty())
        return path;
    kqlfuzz::dataRoot();
    char resolved[KQL_PATH_MAX];
    if (KQLResolvePath(KQL_MSGID_FILTER_FILE, resolved, sizeof resolved) == 0) {
        path = resolved;
        std::error_code ignored;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
    }
    return path;
}

std::string cacheFileOf(const uint8_t *data, size_t size)
{
    if (size == 0)
        return {};
    const int form = data[0] % 3;
    std::string rest(reinterpret_cast<const char *>(data) + 1, size - 1);
    if (form == 0)
        return rest;
    const size_t count = rest.size() / sizeof(MsgIDEventFilterItem);
    std::vector<std::string> items;
    for (size_t i = 0; i < count; i++)
        items.push_back(rest.substr(i * sizeof(MsgIDEventFilterItem), sizeof(MsgIDEventFilterItem)));
    if (form == 2)
        std::sort(items.begin(), items.end(), [](const std::string &a, const std::string &b) {
            return kql_get_u32(a.data()) < kql_get_u32(b.data());
        });
    std::string file(4, '\0');
    kql_put_u32(&file[0], static_cast<uint32_t>(count));
    for (const std::string &item : items)
        file += item;
    return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string path = cachePath();
    const std::string bytes = cacheFileOf(data, size);
    if (FILE *file = std::fopen(path.c_str(), "wb")) {
        if (!bytes.empty())
            std::fwrite(bytes.data(), 1, bytes.size(), file);
        std::fclose(file);
    }
    if (BuildMsgIDEventFiltersCache() != 0)
        std::abort();  // a damaged cache is treated as a missing one
    // A loaded cache must be searchable: keys in rising order.
    for (uint32_t i = 1; i < msgIDEventFiltersCount; i++)
        if (kql_get_u32(&pgMsgIDEventFiltersCache[i].key) < kql_get_u32(&pgMsgIDEventFiltersCache[i - 1].key))
            std::abort();
    MsgIDEventFilterItem item{};
    for (const char *id : {"USR0030", "LOG007", "RAC1287", "", "TST001"})
        GetMsgIDEventFilter(id, &item);
    std::string id(reinterpret_cast<const char *>(data), size < 16 ? size : 16);
    GetMsgIDEventFilter(id.c_str(), &item);
    // A sorted file with a count that fits it loads whole.
    if (size > 0 && data[0] % 3 == 2 && msgIDEventFiltersCount != (size - 1) / sizeof(MsgIDEventFilterItem))
        std::abort();
    return 0;
}
