// Following the stored events: each entry object the service adds is
// printed as it comes, after the backlog.
#pragma once

#include <signal.h>
#include <systemd/sd-bus.h>

#include <cstdint>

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
    kqlbus::Slot added;
    kqlbus::Slot lost;
    sigset_t mask{};
};

// Subscribes to new entries and to the service's leave, before the backlog
// is read, so that nothing stored in between is missed.
int startFollow(sd_bus *bus, FollowState &state);

// Records the backlog that was shown, so that its events are not shown again.
void followAfter(FollowState &state, const Events &backlog);

// Prints each new selected event until interrupted.
int follow(sd_bus *bus, FollowState &state);

}  // namespace kqllog
