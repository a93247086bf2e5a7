// kqllog show SEQ: every property of one event, explained.
#include <cstdio>

#include "dbus/kqlserviceloop.h"
#include "tools/kqllog/bus.hpp"
#include "tools/kqllog/catalog.hpp"
#include "tools/kqllog/commands.hpp"
#include "tools/kqllog/output.hpp"
#include "tools/kqllog/pager.hpp"
#include "tools/kqllog/properties.hpp"
#include "tools/kqllog/values.hpp"
#include "tools/termtext.hpp"

namespace kqllog {
namespace {

int noSuchEvent(uint32_t seq)
{
    std::fprintf(stderr, "kqllog: show: the log holds no event %u\n", seq);
    return kExitRefused;
}

// The properties of the entry object of event seq.
int fetchEntry(sd_bus *bus, uint32_t seq, Properties &props)
{
    kqlbus::ErrorHolder error;
    kqlbus::Message reply;
    int r = sd_bus_call_method(bus, KQL_SERVICE_NAME, entryPath(seq).c_str(), kProperties, "GetAll",
                               error.get(), reply.out(), "s", KQL_ENTRY_INTERFACE);
    if (r < 0) {
        if (sd_bus_error_has_name(error.get(), SD_BUS_ERROR_UNKNOWN_OBJECT) ||
            sd_bus_error_has_name(error.get(), SD_BUS_ERROR_UNKNOWN_INTERFACE) ||
            sd_bus_error_has_name(error.get(), SD_BUS_ERROR_UNKNOWN_METHOD))
            return noSuchEvent(seq);
        return busFailure("show", r, error.get());
    }
    if ((r = readProperties(reply.get(), props)) < 0)
        return badReply("show", r);
    return props.empty() ? noSuchEvent(seq) : kExitOk;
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
    kqlbus::Bus bus;
    if (!connectBus("show", bus))
        return kExitRefused;
    Properties props;
    if (int exit = fetchEntry(bus.get(), seq, props); exit != kExitOk)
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
