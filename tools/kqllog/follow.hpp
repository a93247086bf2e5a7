// Following the stored events: each entry object the service adds is
// printed as it comes, after the backlog; a line tells when the log is
// cleared.
#pragma once

#include <signal.h>
#include <systemd/sd-bus.h>

#include <cstdint>
#include <optional>

#include "dbus/sdbus/bus.hpp"
#include "tools/kqllog/properties.hpp"
#include "tools/kqllog/settings.hpp"

namespace kqllog {

// The service numbers the messages it sends: an announcement numbered below
// the backlog's reply was sent before it, so its event is in the backlog
// already. This holds also when the log was cleared and sequence numbers
// begin again.
struct FollowState {
    explicit FollowState(const Settings *s) : settings(s) {}

    const Settings *settings;
    uint64_t backlogCookie = 0;
    uint32_t lastSeq = 0;  // of the backlog, where the serial numbers are unknown
    uint32_t highest = 0;  // the highest number of the log as followed: a lower one means a clear
    std::optional<Cursor> last;  // of the last event shown
    bool cursorDirty = false;    // the cursor file is behind `last`
    kqlbus::Slot added;
    kqlbus::Slot changed;
    kqlbus::Slot lost;
    sigset_t mask{};
};

// Subscribes to new entries, to the range of the log and to the service's
// leave, before the backlog is read, so that nothing stored in between is
// missed.
int startFollow(sd_bus *bus, FollowState &state);

// Records the backlog that was shown, so that its events are not shown again.
void followAfter(FollowState &state, const Events &backlog);

// Prints each new selected event until interrupted, or until --until has
// passed.
int follow(sd_bus *bus, FollowState &state);

}  // namespace kqllog
