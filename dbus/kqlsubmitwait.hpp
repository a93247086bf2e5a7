// Submissions that wait for room in the event queue. A command that the full
// queue refuses is held with its call; it is queued, in arrival order, when
// the queue signals room again, and its reply then carries the queue's
// status. A command that finds no room within about a second is answered
// with the queue's status of a last try (11268 when it is still full).
// Service-loop thread only.
#ifndef KQL_DBUS_KQLSUBMITWAIT_HPP
#define KQL_DBUS_KQLSUBMITWAIT_HPP

#include <chrono>
#include <cstdint>
#include <deque>
#include <vector>

#include "dbus/com/zarvane/tamrel/kqlmanager/KQL/server.hpp"
#include "dbus/sdbus/bus.hpp"

namespace kqldbusmodel {

using DeferredReply = sdbusplus::server::com::zarvane::tamrel::kqlmanager::DeferredReply;

class KQLSubmitWait {
public:
    // How long a command waits for room before its last try.
    static constexpr std::chrono::milliseconds kWait{1000};
    // Commands held at most; beyond them a refused command is answered at once.
    static constexpr size_t kMaxHeld = 1024;

    // event: the loop that runs the bounded wait's timer.
    explicit KQLSubmitWait(sd_event *event);
    // Answers every held call with the status of a last try.
    ~KQLSubmitWait();
    KQLSubmitWait(const KQLSubmitWait &) = delete;
    KQLSubmitWait &operator=(const KQLSubmitWait &) = delete;

    // Queues the command and answers, or holds it behind the commands
    // already held (and while paused).
    void submit(DeferredReply reply, std::vector<uint8_t> command);
    // Queues the held commands that now fit, oldest first.
    void retry();
    // The service stops: every held call is answered 11268 (it was never
    // queued), and from now on nothing is held.
    void stop();
    // While paused (a clear runs) nothing is queued and no wait ends. Pauses
    // are counted: the resume of the last one queues what was held.
    void pause();
    void resume();

    size_t held() const { return held_.size(); }

private:
    using Clock = std::chrono::steady_clock;
    struct Held {
        DeferredReply reply;
        std::vector<uint8_t> command;
        Clock::time_point deadline;
    };

    void hold(DeferredReply reply, std::vector<uint8_t> command);
    void expire();
    void arm();
    static int onTimer(sd_event_source *source, uint64_t usec, void *userdata);

    sd_event *event_;
    kqlbus::EventSource timer_;
    std::deque<Held> held_;
    unsigned paused_ = 0;
    bool stopped_ = false;
};

// The queue command of a submission: its type, then the payload.
std::vector<uint8_t> KQLQueueCommand(uint32_t commandType, const void *payload,
                                     uint32_t payloadLength);

}  // namespace kqldbusmodel

#endif
