// kqllog redfish: one page of the log's entry collection as a Redfish
// front end serves it (--top, --skip), or the LogService (--log-service).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <vector>

#include "archive/kqlredfish.h"
#include "tools/kqllog/bus.hpp"
#include "tools/kqllog/commands.hpp"
#include "tools/kqllog/properties.hpp"
#include "tools/kqllog/redfish.hpp"
#include "tools/kqllog/status.hpp"

namespace kqllog {
namespace {

// Renders the LogService from the current time and the service path alone, without any events.
int printLogService(const Settings &settings)
{
    char *json = nullptr;
    const uint32_t status =
        KQLRedfishRenderLogService(static_cast<int64_t>(std::time(nullptr)), settings.servicePath.c_str(), &json);
    return writeDocument(settings, "redfish", status, json);
}

// The records of the events from `skip` on, at most `top` of them.
int pageRecords(const Settings &settings, const Events &events, std::vector<std::vector<uint8_t>> &records)
{
    // Counts events, not sequence numbers. With six events, skip 2 and top 3, indexes 0 and 1 are
    // passed over, 2 to 4 are taken, and the loop stops at 5. A top of 0 gives an empty page.
    uint64_t index = 0;
    for (const auto &[seq, props] : events) {
        if (index++ < settings.skip)
            continue;
        if (records.size() >= settings.top)
            break;
        uint32_t status = 0;
        records.push_back(recordOf(props, status));
        // An empty record means the conversion failed. One such event fails the whole page, so the
        // page is never silently short of an entry.
        if (records.back().empty())
            return refused("redfish: event " + std::to_string(seq), status, "its entry does not make a record");
    }
    return kExitOk;
}

}  // namespace

int cmdRedfish(Settings &settings)
{
    if (int exit = expectNoOperands(settings); exit != kExitOk)
        return exit;
    // Handled before the connection is made, so this form works without the bus.
    if (settings.logService)
        return printLogService(settings);
    kqlbus::Bus bus;
    if (!connectBus("redfish", bus))
        return kExitRefused;
    Events events;
    if (int exit = fetchEvents("redfish", bus.get(), events); exit != kExitOk)
        return exit;
    std::vector<std::vector<uint8_t>> records;
    if (int exit = pageRecords(settings, events, records); exit != kExitOk)
        return exit;
    // The renderer takes an array of pointers. They point into the buffers of records, which must
    // therefore stay unchanged until the page has been rendered.
    std::vector<const KQLogEventHeader *> page;
    for (const auto &record : records)
        page.push_back(reinterpret_cast<const KQLogEventHeader *>(record.data()));
    char *json = nullptr;
    // The third argument is the number of all events, not of those on the page. Skip and top are
    // capped because a plain cast would wrap: 4294967296 would turn into 0.
    const uint32_t status = KQLRedfishRenderEntryPage(
        page.data(), static_cast<uint32_t>(page.size()), static_cast<uint32_t>(events.size()),
        static_cast<uint32_t>(std::min<uint64_t>(settings.skip, UINT32_MAX)),
        static_cast<uint32_t>(std::min<uint64_t>(settings.top, UINT32_MAX)), settings.servicePath.c_str(), &json);
    return writeDocument(settings, "redfish", status, json);
}

}  // namespace kqllog
