/*
 * Prints events as the service announces them, going on from a backlog shown earlier. startFollow
 * installs the matches, followAfter notes where the backlog ended, and follow runs the loop in
 * which onEntryAdded and onRangeChanged are called. They share one FollowState, whose address the
 * matches keep, so it must stay in place as long as they exist.
 */
#include "tools/kqllog/follow.hpp"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "dbus/kqlserviceloop.h"
#include "tools/kqllog/bus.hpp"
#include "tools/kqllog/cursor.hpp"
#include "tools/kqllog/loop.hpp"
#include "tools/kqllog/output.hpp"
#include "tools/kqllog/selection.hpp"

namespace kqllog {
namespace {

// Whether a message was sent before the backlog's reply (its content is in
// the backlog then).
bool beforeBacklog(const FollowState &state, sd_bus_message *m)
{
    // A backlogCookie of 0 means that the reply's number is unknown, and no message counts as
    // earlier then; the same holds for a message whose cookie cannot be read.
    uint64_t cookie = 0;
    return state.backlogCookie != 0 && sd_bus_message_get_cookie(m, &cookie) >= 0 &&
           cookie < state.backlogCookie;
}

void markCleared(FollowState &state)
{
    printNote(*state.settings, "-- The log was cleared --");
    std::fflush(stdout);
    // Starting again from 0 keeps one clear from being told twice: with highest at 120, an end of
    // 0 prints the note, and the new entry 1 then lies above 0.
    state.highest = 0;
}

// A new entry: shown when selected; a number at or below the highest one
// seen means that the log was cleared in between.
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
    // With a known cookie the order of sending decides, so an entry 1 stored after a clear passes
    // even if the backlog ended at 50. Without it, numbers up to lastSeq are taken as shown.
    if (state->backlogCookie != 0 ? beforeBacklog(*state, m) : seq <= state->lastSeq)
        return 0;
    if (seq <= state->highest)
        markCleared(*state);
    // Raised before the selection is tested, because unselected events also tell how far the log
    // has come.
    state->highest = seq;
    // A copy loses its line count, so that --lines has no say over new events while the settings
    // keep it.
    Selection s = state->settings->select;
    s.lines.reset();
    if (!selected(s, props))
        return 0;
    printEvent(*state->settings, props);
    std::fflush(stdout);
    // The cursor moves with shown events; saveCursor writes it later, when the bus traffic is
    // handled.
    state->last = cursorOf(props);
    state->cursorDirty = true;
    return 0;
}

// The log's range changed: an end below the highest number seen is a clear.
int onRangeChanged(sd_bus_message *m, void *userdata, sd_bus_error *)
{
    auto *state = static_cast<FollowState *>(userdata);
    const char *interface = nullptr;
    if (beforeBacklog(*state, m) || sd_bus_message_read_basic(m, 's', &interface) < 0 ||
        sd_bus_message_enter_container(m, 'a', "{sv}") < 0)
        return 0;
    // Properties other than EndSeqNum must be skipped, since sd-bus does not leave a container
    // that still has unread content.
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
        const char *name = nullptr;
        uint32_t end = 0;
        if (sd_bus_message_read_basic(m, 's', &name) < 0)
            return 0;
        if (std::strcmp(name, "EndSeqNum") == 0 && sd_bus_message_read(m, "v", "u", &end) >= 0) {
            if (end < state->highest)
                markCleared(*state);
        } else if (sd_bus_message_skip(m, "v") < 0) {
            return 0;
        }
        if (sd_bus_message_exit_container(m) < 0)
            return 0;
    }
    return 0;
}

// The deadline of --until, in monotonic microseconds; 0 for none.
uint64_t untilDeadline(const Settings &settings)
{
    if (!settings.select.until)
        return 0;
    // The added second keeps the whole second of --until inside: 1000 at time 990 leaves 11
    // seconds. A time already past leaves 0, so the deadline is now.
    const int64_t left = *settings.select.until + 1 - static_cast<int64_t>(std::time(nullptr));
    return monotonicUsec() + static_cast<uint64_t>(left > 0 ? left : 0) * 1000000;
}

}  // namespace

int startFollow(sd_bus *bus, FollowState &state)
{
    // The returned mask is kept for follow, which needs it to let the stop signals in while it
    // waits.
    state.mask = blockStopSignals();
    int r = sd_bus_match_signal(bus, state.added.out(), nullptr, KQL_ENTRY_TREE, kObjectManager,
                                "InterfacesAdded", onEntryAdded, &state);
    if (r >= 0)
        r = sd_bus_match_signal(bus, state.changed.out(), nullptr, KQL_MANAGER_PATH, kProperties,
                                "PropertiesChanged", onRangeChanged, &state);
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
    // The last key of the backlog is its highest number. An empty backlog leaves both fields at 0.
    if (!backlog.empty())
        state.lastSeq = state.highest = backlog.rbegin()->first;
}

int follow(sd_bus *bus, FollowState &state)
{
    std::fflush(stdout);
    const Settings &settings = *state.settings;
    // Running when the traffic is handled, it writes the file once for a burst of events rather
    // than once per event.
    auto saveCursor = [&state, &settings] {
        if (state.cursorDirty && settings.cursorFile && state.last)
            writeCursorFile(*settings.cursorFile, *state.last);
        state.cursorDirty = false;
    };
    return runLoop("list", bus, state.mask, [] { return false; }, untilDeadline(settings), saveCursor);
}

}  // namespace kqllog
