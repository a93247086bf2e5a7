// kqllog list: the held events, and with -f each new one after them.
#include "tools/kqllog/bus.hpp"
#include "tools/kqllog/commands.hpp"
#include "tools/kqllog/follow.hpp"
#include "tools/kqllog/output.hpp"
#include "tools/kqllog/pager.hpp"
#include "tools/kqllog/properties.hpp"
#include "tools/kqllog/selection.hpp"

namespace kqllog {

int cmdList(Settings &settings)
{
    if (int exit = expectNoOperands(settings); exit != kExitOk)
        return exit;
    kqlbus::Bus bus;
    if (!connectBus("list", bus))
        return kExitRefused;
    FollowState state(&settings);
    if (settings.follow) {
        if (!settings.select.lines)
            settings.select.lines = kDefaultLines;
        if (int exit = startFollow(bus.get(), state); exit != kExitOk)
            return exit;
    }
    Events events;
    if (int exit = fetchEvents("list", bus.get(), events, &state.backlogCookie); exit != kExitOk)
        return exit;
    followAfter(state, events);
    gPager.open(settings);
    for (const Properties *props : selectEvents(settings.select, events))
        printEvent(settings, *props);
    if (!settings.follow)
        return kExitOk;
    settings.select.reverse = false;
    return follow(bus.get(), state);
}

}  // namespace kqllog
