// The entry tree: the facade over the entry cache, and the functions through
// which the log engine adds, reads, replaces, walks and removes entries. The
// published range and bulk removals go through the one-way channel to the
// service loop; everything else runs in the caller's thread.
#include "dbus/kqlentrytree.h"

#include <algorithm>
#include <cstdint>
#include <atomic>
#include <cstdio>
#include <memory>

#include <cstring>
#include <exception>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "archive/kqleventxml.hpp"
#include "dbus/kqlentryinterface.hpp"
#include "dbus/kqlserviceloop.hpp"
#include "platform/dlog.h"
#include "platform/kqltrim.h"
#include "platform/onewaychannel.hpp"
#include "records/kqlstatus.h"

namespace kqldbusmodel {

int32_t KQLEntryInterface::AddKQLEntry(const std::string &basePath, KQLEntry_gen &&entry)
{
    char digits[16];
    std::snprintf(digits, sizeof digits, "%010u", entry.seqNumber());
    const std::string path = basePath + digits;
    int32_t status = 0;
    try {
        // The entry goes to the cache as it is: its nine properties are
        // already typed, and its texts are moved, not copied.
        datacache_kqlentry_create(path, std::move(entry));
    } catch (const std::exception &e) {
        KQLLOG(DLOG_ERROR, "AddKQLEntry Failed to create KQLEntryInterface: %s", e.what());
        status = -1;
    }
    KQLLOG(DLOG_PROGRESS, "AddKQLEntry created with path %s", path.c_str());
    return status;
}

int32_t KQLEntryInterface::RemoveKQLEntry(const std::string &path)
{
    datacache_kqlentry_remove(path);
    return 0;
}

int32_t KQLEntryInterface::GetKQLEntry(const std::string &path, KQLEntry_gen &out)
{
    return datacache_kqlentry_get_object(path, out);
}

int32_t KQLEntryInterface::UpdateKQLEntry(const std::string &path, const std::string &property,
                                          const KQLEntryPropertyValue &value)
{
    return datacache_kqlentry_set_property(path, property, value);
}

int32_t KQLEntryInterface::ClearKQLEntries()
{
    datacache_kqlentry_remove(kKQLEntryTreePath);
    datacache_kqlentry_destroy();
    return 0;
}

int32_t KQLEntryInterface::GetAllKQLEntries(const std::vector<std::string> &paths,
                                            std::map<std::string, KQLEntry_gen> &out,
                                            const std::string &prefix)
{
    int status = datacache_kqlentry_get_map(paths, out, prefix);
    if (status != 0)
        KQLLOG(DLOG_RESULT, "GetAllKQLEntries: datacache_kqlentry_get_map returned %d", status);
    return status;
}

}  // namespace kqldbusmodel

namespace {

using kqldbusmodel::KQLEntryInterface;
using EntryMap = std::map<std::string, KQLEntry_gen>;

struct BulkRemoveRequest {
    uint32_t first;
    uint32_t count;
    uint64_t generation;  // the tree generation the removal was posted for
};

// Bumped by every clear. A removal still pending from before a clear would
// otherwise delete the events stored after it, which reuse the numbers.
std::atomic<uint64_t> gTreeGeneration{0};

void removeRun(uint32_t first, uint32_t count)
{
    for (uint32_t i = 0; i < count; i++)
        KQLEntryInterface::RemoveKQLEntry(BuildKQLEntryPath(first + i));
}

// Hands a removal to the service loop; without a loop to take it (during the
// load, or after the loop stopped) the entries are removed here at once, so
// that archived entries never stay in the tree.
void postBulkRemove(BulkRemoveRequest *request);

EntryMap allEntries()
{
    EntryMap entries;
    KQLEntryInterface::GetAllKQLEntries({}, entries, kqldbusmodel::kKQLEntryTreePath);
    return entries;
}

bool inRange(uint32_t seq, uint32_t start, uint32_t end) { return seq >= start && seq <= end; }

int applyBulkRemove(void *, void *data, uint32_t)
{
    auto *request = static_cast<BulkRemoveRequest *>(data);
    if (request == nullptr)
        return 0;
    if (request->generation != gTreeGeneration.load()) {
        KQLLOG(DLOG_PROGRESS,
               "_apply_bulk_remove_kqlentries: the tree was cleared; %u pending removals at seq %u "
               "cancelled",
               request->count, request->first);
        delete request;
        return 0;
    }
    uint32_t chunk = std::min(request->count, KQL_BULK_REMOVE_CHUNK);
    // The loop never waits for the cache's lock: while another thread holds
    // it (an export or an archive copying the cache), the chunk waits for a
    // later turn and the loop goes on serving the bus.
    std::vector<std::string> paths;
    paths.reserve(chunk);
    for (uint32_t i = 0; i < chunk; i++)
        paths.push_back(BuildKQLEntryPath(request->first + i));
    if (datacache_kqlentry_try_remove(paths) == DATACACHE_BUSY) {
        KQLLOG(DLOG_TRACE, "_apply_bulk_remove_kqlentries: cache busy; %u entries at seq %u wait a turn",
               chunk, request->first);
        postBulkRemove(request);
        return 0;
    }
    KQLLOG(DLOG_PROGRESS,
           "_apply_bulk_remove_kqlentries: removing %u entries at seq %u (remaining after chunk: %u)",
           chunk, request->first, request->count - chunk);
    request->first += chunk;
    request->count -= chunk;
    if (request->count == 0) {
        delete request;
        return 0;
    }
    postBulkRemove(request);
    return 0;
}

void postBulkRemove(BulkRemoveRequest *request)
{
    int rc = OneWayChannel_Execute(applyBulkRemove, request, sizeof *request, 0);
    if (rc == 0)
        return;
    KQLLOG(DLOG_PROGRESS, "bulkRemoveKQLEntries: no service loop (rc=%d); removing %u entries at seq %u now",
           rc, request->count, request->first);
    if (request->generation == gTreeGeneration.load())
        removeRun(request->first, request->count);
    delete request;
}

// Posts a new value of StartSeqNum or EndSeqNum to the service loop. The
// value travels in the posted pointer itself: a heap copy would be made on
// the posting thread and freed on the loop thread, and memory freed on a
// thread other than the one that took it has the two contend for the
// allocator's lock.
void publishRange(const char *name, uint32_t value, OneWayCallback apply)
{
    KQLLOG(DLOG_RESULT, "%s Enter %d", name, static_cast<int>(value));
    if (KQLServiceManager() == nullptr)
        return;
    void *packed = reinterpret_cast<void *>(static_cast<uintptr_t>(value));
    int rc = OneWayChannel_Execute(apply, packed, sizeof value, 0);
    if (rc != 0)
        KQLLOG(DLOG_ERROR, "%s: OneWayChannel_Execute failed rc=%d", name, rc);
}

uint32_t rangeValue(void *data)
{
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(data));
}

int applyStart(void *, void *data, uint32_t)
{
    if (auto *manager = KQLServiceManager(); manager != nullptr)
        manager->startSeqNum(rangeValue(data));
    return 0;
}

int applyEnd(void *, void *data, uint32_t)
{
    if (auto *manager = KQLServiceManager(); manager != nullptr)
        manager->endSeqNum(rangeValue(data));
    return 0;
}

}  // namespace

extern "C" uint32_t KQL_add_kql_entry(const KQLogEventHeader *record)
{
    if (record == nullptr) {
        KQLLOG(DLOG_ERROR, "KQL_add_kql_entry: invalid argument (kqlEntry == nullptr)");
        return KQL_STATUS_FAILURE;
    }
    try {
        KQLEntry_gen entry;
        int32_t status = KQLEntryInterface::BuildKQLEntryInterface(record, entry);
        if (status != 0) {
            KQLLOG(DLOG_ERROR, "KQL_add_kql_entry: BuildKQLEntryInterface failed (status=%u)",
                   static_cast<uint32_t>(status));
            return static_cast<uint32_t>(status);
        }
        DisplayKQLEntry(record);
        status = KQLEntryInterface::AddKQLEntry(kqldbusmodel::kKQLEntryTreePath, std::move(entry));
        if (status != 0) {
            KQLLOG(DLOG_ERROR, "KQL_add_kql_entry: AddKQLEntry failed (status=%u)",
                   static_cast<uint32_t>(status));
            return static_cast<uint32_t>(status);
        }
        KQLTrimHeap();
        return KQL_STATUS_SUCCESS;
    } catch (const std::exception &e) {
        KQLLOG(DLOG_ERROR, "KQL_add_kql_entry: exception: %s", e.what());
    } catch (...) {
        KQLLOG(DLOG_ERROR, "KQL_add_kql_entry: unknown exception");
    }
    return KQL_STATUS_FAILURE;
}

extern "C" uint32_t setKQLEntry(uint32_t seqNumber, const KQLogEventHeader *record)
{
    try {
        KQLEntryInterface::RemoveKQLEntry(BuildKQLEntryPath(seqNumber));
        KQLEntry_gen entry;
        int32_t status = KQLEntryInterface::BuildKQLEntryInterface(record, entry);
        if (status != 0) {
            KQLLOG(DLOG_ERROR, "setKQLEntry: BuildKQLEntryInterface failed (status=%d)", status);
            return static_cast<uint32_t>(status);
        }
        KQLEntryInterface::AddKQLEntry(kqldbusmodel::kKQLEntryTreePath, std::move(entry));
        KQLTrimHeap();
        return KQL_STATUS_SUCCESS;
    } catch (const std::exception &e) {
        KQLLOG(DLOG_ERROR, "setKQLEntry: exception: %s", e.what());
    }
    return KQL_STATUS_FAILURE;
}

extern "C" uint32_t getKQLEntry(uint32_t seqNumber, KQLogEventHeader *out, uint32_t outSize)
{
    if (out == nullptr || outSize < KQL_EVENT_BUF_SIZE)
        return KQL_STATUS_FAILURE;
    // The buffer is cleared on every path: by the conversion, which clears
    // all of it first, or here when there is nothing to convert.
    try {
        KQLEntry_gen entry;
        int32_t status = KQLEntryInterface::GetKQLEntry(BuildKQLEntryPath(seqNumber), entry);
        if (status != 0) {
            std::memset(out, 0, outSize);
            return static_cast<uint32_t>(status);
        }
        return BuildEventHeaderFromEntry(entry, out, outSize);
    } catch (const std::exception &e) {
        KQLLOG(DLOG_ERROR, "getKQLEntry: exception: %s", e.what());
    }
    std::memset(out, 0, outSize);
    return KQL_STATUS_FAILURE;
}

extern "C" void removeKQLEntry(uint32_t seqNumber)
{
    KQLLOG(DLOG_TRACE, "removeKQLEntry Enter %d", static_cast<int>(seqNumber));
    try {
        KQLEntryInterface::RemoveKQLEntry(BuildKQLEntryPath(seqNumber));
    } catch (const std::exception &e) {
        KQLLOG(DLOG_ERROR, "removeKQLEntry: exception: %s", e.what());
    }
}

extern "C" int32_t clearKQLEntries(void)
{
    KQLLOG(DLOG_RESULT, "clearKQLEntries Enter");
    gTreeGeneration.fetch_add(1);
    return KQLEntryInterface::ClearKQLEntries();
}

extern "C" void bulkRemoveKQLEntries(uint32_t firstSeqNumber, uint32_t count)
{
    if (count == 0)
        return;
    KQLLOG(DLOG_PROGRESS, "bulkRemoveKQLEntries: posting async removal of %u entries starting at seq %u",
           count, firstSeqNumber);
    auto *request = new (std::nothrow) BulkRemoveRequest{firstSeqNumber, count, gTreeGeneration.load()};
    if (request == nullptr) {
        KQLLOG(DLOG_ERROR, "bulkRemoveKQLEntries: allocation failed; removing %u entries at seq %u now",
               count, firstSeqNumber);
        removeRun(firstSeqNumber, count);
        return;
    }
    postBulkRemove(request);
}

extern "C" void setStartSequenceNumber(uint32_t value)
{
    publishRange("setStartSequenceNumber", value, applyStart);
}

extern "C" void setEndSequenceNumber(uint32_t value)
{
    publishRange("setEndSequenceNumber", value, applyEnd);
}

extern "C" uint32_t getAllKQLEntryTotalSize(uint32_t start, uint32_t end)
{
    uint32_t total = 0;
    try {
        // Summed in place: a copy of the whole cache would hold its lock
        // many times longer.
        datacache_kqlentry_visit(kqldbusmodel::kKQLEntryTreePath,
                                 [&](const std::string &, const KQLEntry_gen &entry) {
                                     if (inRange(entry.seqNumber(), start, end))
                                         total += entry.size();
                                 });
    } catch (const std::exception &e) {
        KQLLOG(DLOG_ERROR, "getAllKQLEntryTotalSize: exception: %s", e.what());
    }
    KQLTrimHeapAfterBulk();
    KQLLOG(DLOG_TRACE, "getAllKQLEntryTotalSize Exit totalSize=%u", total);
    return total;
}

extern "C" uint32_t getEventCountBySize(uint32_t start, uint32_t end, uint32_t target)
{
    uint32_t count = 0;
    uint32_t accumulated = 0;
    try {
        EntryMap entries = allEntries();
        for (auto it = entries.begin(); it != entries.end();) {
            const KQLEntry_gen &entry = it->second;
            bool done = false;
            if (inRange(entry.seqNumber(), start, end)) {
                count++;
                accumulated += entry.size();
                done = accumulated >= target;
            }
            it = entries.erase(it);
            if (done)
                break;
        }
    } catch (const std::exception &e) {
        KQLLOG(DLOG_ERROR, "getEventCountBySize: exception: %s", e.what());
    }
    KQLTrimHeapAfterBulk();
    KQLLOG(DLOG_TRACE, "getEventCountBySize Exit count=%u accumulated=%u", count, accumulated);
    return count;
}

extern "C" uint32_t exportAllKQLEntriesToXML(uint32_t start, uint32_t end,
                                             struct _xmlTextWriter *writer)
{
    int32_t status = 0;
    int exported = 0;
    try {
        EntryMap entries = allEntries();
        KQLLOG(DLOG_RESULT, "exportAllKQLEntriesToXML fetched %ld entries from datacache",
               static_cast<long>(entries.size()));
        for (auto it = entries.begin(); it != entries.end(); it = entries.erase(it)) {
            const KQLEntry_gen &entry = it->second;
            if (!inRange(entry.seqNumber(), start, end))
                continue;
            status = IKQLAddEventNodeToWriterDbus(&entry, writer);
            if (status != 0) {
                KQLLOG(DLOG_PROGRESS, "exportAllKQLEntriesToXML: failed at seq %u rc=%d",
                       entry.seqNumber(), status);
                break;
            }
            exported++;
        }
    } catch (const std::exception &e) {
        KQLLOG(DLOG_ERROR, "exportAllKQLEntriesToXML: exception: %s", e.what());
        status = -1;
    }
    KQLTrimHeapAfterBulk();
    KQLLOG(DLOG_RESULT, "exportAllKQLEntriesToXML Exit exported=%d", exported);
    return static_cast<uint32_t>(status);
}

extern "C" uint32_t rewriteAllKQLEntriesToFile(uint32_t start, uint32_t end, FILE *file)
{
    if (file == nullptr)
        return KQL_STATUS_FAILURE;
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[KQL_EVENT_BUF_SIZE]);
    if (!buffer)
        return KQL_STATUS_NO_MEMORY;
    auto *record = reinterpret_cast<KQLogEventHeader *>(buffer.get());
    int wrote = 0;
    try {
        EntryMap entries = allEntries();
        for (auto it = entries.begin(); it != entries.end(); it = entries.erase(it)) {
            const KQLEntry_gen &entry = it->second;
            if (!inRange(entry.seqNumber(), start, end))
                continue;
            std::memset(buffer.get(), 0, KQL_EVENT_BUF_SIZE);
            uint32_t rc = BuildEventHeaderFromEntry(entry, record, KQL_EVENT_BUF_SIZE);
            // An entry that cannot become a record again fails the whole
            // rewrite, so that the file it would replace, which holds the
            // event, stays.
            if (rc != 0) {
                KQLLOG(DLOG_ERROR, "rewriteAllKQLEntriesToFile: BuildEventHeaderFromEntry failed seq=%u rc=%d",
                       entry.seqNumber(), static_cast<int>(rc));
                return KQL_STATUS_FAILURE;
            }
            uint32_t size = KQLRecSize(record);
            if (size < KQL_HDR_LEN || size > KQL_EVENT_BUF_SIZE) {
                KQLLOG(DLOG_ERROR, "rewriteAllKQLEntriesToFile: invalid hdr->size=%u seq=%u", size,
                       entry.seqNumber());
                return KQL_STATUS_FAILURE;
            }
            if (std::fwrite(record, 1, size, file) != size) {
                KQLLOG(DLOG_PROGRESS, "rewriteAllKQLEntriesToFile: fwrite failed seq=%u",
                       entry.seqNumber());
                return KQL_STATUS_FAILURE;
            }
            wrote++;
        }
    } catch (const std::exception &e) {
        KQLLOG(DLOG_ERROR, "rewriteAllKQLEntriesToFile: exception: %s", e.what());
        return KQL_STATUS_FAILURE;
    }
    KQLTrimHeapAfterBulk();
    KQLLOG(DLOG_TRACE, "rewriteAllKQLEntriesToFile Exit wrote=%d entries", wrote);
    return KQL_STATUS_SUCCESS;
}

extern "C" void getAllKQLEntries(void)
{
    EntryMap entries;
    try {
        KQLEntryInterface::GetAllKQLEntries({}, entries, "");
    } catch (const std::exception &e) {
        KQLLOG(DLOG_ERROR, "getAllKQLEntries: exception: %s", e.what());
    }
    KQLLOG(DLOG_RESULT, "getAllKQLEntries length %ld", static_cast<long>(entries.size()));
}
