// Submissions that wait for room in the event queue: the held calls, their
// retry when the queue signals room and their bounded wait.
#include "dbus/kqlsubmitwait.hpp"

#include <cstring>
#include <exception>
#include <utility>

#include "engine/ikqlglobals.h"
#include "engine/ikqlthreads.h"
#include "platform/dlog.h"
#include "records/kqlogrecord.h"
#include "records/kqlstatus.h"

namespace kqldbusmodel {

namespace {

uint32_t tryQueue(const std::vector<uint8_t> &command)
{
    uint32_t status = HandleInsertEvent(command.data(), static_cast<uint32_t>(command.size()));
    if (status != KQL_STATUS_SUCCESS && status != KQL_STATUS_QUEUE_FULL)
        KQLLOG(DLOG_PROGRESS, "KQLInterface: HandleInsertEvent() returned %u", status);
    return status;
}

}  // namespace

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
    for (Held &h : held_)
        h.reply.status(static_cast<int32_t>(tryQueue(h.command)));
    held_.clear();
}

void KQLSubmitWait::submit(DeferredReply reply, std::vector<uint8_t> command)
{
    if (!stopped_ && (!held_.empty() || paused_ != 0)) {
        hold(std::move(reply), std::move(command));
        return;
    }
    uint32_t status = tryQueue(command);
    if (status != KQL_STATUS_QUEUE_FULL || event_ == nullptr) {
        reply.status(static_cast<int32_t>(status));
        return;
    }
    hold(std::move(reply), std::move(command));
    // Room may have come between the refusal and the request to be told.
    retry();
}

void KQLSubmitWait::hold(DeferredReply reply, std::vector<uint8_t> command)
{
    if (stopped_) {
        reply.status(static_cast<int32_t>(KQL_STATUS_QUEUE_FULL));
        return;
    }
    if (held_.size() >= kMaxHeld) {
        KQLLOG(DLOG_PROGRESS, "KQLSubmitWait: %zu submissions held already, refused", held_.size());
        reply.status(static_cast<int32_t>(KQL_STATUS_QUEUE_FULL));
        return;
    }
    held_.push_back(Held{std::move(reply), std::move(command), Clock::now() + kWait});
    arm();
}

void KQLSubmitWait::retry()
{
    if (paused_ != 0)
        return;
    // Asked before each try: room that comes after a refusal is then signalled.
    IKQLEventQWatchRoom(held_.empty() ? 0 : 1);
    while (!held_.empty()) {
        uint32_t status = tryQueue(held_.front().command);
        if (status == KQL_STATUS_QUEUE_FULL)
            break;
        held_.front().reply.status(static_cast<int32_t>(status));
        held_.pop_front();
    }
    if (held_.empty())
        IKQLEventQWatchRoom(0);
    arm();
}

void KQLSubmitWait::stop()
{
    stopped_ = true;
    timer_.reset();
    IKQLEventQWatchRoom(0);
    if (!held_.empty())
        KQLLOG(DLOG_PROGRESS, "KQLSubmitWait: the service stops; %zu held submissions refused",
               held_.size());
    for (Held &h : held_)
        h.reply.status(static_cast<int32_t>(KQL_STATUS_QUEUE_FULL));
    held_.clear();
}

void KQLSubmitWait::pause()
{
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
    if (paused_ != 0)
        return;
    const auto now = Clock::now();
    while (!held_.empty() && held_.front().deadline <= now) {
        uint32_t status = tryQueue(held_.front().command);
        if (status == KQL_STATUS_QUEUE_FULL)
            KQLLOG(DLOG_PROGRESS, "KQLSubmitWait: no room in the queue within %lld ms",
                   static_cast<long long>(kWait.count()));
        held_.front().reply.status(static_cast<int32_t>(status));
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
    const uint64_t usec = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(
            held_.front().deadline.time_since_epoch())
            .count());
    int r = 0;
    if (!timer_) {
        r = sd_event_add_time(event_, timer_.out(), CLOCK_MONOTONIC, usec, 1000, onTimer, this);
    } else {
        r = sd_event_source_set_time(timer_.get(), usec);
        if (r >= 0)
            r = sd_event_source_set_enabled(timer_.get(), SD_EVENT_ONESHOT);
    }
    if (r < 0)
        KQLLOG(DLOG_ERROR, "KQLSubmitWait: the wait's timer could not be set: %s",
               std::strerror(-r));
}

int KQLSubmitWait::onTimer(sd_event_source *, uint64_t, void *userdata)
{
    try {
        static_cast<KQLSubmitWait *>(userdata)->expire();
    } catch (const std::exception &e) {
        KQLLOG(DLOG_ERROR, "KQLSubmitWait: %s", e.what());
    }
    return 0;
}

}  // namespace kqldbusmodel
