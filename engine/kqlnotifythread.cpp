// The attribute-notification thread: an event loop on the configuration-
// notification client that follows the aggregation switch, the aggregation
// timeout and the PEF global control, and runs the aggregation timer.
#include <czmq.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "engine/ikqlglobals.h"
#include "engine/ikqlthreads.h"
#include "engine/kqlaggregation.h"
#include "engine/kqlaggregation_state.hpp"
#include "engine/kqlalert.h"
#include "platform/ddsc.h"
#include "platform/dlog.h"
#include "platform/kqlzmq.h"
#include "platform/sm.h"
#include "records/kqlstatus.h"

extern "C" {
// Runs a czmq loop on a thread of its own, in which the aggregation timer and the stop message are
// handled one at a time. A change of the switch or the timeout leads to
// enableLoggingAggregationTimer, which reads the timeout afresh, ends the old timer, has the
// waiting lines attached and starts a new timer if the switch is on. Start and stop meet through a
// phase: start sets Starting before the thread exists, the worker moves on to Looping or Ended,
// and stop waits for that before it sends EXIT.
void *gGlobalPtrAttributeNotificationThread = nullptr;
}

using namespace kqlaggregation;

namespace {

// The closing $ matters: without it the switch suffix would also be found inside the timeout
// topic, since one name begins with the other.
#define KQL_SWITCH_SUFFIX "tamrel.embedded.1#logging.1#kqlogaggregation$"
#define KQL_TIMEOUT_SUFFIX "tamrel.embedded.1#logging.1#kqlogaggregationtimeout$"
#define KQL_PEF_SUFFIX "tamrel.embedded.1#ipmipefseldom.1#globalcontrol$"

// The list is passed without a length, so the null row must stay last. The callback looks for the
// same suffixes, so a new row also needs a branch there.
const ddsc_subscription_t kSubscriptions[] = {
    {DDSC_ATTRIBUTE_CHANGE_PREFIX KQL_SWITCH_SUFFIX, KQLPOPNotifyAggregationAttributeCB, 1},
    {DDSC_ATTRIBUTE_CHANGE_PREFIX KQL_TIMEOUT_SUFFIX, KQLPOPNotifyAggregationAttributeCB, 1},
    {DDSC_ATTRIBUTE_CHANGE_PREFIX KQL_PEF_SUFFIX, KQLPOPNotifyAggregationAttributeCB, 1},
    {nullptr, nullptr, 0},
};

// Where the thread is, so that a stop waits until it either runs its loop
// (and can be told to end) or has ended by itself.
enum class Phase { Idle, Starting, Looping, Ended };
std::mutex gPhaseMutex;
std::condition_variable gPhaseChanged;
// Read and written only under gPhaseMutex.
Phase gPhase = Phase::Idle;

void setPhase(Phase phase)
{
    {
        // The lock is dropped before the notification, so that a woken waiter can take it at once.
        std::lock_guard<std::mutex> lock(gPhaseMutex);
        gPhase = phase;
    }
    gPhaseChanged.notify_all();
}

// Returns at once unless a start is under way. The worker must therefore leave Starting on every
// path, its failures included, or a stop would hang here.
void waitWhileStarting()
{
    std::unique_lock<std::mutex> lock(gPhaseMutex);
    gPhaseChanged.wait(lock, [] { return gPhase != Phase::Starting; });
}

zloop_t *loopOf(ddsc_handle_t *handle) { return ddsc_get_zloop(handle); }

// The minutes must be above 0. They are widened first because the product can pass 32 bits: if
// minuteMs() is 60000, 40000 minutes make 2400000000. The timer fires once, and
// KQAggregationTimer_Handler starts the next one.
int startTimer(zloop_t *loop, int32_t minutes, void *handle)
{
    const uint64_t delay = static_cast<uint64_t>(minutes) * minuteMs();
    return zloop_timer(loop, static_cast<size_t>(delay), 1, KQAggregationTimer_Handler, handle);
}

}  // namespace

extern "C" uint32_t enableLoggingAggregationTimer(ddsc_handle_t *handle)
{
    KQLLOG(DLOG_TRACE, "enableLoggingAggregationTimer: Enter\n");
    const int32_t minutes = GetCfgAttributeFromLoggingTimerCfg();
    storeTimeout(minutes);
    // A timer already running is left to expire. The handler then finds the stored timeout at 0 or
    // below and starts no other.
    if (minutes <= 0) {
        KQLLOG(DLOG_PROGRESS, "enableLoggingAggregationTimer: timeout %d, no timer\n", minutes);
        return KQL_STATUS_SUCCESS;
    }
    zloop_t *loop = loopOf(handle);
    if (timerID() < 0) {
        readPreviousSeqLogs(1);
        if (!switchedOn())
            return KQL_STATUS_SUCCESS;
    } else {
        if (loop == nullptr || zloop_timer_end(loop, timerID()) < 0) {
            KQLLOG(DLOG_ERROR, "enableLoggingAggregationTimer: cannot end timer %d\n", timerID());
            setTimerID(-1);
            return KQL_STATUS_ENRICH_FAILED;
        }
        // Recorded as ended before the attachment, so that lines coming in
        // meanwhile are not left for the ended timer.
        setTimerID(-1);
        readPreviousSeqLogs(0);
        // Switching off takes this way: the callback has cleared the switch, the old timer is
        // ended, the waiting lines are attached, and no new timer follows.
        if (!switchedOn())
            return KQL_STATUS_SUCCESS;
    }
    const int id = loop != nullptr ? startTimer(loop, minutes, handle) : -1;
    if (id == -1) {
        KQLLOG(DLOG_ERROR, "enableLoggingAggregationTimer: cannot start a timer of %d minutes\n", minutes);
        return KQL_STATUS_ENRICH_FAILED;
    }
    setTimerID(id);
    KQLLOG(DLOG_PROGRESS, "enableLoggingAggregationTimer: timer %d of %d minutes started\n", id, minutes);
    return KQL_STATUS_SUCCESS;
}

extern "C" void enableKQLAggregationLog(ddsc_handle_t *handle)
{
    KQLLOG(DLOG_TRACE, "enableKQLAggregationLog: Enter\n");
    if (isLoggingAggregationEnabled() != KQL_STATUS_SUCCESS) {
        KQLLOG(DLOG_PROGRESS, "enableKQLAggregationLog: aggregation is off\n");
        return;
    }
    // Set first, because enableLoggingAggregationTimer starts no timer while the switch is off.
    setSwitch(1);
    enableLoggingAggregationTimer(handle);
}

// Returning -1 would end the whole event loop, so the normal path returns 1.
extern "C" int KQAggregationTimer_Handler(struct _zloop_t *loop, int timerID, void *arg)
{
    KQLLOG(DLOG_TRACE, "KQAggregationTimer_Handler: Enter, timer %d\n", timerID);
    if (loop == nullptr || arg == nullptr) {
        KQLLOG(DLOG_ERROR, "KQAggregationTimer_Handler: NULL loop or argument\n");
        return -1;
    }
    // The expired timer no longer runs. Left recorded, it would keep every
    // later first line in the file waiting for an attachment that never
    // comes; when no next timer follows, that holds during this attachment too.
    const int32_t minutes = storedTimeout();
    const bool rearm = switchedOn() && minutes > 0;
    // The parameter hides the function of the same name, hence the qualified call. The comparison
    // leaves a different timer's record alone.
    if (!rearm && kqlaggregation::timerID() == timerID)
        setTimerID(-1);
    readPreviousSeqLogs(0);
    if (timerID >= 0)
        zloop_timer_end(loop, timerID);
    // Cleared before the next start, so that a failed start leaves no timer on record.
    if (kqlaggregation::timerID() == timerID)
        setTimerID(-1);
    if (rearm) {
        const int id = startTimer(loop, minutes, arg);
        if (id == -1)
            KQLLOG(DLOG_ERROR, "KQAggregationTimer_Handler: cannot start the next timer\n");
        else
            setTimerID(id);
    }
    return 1;
}

// A notification only says that something changed; each branch reads the setting itself anew.
extern "C" void KQLPOPNotifyAggregationAttributeCB(const char *publisher, const char *topic,
                                                   ddsc_notification_desc_t *desc,
                                                   ddsc_handle_t *handle)
{
    if (publisher == nullptr || topic == nullptr || desc == nullptr || handle == nullptr) {
        KQLLOG(DLOG_ERROR, "Invalid Argument, notification not processed\n");
        return;
    }
    KQLLOG(DLOG_PROGRESS, "KQLPOPNotifyAggregationAttributeCB: %s from %s, type %u\n", topic, publisher,
           desc->type);
    if (desc->type != DDSC_NOTIFY_ATTRIBUTE_CHANGED) {
        KQLLOG(DLOG_PROGRESS, "KQLPOPNotifyAggregationAttributeCB: notification type %u not processed\n",
               desc->type);
        return;
    }
    if (std::strstr(topic, KQL_SWITCH_SUFFIX) != nullptr) {
        const bool on = isLoggingAggregationEnabled() == KQL_STATUS_SUCCESS;
        KQLLOG(DLOG_RESULT, "KQLPOPNotifyAggregationAttributeCB: log aggregation switched %s\n",
               on ? "on" : "off");
        setSwitch(on ? 1 : 0);
        enableLoggingAggregationTimer(handle);
    }
    // Ignored while the switch is off, because switching on reads the timeout again anyway.
    if (std::strstr(topic, KQL_TIMEOUT_SUFFIX) != nullptr && switchedOn()) {
        KQLLOG(DLOG_RESULT, "KQLPOPNotifyAggregationAttributeCB: aggregation timeout changed\n");
        enableLoggingAggregationTimer(handle);
    }
    if (std::strstr(topic, KQL_PEF_SUFFIX) != nullptr)
        CachePefGlobalControl();
}

extern "C" int KQLPOPDDSCExitHandler(struct _zloop_t *loop, struct _zsock_t *reader, void *arg)
{
    (void)reader;
    (void)arg;
    KQLLOG(DLOG_PROGRESS, "KQLPOPDDSCExitHandler: stop requested\n");
    if (timerID() >= 0) {
        zloop_timer_end(loop, timerID());
        setTimerID(-1);
    }
    // Makes zloop_start return in the worker, which then cleans up.
    return -1;
}

extern "C" void IKQLAttributeNotifyThreadWorker(void *arg)
{
    (void)arg;
    KQLLOG(DLOG_PROGRESS, "IKQLAttributeNotifyThreadWorker: Enter\n");
    ddsc_handle_t *handle = nullptr;
    const ddsc_client_desc_t client = {KQL_NOTIFY_CLIENT_NAME, DLOG_MODULE_KQL};
    uint32_t status = ddsc_initialize(&handle, &client, kSubscriptions, KQL_NOTIFY_CLIENT_OPTIONS);
    if (status != DDSC_STATUS_SUCCESS) {
        KQLLOG(DLOG_ERROR, "IKQLAttributeNotifyThreadWorker: ddsc_initialize returned %u\n", status);
        setPhase(Phase::Ended);
        return;
    }
    zloop_t *loop = ddsc_get_zloop(handle);
    zsock_t *exitReader = zsock_new(ZMQ_PULL);
    if (exitReader == nullptr || zsock_bind(exitReader, "%s", KQL_NOTIFY_EXIT_ENDPOINT) != 0 ||
        zloop_reader(loop, exitReader, KQLPOPDDSCExitHandler, handle) != 0) {
        KQLLOG(DLOG_ERROR, "IKQLAttributeNotifyThreadWorker: cannot set up %s\n", KQL_NOTIFY_EXIT_ENDPOINT);
        zsock_destroy(&exitReader);
        ddsc_destroy(handle);
        setPhase(Phase::Ended);
        return;
    }

    enableKQLAggregationLog(handle);
    // Set ahead of the phase: the mutex in setPhase makes this relaxed store visible to a stop
    // that sees Looping.
    __atomic_store_n(&isZloopRunning, 1, __ATOMIC_RELAXED);
    setPhase(Phase::Looping);
    KQLLOG(DLOG_PROGRESS, "IKQLAttributeNotifyThreadWorker: event loop starting\n");
    zloop_start(loop);
    KQLLOG(DLOG_PROGRESS, "IKQLAttributeNotifyThreadWorker: event loop ended\n");

    // The reader leaves the loop before its socket is destroyed, and the client handle goes last
    // because the loop was obtained from it.
    zloop_reader_end(loop, exitReader);
    // Unbinding releases the name at once (closing releases it later, on
    // the messaging library's reaper thread), so that a thread started
    // right after can bind it.
    zsock_unbind(exitReader, "%s", KQL_NOTIFY_EXIT_ENDPOINT);
    zsock_destroy(&exitReader);
    ddsc_destroy(handle);
    setPhase(Phase::Ended);
    KQLLOG(DLOG_PROGRESS, "IKQLAttributeNotifyThreadWorker: Exit\n");
}

extern "C" uint32_t IKQLAttributeNotifyThreadStart(void)
{
    // The pointer stays set even when the worker has ended by itself, so a new start needs a stop
    // first.
    if (gGlobalPtrAttributeNotificationThread != nullptr) {
        KQLLOG(DLOG_RESULT, "IKQLAttributeNotifyThreadStart: the thread already runs\n");
        return KQL_STATUS_SUCCESS;
    }
    KQLZmqInit();
    // Must come before the thread is created: set afterwards, it could overwrite the worker's own
    // Looping or Ended and leave a stop waiting.
    setPhase(Phase::Starting);
    gGlobalPtrAttributeNotificationThread = SMThreadStart(IKQLAttributeNotifyThreadWorker, nullptr);
    if (gGlobalPtrAttributeNotificationThread == nullptr) {
        setPhase(Phase::Idle);
        KQLLOG(DLOG_ERROR, "IKQLAttributeNotifyThreadStart: failed to start the thread\n");
        return KQL_STATUS_NO_MEMORY;
    }
    return KQL_STATUS_SUCCESS;
}

extern "C" uint32_t IKQLAttributeNotifyThreadStop(void)
{
    if (gGlobalPtrAttributeNotificationThread == nullptr)
        return KQL_STATUS_SUCCESS;
    waitWhileStarting();
    bool looping;
    {
        std::lock_guard<std::mutex> lock(gPhaseMutex);
        looping = gPhase == Phase::Looping;
    }
    // A worker that failed to set up has no reader for the message, so nothing is sent and the
    // thread is only collected.
    if (__atomic_load_n(&isZloopRunning, __ATOMIC_RELAXED) != 0 && looping) {
        // The ">" makes the socket connect, since the worker's end has bound the name.
        zsock_t *exitWriter = zsock_new_push(">" KQL_NOTIFY_EXIT_ENDPOINT);
        if (exitWriter == nullptr) {
            KQLLOG(DLOG_ERROR, "IKQLAttributeNotifyThreadStop: cannot create the stop socket\n");
        } else {
            zstr_send(exitWriter, "EXIT");
            KQLLOG(DLOG_PROGRESS, "IKQLAttributeNotifyThreadStop: EXIT sent\n");
        }
        zsock_destroy(&exitWriter);
    }
    SMThreadStop(gGlobalPtrAttributeNotificationThread);
    gGlobalPtrAttributeNotificationThread = nullptr;
    setPhase(Phase::Idle);
    KQLLOG(DLOG_PROGRESS, "IKQLAttributeNotifyThreadStop: the thread has ended\n");
    return KQL_STATUS_SUCCESS;
}

extern "C" uint32_t IKQLAttachAttributeNotifyThread(void)
{
    KQLLOG(DLOG_TRACE, "IKQLAttachAttributeNotifyThread: Enter\n");
    return IKQLAttributeNotifyThreadStart();
}

extern "C" uint32_t IKQLDetachAttributeNotifyThreads(void)
{
    KQLLOG(DLOG_TRACE, "IKQLDetachAttributeNotifyThreads: Enter\n");
    return IKQLAttributeNotifyThreadStop();
}
