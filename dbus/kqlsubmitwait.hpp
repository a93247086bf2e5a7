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
#include <map>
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
    // The same for a durable submission: once queued, it is answered (status,
    // EventSeqNumber) when the engine says its pass is on storage
    // (durableDone); a refusal is answered (status, 0) as above.
    void submitDurable(DeferredReply reply, std::vector<uint8_t> command);
    void durableDone(uintptr_t id, uint32_t status, uint32_t eventSeqNumber);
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
    struct Submission {
        DeferredReply reply;
        std::vector<uint8_t> command;
        bool durable = false;
    };
    struct Held {
        Submission submission;
        Clock::time_point deadline;
    };

    void submit(Submission s);
    // Tries to queue; a durable submission queued moves to durable_.
    uint32_t offer(Submission &s);
    // Answers a submission that offer did not take over.
    void settle(Submission &s, uint32_t status);
    void hold(Submission s);
    void expire();
    void arm();
    static int onTimer(sd_event_source *source, uint64_t usec, void *userdata);

    sd_event *event_;
    kqlbus::EventSource timer_;
    std::deque<Held> held_;
    unsigned paused_ = 0;
    // Durable submissions queued, by the id their engine answer carries.
    std::map<uintptr_t, DeferredReply> durable_;
    uintptr_t nextDurable_ = 1;
    bool stopped_ = false;
};

// The queue command of a submission: its type, then the payload.
std::vector<uint8_t> KQLQueueCommand(uint32_t commandType, const void *payload,
                                     uint32_t payloadLength);

}  // namespace kqldbusmodel

#endif
