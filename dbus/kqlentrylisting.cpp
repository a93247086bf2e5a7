// GetManagedObjects of the entry tree, answered a slice at a time: the call
// is taken over by an object callback at the tree's path (which the bus
// library asks before its own object manager), and a defer source of the
// bus's event loop builds the reply between the loop's other work.
#include "dbus/kqlentrylisting.hpp"

#include <cerrno>
#include <new>
#include <utility>

#include "platform/dlog.h"

namespace kqldbusmodel {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char *kObjectManager = "org.freedesktop.DBus.ObjectManager";

// Answers the call with the failure of its reply.
void answerFailure(sd_bus_message *call, int r, const sd_bus_error *error)
{
    // A filled error keeps its own name and text for the caller; otherwise the reply is derived
    // from the negative errno in r.
    int sent = sd_bus_error_is_set(error) ? sd_bus_reply_method_error(call, error)
                                          : sd_bus_reply_method_errno(call, r, nullptr);
    if (sent < 0)
        KQLLOG(DLOG_ERROR, "KQLEntryListing: GetManagedObjects failed (%d) and its error reply too (%d)", r,
               sent);
}

}  // namespace

// Keeps a reference to the tree, which must outlive this object: even the destructor still reads
// entries through it. The bus must already be attached to an event loop.
KQLEntryListing::KQLEntryListing(sdbusplus::server::com::zarvane::tamrel::kqlmanager::KQLEntryTree &tree)
    : tree_(tree)
{
    sd_event *event = sd_bus_get_event(tree.bus());
    kqlbus::check(event != nullptr ? 0 : -ENXIO, "sd_bus_get_event");
    kqlbus::check(sd_event_add_defer(event, idle_.out(), onTurn, this), "sd_event_add_defer");
    // At idle priority a slice runs only when the loop has nothing more urgent pending.
    kqlbus::check(sd_event_source_set_priority(idle_.get(), SD_EVENT_PRIORITY_IDLE), "sd_event_source_set_priority");
    // A new defer source starts out enabled for one shot; it is switched off until a call is
    // waiting.
    kqlbus::check(sd_event_source_set_enabled(idle_.get(), SD_EVENT_OFF), "sd_event_source_set_enabled");
    // The timer keeps the default priority, so a loop that is never idle still gives the listing a
    // turn after kLatest. The accuracy of 1 microsecond is explicit because 0 would select the
    // library's coarse default.
    kqlbus::check(sd_event_add_time_relative(event, latest_.out(), CLOCK_MONOTONIC, kLatest.count(), 1,
                                             [](sd_event_source *source, uint64_t, void *userdata) {
                                                 return onTurn(source, userdata);
                                             },
                                             this),
                  "sd_event_add_time_relative");
    kqlbus::check(sd_event_source_set_enabled(latest_.get(), SD_EVENT_OFF), "sd_event_source_set_enabled");
    // Registered last, so that both sources exist before the first call can reach schedule().
    kqlbus::check(sd_bus_add_object(tree.bus(), object_.out(), tree.path().c_str(), onMessage, this),
                  "sd_bus_add_object");
}

KQLEntryListing::~KQLEntryListing()
{
    // No new call can arrive and no turn can run once these are released. The calls still queued
    // are then answered in full, the endless deadline keeping build() from pausing.
    object_.reset();
    idle_.reset();
    latest_.reset();
    while (!calls_.empty()) {
        build(*calls_.front(), Clock::time_point::max());
        calls_.pop_front();
    }
}

int KQLEntryListing::onMessage(sd_bus_message *m, void *userdata, sd_bus_error *)
{
    // Returning 0 passes the message on to the bus library's other handlers; the 1 at the end
    // marks it as handled.
    if (!sd_bus_message_is_method_call(m, kObjectManager, "GetManagedObjects"))
        return 0;
    // A call with arguments gets the bus library's own refusal.
    const char *signature = sd_bus_message_get_signature(m, 1);
    if (signature != nullptr && *signature != '\0')
        return 0;
    auto &self = *static_cast<KQLEntryListing *>(userdata);
    try {
        auto call = std::make_unique<Call>();
        // The added reference keeps the message alive after this callback returns, until its reply
        // is sent.
        call->call = kqlbus::Message(sd_bus_message_ref(m));
        self.calls_.push_back(std::move(call));
    } catch (const std::bad_alloc &) {
        return -ENOMEM;
    }
    self.schedule();
    return 1;
}

int KQLEntryListing::onTurn(sd_event_source *, void *userdata)
{
    auto &self = *static_cast<KQLEntryListing *>(userdata);
    const Clock::time_point deadline = Clock::now() + kSlice;
    while (!self.calls_.empty() && self.build(*self.calls_.front(), deadline)) {
        self.calls_.pop_front();
        // Checked between calls because build() collects all entry paths of a new call before it
        // first looks at the clock.
        if (Clock::now() >= deadline)
            break;
    }
    self.schedule();
    return 0;
}

void KQLEntryListing::schedule()
{
    if (!idle_ || calls_.empty()) {
        if (idle_) {
            sd_event_source_set_enabled(idle_.get(), SD_EVENT_OFF);
            sd_event_source_set_enabled(latest_.get(), SD_EVENT_OFF);
        }
        return;
    }
    // Both sources are one-shot, so each turn must arm them again. Whichever fires first runs
    // onTurn(), and re-arming then moves the timer's limit forward.
    int r = sd_event_source_set_enabled(idle_.get(), SD_EVENT_ONESHOT);
    if (r >= 0)
        r = sd_event_source_set_time_relative(latest_.get(), kLatest.count());
    if (r >= 0)
        r = sd_event_source_set_enabled(latest_.get(), SD_EVENT_ONESHOT);
    if (r < 0)
        KQLLOG(DLOG_ERROR, "KQLEntryListing: cannot schedule the next slice: %d", r);
}

// Returns false when the slice is used up and the call must be continued, true when it is
// finished, whether answered or failed. Progress is kept in the Call between slices.
bool KQLEntryListing::build(Call &call, Clock::time_point deadline)
{
    kqlbus::ErrorHolder error;
    int r = 0;
    try {
        if (!call.begun) {
            call.begun = true;
            // The paths are fixed at the first slice. An entry that vanishes later yields 0 below
            // and is skipped; one added later is not listed.
            call.paths = tree_.entryPaths();
            r = sd_bus_message_new_method_return(call.call.get(), call.reply.out());
            if (r >= 0)
                r = sd_bus_message_open_container(call.reply.get(), 'a', "{oa{sa{sv}}}");
        }
        for (; r >= 0 && call.next < call.paths.size(); call.next++) {
            // Leaves next unchanged and the array open: if time runs out at index 400 of 1000, the
            // next slice continues with path 400.
            if (Clock::now() >= deadline)
                return false;
            r = tree_.appendManagedObject(call.reply.get(), call.paths[call.next], error.get());
        }
    } catch (const std::bad_alloc &) {
        r = -ENOMEM;
    }
    if (r >= 0)
        r = sd_bus_message_close_container(call.reply.get());
    // With a null bus the library uses the one the message belongs to.
    if (r >= 0)
        r = sd_bus_send(nullptr, call.reply.get(), nullptr);
    // The partly built reply is never sent; the caller gets a single error reply instead.
    if (r < 0)
        answerFailure(call.call.get(), r, error.get());
    return true;
}

}  // namespace kqldbusmodel
