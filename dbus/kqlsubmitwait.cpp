// Submissions that wait for room in the event queue: the held calls, their
// retry when the queue signals room and their bounded wait.
#include "dbus/kqlsubmitwait.hpp"

#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <utility>

#include "dbus/kqlinterface.hpp"
#include "dbus/kqlserviceloop.hpp"
#include "engine/ikqlglobals.h"
#include "engine/ikqlthreads.h"
#include "platform/dlog.h"
#include "platform/onewaychannel.hpp"
#include "records/kqlogrecord.h"
#include "records/kqlstatus.h"

namespace kqldbusmodel {

namespace {

// A full queue is an expected result that the caller turns into a wait, so only other failures are
// logged here.
uint32_t tryQueue(const std::vector<uint8_t> &command)
{
    uint32_t status = HandleInsertEvent(command.data(), static_cast<uint32_t>(command.size()));
    if (status != KQL_STATUS_SUCCESS && status != KQL_STATUS_QUEUE_FULL)
        KQLLOG(DLOG_PROGRESS, "KQLInterface: HandleInsertEvent() returned %u", status);
    return status;
}

// What the engine tells a durable submission, carried to the loop thread.
struct DurableDone {
    // The key of the waiting reply in durable_, not an address, so an answer that arrives late can
    // at worst fail to find its entry.
    uintptr_t id;
    uint32_t status;
    uint32_t eventSeqNumber;
};

// Runs on the loop thread. The unique_ptr frees the posted answer on every path, and the manager
// is read here, not when posting, because the loop may have ended in between.
int applyDurableDone(void *, void *data, uint32_t)
{
    std::unique_ptr<DurableDone> done(static_cast<DurableDone *>(data));
    if (done != nullptr)
        if (KQLInterface *manager = KQLServiceManager())
            manager->durableDone(done->id, done->status, done->eventSeqNumber);
    return 0;
}

// On a thread of the engine: posts the answer to the loop. When the loop is
// gone the call is left to its error reply.
void postDurableDone(void *context, uint32_t status, uint32_t eventSeqNumber)
{
    auto *done = new (std::nothrow)
        DurableDone{reinterpret_cast<uintptr_t>(context), status, eventSeqNumber};
    if (done == nullptr)
        return;
    // Once posted, the answer belongs to applyDurableDone, which deletes it; only when posting
    // fails does it still have to be freed here.
    if (OneWayChannel_Execute(applyDurableDone, done, sizeof *done, 0) != 0) {
        KQLLOG(DLOG_PROGRESS, "KQLSubmitWait: a durable answer was not posted");
        delete done;
    }
}

}  // namespace

// Lays out one queue entry: the type at offset 0 and the payload after KQL_CMD_HDR_LEN bytes. The
// vector starts zeroed, so header bytes that are not written stay 0.
std::vector<uint8_t> KQLQueueCommand(uint32_t commandType, const void *payload,
                                     uint32_t payloadLength)
{
    std::vector<uint8_t> command(KQL_CMD_HDR_LEN + payloadLength);
    kql_put_u32(command.data(), commandType);
    std::memcpy(command.data() + KQL_CMD_HDR_LEN, payload, payloadLength);
    return command;
}

KQLSubmitWait::KQLSubmitWait(sd_event *event) : event_(event) {}

KQLSubmitWait::~KQLSubmitWait()
{
    timer_.reset();
    IKQLEventQWatchRoom(0);
    if (!held_.empty())
        KQLLOG(DLOG_PROGRESS, "KQLSubmitWait: answering %zu held submissions at stop",
               held_.size());
    // Unlike stop(), this gives each held call one last try. A durable one accepted here moves its
    // reply into durable_ and so joins those counted below. After stop() the list is already
    // empty.
    for (Held &h : held_)
        settle(h.submission, offer(h.submission));
    held_.clear();
    // Durable submissions still waiting for their pass get the error reply
    // of a call left unanswered.
    if (!durable_.empty())
        KQLLOG(DLOG_PROGRESS, "KQLSubmitWait: %zu durable submissions not answered at stop",
               durable_.size());
}

// Tries once to queue the command. A durable submission's reply moves into durable_ only on
// success, so after a refusal the submission is still whole and can be offered again; each try
// uses up a new id.
uint32_t KQLSubmitWait::offer(Submission &s)
{
    if (!s.durable)
        return tryQueue(s.command);
    const uintptr_t id = nextDurable_++;
    uint32_t status = IKQLInsertDurable(s.command.data(), static_cast<uint32_t>(s.command.size()),
                                        postDurableDone, reinterpret_cast<void *>(id));
    if (status == KQL_STATUS_SUCCESS)
        durable_.emplace(id, std::move(s.reply));
    else if (status != KQL_STATUS_QUEUE_FULL)
        KQLLOG(DLOG_PROGRESS, "KQLInterface: IKQLInsertDurable() returned %u", status);
    return status;
}

void KQLSubmitWait::settle(Submission &s, uint32_t status)
{
    // offer() has moved the reply into durable_ by now, so s.reply must not be used; durableDone()
    // answers it.
    if (s.durable && status == KQL_STATUS_SUCCESS)
        return;  // answered when its pass is on storage
    if (s.durable)
        s.reply.durable(static_cast<int32_t>(status), 0);
    else
        s.reply.status(static_cast<int32_t>(status));
}

void KQLSubmitWait::submit(DeferredReply reply, std::vector<uint8_t> command)
{
    submit(Submission{std::move(reply), std::move(command), false});
}

void KQLSubmitWait::submitDurable(DeferredReply reply, std::vector<uint8_t> command)
{
    submit(Submission{std::move(reply), std::move(command), true});
}

void KQLSubmitWait::submit(Submission s)
{
    // A newcomer goes behind the calls already held, even if there is room by now, so that
    // commands enter the queue in the order they were submitted. After stop() nothing is held, and
    // a call gets its single try even during a pause.
    if (!stopped_ && (!held_.empty() || paused_ != 0)) {
        hold(std::move(s));
        return;
    }
    uint32_t status = offer(s);
    // Without an event loop no timer could end the wait, so a full queue is reported to the caller
    // at once.
    if (status != KQL_STATUS_QUEUE_FULL || event_ == nullptr) {
        settle(s, status);
        return;
    }
    hold(std::move(s));
    // Room may have come between the refusal and the request to be told.
    retry();
}

void KQLSubmitWait::durableDone(uintptr_t id, uint32_t status, uint32_t eventSeqNumber)
{
    auto it = durable_.find(id);
    if (it == durable_.end())
        return;
    it->second.durable(static_cast<int32_t>(status), eventSeqNumber);
    durable_.erase(it);
}

void KQLSubmitWait::hold(Submission s)
{
    if (stopped_) {
        settle(s, KQL_STATUS_QUEUE_FULL);
        return;
    }
    if (held_.size() >= kMaxHeld) {
        KQLLOG(DLOG_PROGRESS, "KQLSubmitWait: %zu submissions held already, refused", held_.size());
        settle(s, KQL_STATUS_QUEUE_FULL);
        return;
    }
    // Every call waits the same kWait and is added at the back, so deadlines rise along the list
    // and the front one is always the next to expire. expire() and arm() rely on this.
    held_.push_back(Held{std::move(s), Clock::now() + kWait});
    arm();
}

void KQLSubmitWait::retry()
{
    if (paused_ != 0)
        return;
    // Asked before each try: room that comes after a refusal is then signalled.
    IKQLEventQWatchRoom(held_.empty() ? 0 : 1);
    // Stops at the first refusal to keep the order. With three calls held and room for two, the
    // first two are answered and removed, the third stays at the front, the watch stays on and
    // arm() sets the timer to the third's deadline.
    while (!held_.empty()) {
        uint32_t status = offer(held_.front().submission);
        if (status == KQL_STATUS_QUEUE_FULL)
            break;
        settle(held_.front().submission, status);
        held_.pop_front();
    }
    if (held_.empty())
        IKQLEventQWatchRoom(0);
    arm();
}

void KQLSubmitWait::stop()
{
    // From here on hold() refuses instead of keeping a call. Durable submissions the engine has
    // already accepted are left in durable_ and can still be answered.
    stopped_ = true;
    timer_.reset();
    IKQLEventQWatchRoom(0);
    if (!held_.empty())
        KQLLOG(DLOG_PROGRESS, "KQLSubmitWait: the service stops; %zu held submissions refused",
               held_.size());
    for (Held &h : held_)
        settle(h.submission, KQL_STATUS_QUEUE_FULL);
    held_.clear();
}

void KQLSubmitWait::pause()
{
    // Pauses nest: after two calls, the first resume() leaves the count at 1 and only the second
    // retries. Deadlines keep running meanwhile.
    paused_++;
}

void KQLSubmitWait::resume()
{
    if (paused_ == 0)
        return;
    if (--paused_ == 0)
        retry();
}

// The calls whose wait is over get the status of a last try.
void KQLSubmitWait::expire()
{
    // The timer may fire during a pause; nothing is lost, since the retry() in resume() arms it
    // again, and a deadline already past then fires promptly.
    if (paused_ != 0)
        return;
    const auto now = Clock::now();
    // For calls held at t and t + 50 ms, a timer firing at t + kWait settles only the first, even
    // if the queue is still full; the second just gets another try in retry().
    while (!held_.empty() && held_.front().deadline <= now) {
        uint32_t status = offer(held_.front().submission);
        if (status == KQL_STATUS_QUEUE_FULL)
            KQLLOG(DLOG_PROGRESS, "KQLSubmitWait: no room in the queue within %lld ms",
                   static_cast<long long>(kWait.count()));
        settle(held_.front().submission, status);
        held_.pop_front();
    }
    retry();
}

// Sets the timer to the oldest held call's deadline, or switches it off.
void KQLSubmitWait::arm()
{
    if (event_ == nullptr)
        return;
    if (held_.empty() || paused_ != 0) {
        if (timer_)
            sd_event_source_set_enabled(timer_.get(), SD_EVENT_OFF);
        return;
    }
    // The deadline's count since its epoch is passed on as CLOCK_MONOTONIC time, so Clock must run
    // on that same time base.
    const uint64_t usec = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(
            held_.front().deadline.time_since_epoch())
            .count());
    int r = 0;
    if (!timer_) {
        r = sd_event_add_time(event_, timer_.out(), CLOCK_MONOTONIC, usec, 1000, onTimer, this);
    } else {
        r = sd_event_source_set_time(timer_.get(), usec);
        // A one-shot source switches itself off when it fires, so a new time alone would not make
        // it fire again.
        if (r >= 0)
            r = sd_event_source_set_enabled(timer_.get(), SD_EVENT_ONESHOT);
    }
    if (r < 0)
        KQLLOG(DLOG_ERROR, "KQLSubmitWait: the wait's timer could not be set: %s",
               std::strerror(-r));
}

int KQLSubmitWait::onTimer(sd_event_source *, uint64_t, void *userdata)
{
    // An exception must not pass through the C code of sd-event that calls this.
    try {
        static_cast<KQLSubmitWait *>(userdata)->expire();
    } catch (const std::exception &e) {
        KQLLOG(DLOG_ERROR, "KQLSubmitWait: %s", e.what());
    }
    return 0;
}

}  // namespace kqldbusmodel
