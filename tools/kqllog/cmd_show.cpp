// kqllog show SEQ: every property of one event, explained.
#include <cstdio>

#include "dbus/kqlserviceloop.h"
#include "tools/kqllog/bus.hpp"
#include "tools/kqllog/catalog.hpp"
#include "tools/kqllog/commands.hpp"
#include "tools/kqllog/output.hpp"
#include "tools/kqllog/pager.hpp"
#include "tools/kqllog/properties.hpp"
#include "tools/kqllog/source.hpp"
#include "tools/kqllog/values.hpp"
#include "tools/termtext.hpp"

namespace kqllog {
namespace {

int noSuchEvent(uint32_t seq)
{
    std::fprintf(stderr, "kqllog: show: the log holds no event %u\n", seq);
    return kExitRefused;
}

// What fetchEntry returns for an event the log does not hold, when that
// is not reported yet.
constexpr int kExitNotHeld = -1;

// The properties of the entry object of event seq; an event the log does
// not hold is reported when `report`, else kExitNotHeld.
int fetchEntry(sd_bus *bus, uint32_t seq, Properties &props, bool report)
{
    kqlbus::ErrorHolder error;
    kqlbus::Message reply;
    int r = sd_bus_call_method(bus, KQL_SERVICE_NAME, entryPath(seq).c_str(), kProperties, "GetAll",
                               error.get(), reply.out(), "s", KQL_ENTRY_INTERFACE);
    if (r < 0) {
        if (sd_bus_error_has_name(error.get(), SD_BUS_ERROR_UNKNOWN_OBJECT) ||
            sd_bus_error_has_name(error.get(), SD_BUS_ERROR_UNKNOWN_INTERFACE) ||
            sd_bus_error_has_name(error.get(), SD_BUS_ERROR_UNKNOWN_METHOD))
            return report ? noSuchEvent(seq) : kExitNotHeld;
        return busFailure("show", r, error.get());
    }
    if ((r = readProperties(reply.get(), props)) < 0)
        return badReply("show", r);
    if (props.empty())
        return report ? noSuchEvent(seq) : kExitNotHeld;
    return kExitOk;
}

// The event from the store or the archives (--root, --archives).
int findRead(const Settings &settings, uint32_t seq, Properties &props)
{
    Events events;
    if (int exit = offline(settings) ? readStoreEvents("show", events) : kExitOk; exit != kExitOk)
        return exit;
    if (int exit = settings.archives && events.count(seq) == 0 ? addArchivedEvents("show", events) : kExitOk;
        exit != kExitOk)
        return exit;
    auto it = events.find(seq);
    if (it == events.end())
        return noSuchEvent(seq);
    props = it->second;
    return kExitOk;
}

// Event seq: asked of the service, or read offline; with --archives an
// archived one when the log does not hold it.
int findEvent(const Settings &settings, uint32_t seq, Properties &props)
{
    if (offline(settings))
        return findRead(settings, seq, props);
    kqlbus::Bus bus;
    if (!connectBus("show", bus))
        return kExitRefused;
    int exit = fetchEntry(bus.get(), seq, props, !settings.archives);
    if (exit == kExitNotHeld)
        exit = findRead(settings, seq, props);
    return exit;
}

}  // namespace

int cmdShow(Settings &settings)
{
    if (settings.operands.size() != 1)
        return usage(settings, "one SEQ expected");
    uint32_t seq = 0;
    std::string problem;
    if (!numberValue(settings.operands[0], "SEQ", seq, problem))
        return usage(settings, problem);
    if (!settings.modeGiven)
        settings.mode = Mode::Verbose;
    settings.catalog = true;
    Properties props;
    if (int exit = findEvent(settings, seq, props); exit != kExitOk)
        return exit;
    gPager.open(settings);
    printEvent(settings, props);
    const std::string id = textOf(props, "MessageID");
    if (!explain(id) && !isJson(settings.mode))
        std::printf("-- %s holds no explanation of %s\n", kqltools::escaped(registryName()).c_str(),
                    kqltools::escaped(id).c_str());
    return kExitOk;
}

}  // namespace kqllog
