// GetManagedObjects of the entry tree, answered a slice at a time.
//
// A full log lists thousands of entries; built in one go, the reply would
// keep the service loop from everything else for as long as it takes. The
// listing takes the call over, builds the reply a slice of about a
// millisecond per loop turn, in the order and with the contents that the bus
// library's own object manager gives, and sends it when the last entry is in.
// The entries listed are those the tree held when the reply was begun; one
// that goes away meanwhile is left out, as it would be had the call come
// later. Calls are answered one after the other, in the order they came.
// Slices give way to the bus: one runs when nothing else waits, or once
// kLatest has passed since the last.
#ifndef KQL_DBUS_KQLENTRYLISTING_HPP
#define KQL_DBUS_KQLENTRYLISTING_HPP

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "dbus/com/zarvane/tamrel/kqlmanager/KQLEntry/server.hpp"
#include "dbus/sdbus/bus.hpp"

namespace kqldbusmodel {

class KQLEntryListing {
public:
    // Service-loop thread: answers GetManagedObjects of tree's path on the
    // bus from now on, slices run on the bus's event loop. Throws
    // kqlbus::Error.
    explicit KQLEntryListing(sdbusplus::server::com::zarvane::tamrel::kqlmanager::KQLEntryTree &tree);
    // Finishes and sends the replies still being built.
    ~KQLEntryListing();
    KQLEntryListing(const KQLEntryListing &) = delete;
    KQLEntryListing &operator=(const KQLEntryListing &) = delete;

    // How long one slice builds before the loop gets its turn.
    static constexpr std::chrono::microseconds kSlice{1000};
    // Slices run when the loop has nothing else to do, and at the latest
    // this long after the last one, so that a busy loop still finishes the
    // listing.
    static constexpr std::chrono::microseconds kLatest{4000};

private:
    struct Call {
        kqlbus::Message call;
        kqlbus::Message reply;
        std::vector<std::string> paths;
        size_t next = 0;
        bool begun = false;
    };

    static int onMessage(sd_bus_message *m, void *userdata, sd_bus_error *error);
    static int onTurn(sd_event_source *source, void *userdata);
    // Builds the first call's reply until the deadline; true when it was
    // sent (or answered with an error).
    bool build(Call &call, std::chrono::steady_clock::time_point deadline);
    void schedule();

    sdbusplus::server::com::zarvane::tamrel::kqlmanager::KQLEntryTree &tree_;
    std::deque<std::unique_ptr<Call>> calls_;
    kqlbus::Slot object_;
    kqlbus::EventSource idle_;    // a defer source below the bus's priority
    kqlbus::EventSource latest_;  // a timer at the bus's priority
};

}  // namespace kqldbusmodel

#endif
