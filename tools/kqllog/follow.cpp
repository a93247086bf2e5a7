#include "tools/kqllog/follow.hpp"

#include <cstdio>
#include <cstring>

#include "dbus/kqlserviceloop.h"
#include "tools/kqllog/bus.hpp"
#include "tools/kqllog/loop.hpp"
#include "tools/kqllog/output.hpp"
#include "tools/kqllog/selection.hpp"

namespace kqllog {
namespace {

int onEntryAdded(sd_bus_message *m, void *userdata, sd_bus_error *)
{
    auto *state = static_cast<FollowState *>(userdata);
    const char *path = nullptr;
    if (sd_bus_message_read_basic(m, 'o', &path) < 0)
        return 0;
    Properties props;
    bool found = false;
    if (readEntryInterfaces(m, props, found) < 0 || !found)
        return 0;
    uint32_t seq = static_cast<uint32_t>(numberOf(props, "SeqNumber"));
    uint64_t cookie = 0;
    if (state->backlogCookie != 0 && sd_bus_message_get_cookie(m, &cookie) >= 0) {
        if (cookie < state->backlogCookie)
            return 0;
    } else if (seq <= state->lastSeq) {
        return 0;
    }
    Selection s = state->settings->select;
    s.lines.reset();
    if (!selected(s, props))
        return 0;
    printEvent(*state->settings, props);
    std::fflush(stdout);
    return 0;
}

}  // namespace

int startFollow(sd_bus *bus, FollowState &state)
{
    state.mask = blockStopSignals();
    int r = sd_bus_match_signal(bus, state.added.out(), nullptr, KQL_ENTRY_TREE, kObjectManager,
                                "InterfacesAdded", onEntryAdded, &state);
    if (r >= 0)
        r = watchNameLost(bus, state.lost.out());
    if (r < 0) {
        std::fprintf(stderr, "kqllog: list: cannot follow the entry tree: %s%s\n", std::strerror(-r),
                     where().c_str());
        return kExitRefused;
    }
    return kExitOk;
}

void followAfter(FollowState &state, const Events &backlog)
{
    if (!backlog.empty())
        state.lastSeq = backlog.rbegin()->first;
}

int follow(sd_bus *bus, FollowState &state)
{
    std::fflush(stdout);
    return runLoop("list", bus, state.mask, [] { return false; });
}

}  // namespace kqllog
