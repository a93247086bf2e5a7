// The message-ID filter cache: items of the cache file, sorted by the CRC-32
// of their message ID, searched by binary search; and the cached PEF global
// control byte.
#include "engine/kqlalert.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>

#include "platform/cfgstore.h"
#include "platform/dlog.h"
#include "platform/kqlhold.hpp"
#include "platform/kqlpaths.h"
#include "platform/sm.h"
#include "records/kqlogrecord.h"
#include "records/kqlstatus.h"

extern "C" {
MsgIDEventFilterItem *pgMsgIDEventFiltersCache = nullptr;
uint32_t msgIDEventFiltersCount = 0;
}

static_assert(sizeof(MsgIDEventFilterItem) == 24);

namespace {

std::atomic<uint8_t> gPefGlobalControl{KQL_PEF_GLOBAL_CONTROL_DEFAULT};

void dropCache()
{
    SMFreeMem(pgMsgIDEventFiltersCache);
    pgMsgIDEventFiltersCache = nullptr;
    msgIDEventFiltersCount = 0;
}

uint32_t itemKey(const MsgIDEventFilterItem &item) { return kql_get_u32(&item.key); }

// The binary search needs the keys in rising order.
bool keysInOrder(const MsgIDEventFilterItem *items, uint32_t count)
{
    for (uint32_t i = 1; i < count; i++)
        if (itemKey(items[i]) < itemKey(items[i - 1]))
            return false;
    return true;
}

// Reads the whole cache file: its count, then that many items. False when
// the file is cut short, promises more items than it holds, or its keys are
// out of order.
bool readCacheFile(std::FILE *file, kql::Mem<MsgIDEventFilterItem> &items, uint32_t &count)
{
    uint8_t countBytes[4];
    struct stat st {};
    if (std::fread(countBytes, 1, sizeof countBytes, file) != sizeof countBytes ||
        ::fstat(fileno(file), &st) != 0)
        return false;
    count = kql_get_u32(countBytes);
    uint64_t bytes = static_cast<uint64_t>(count) * sizeof(MsgIDEventFilterItem);
    if (static_cast<uint64_t>(st.st_size) < 4 + bytes || bytes > UINT32_MAX)
        return false;
    if (count == 0)
        return true;
    items = kql::allocMem<MsgIDEventFilterItem>(static_cast<uint32_t>(bytes));
    return items && std::fread(items.get(), 1, static_cast<size_t>(bytes), file) == bytes &&
           keysInOrder(items.get(), count);
}

}  // namespace

// A damaged file is logged and treated as a missing one: the service runs
// with an empty cache rather than refusing every event.
extern "C" uint32_t BuildMsgIDEventFiltersCache(void)
{
    char path[KQL_PATH_MAX];
    dropCache();
    if (KQLResolvePath(KQL_MSGID_FILTER_FILE, path, sizeof path) != 0)
        return KQL_STATUS_SUCCESS;
    kql::File file(std::fopen(path, "rb"));
    if (!file) {
        KQLLOG(DLOG_PROGRESS, "BuildMsgIDEventFiltersCache: no filter cache file %s", path);
        return KQL_STATUS_SUCCESS;
    }
    kql::Mem<MsgIDEventFilterItem> items;
    uint32_t count = 0;
    if (!readCacheFile(file.get(), items, count)) {
        KQLLOG(DLOG_ERROR, "BuildMsgIDEventFiltersCache: %s is damaged; loading without it", path);
        return KQL_STATUS_SUCCESS;
    }
    pgMsgIDEventFiltersCache = items.release();
    msgIDEventFiltersCount = count;
    KQLLOG(DLOG_PROGRESS, "BuildMsgIDEventFiltersCache: %u items", count);
    return KQL_STATUS_SUCCESS;
}

extern "C" uint32_t GetMsgIDEventFilter(const char *messageID, MsgIDEventFilterItem *outItem)
{
    if (messageID == nullptr || outItem == nullptr)
        return KQL_STATUS_FAILURE;
    auto begin = std::chrono::steady_clock::now();
    uint32_t key = SMCRC32Compute_str(messageID);
    uint32_t low = 0;
    uint32_t high = msgIDEventFiltersCount;
    uint32_t status = KQL_STATUS_FAILURE;
    while (pgMsgIDEventFiltersCache != nullptr && low < high) {
        uint32_t middle = low + (high - low) / 2;
        uint32_t probe = itemKey(pgMsgIDEventFiltersCache[middle]);
        if (probe == key) {
            *outItem = pgMsgIDEventFiltersCache[middle];
            status = KQL_STATUS_SUCCESS;
            break;
        }
        if (probe < key)
            low = middle + 1;
        else
            high = middle;
    }
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::steady_clock::now() - begin)
                      .count();
    KQLLOG(DLOG_TRACE, "GetMsgIDEventFilter: Search time = %lu.%4lu secs\n",
           static_cast<unsigned long>(micros / 1000000), static_cast<unsigned long>(micros % 1000000));
    return status;
}

extern "C" void CachePefGlobalControl(void)
{
    uint8_t value = 0;
    uint32_t length = 1;
    uint32_t status = CfgGetAttributeBin(KQL_PEF_GLOBAL_CONTROL_KEY, &value, &length);
    if ((status & 0xFFFF) != 0 || length < 1) {
        KQLLOG(DLOG_PROGRESS, "CachePefGlobalControl: cannot read %s, status %u",
               KQL_PEF_GLOBAL_CONTROL_KEY, status);
        value = KQL_PEF_GLOBAL_CONTROL_DEFAULT;
    }
    gPefGlobalControl.store(value, std::memory_order_relaxed);
}

extern "C" uint8_t GetPefGlobalControl(void)
{
    return gPefGlobalControl.load(std::memory_order_relaxed);
}
