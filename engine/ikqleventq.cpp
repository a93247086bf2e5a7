// The event queue: every producer hands its command here; the insert checks
// the engine's state, copies the command and wakes the worker.
#include <atomic>
#include <chrono>
#include <cstring>

#include "engine/ikqlglobals.h"
#include "engine/ikqlguards.hpp"
#include "engine/ikqlthreads.h"
#include "engine/kqldurable.hpp"
#include "engine/kqlownevents.h"
#include "platform/dlog.h"
#include "platform/sm.h"
#include "records/kqlclient.h"
#include "records/kqlstatus.h"

namespace {

// Set while this thread queues one of the service's own events, which may
// use the room kept for them beyond the queue's bound.
thread_local bool tQueueingOwnEvent = false;
// Set while the worker drains the queue at a stop: the service's own events
// are still queued then (the notices of a last archive), other commands not.
std::atomic<bool> gDrainingAtStop{false};

// Sets the flag for the life of the object and puts back the earlier value, not false, so an inner
// scope that ends does not take the reserve from an outer one.
class OwnEventScope {
public:
    OwnEventScope() : previous_(tQueueingOwnEvent) { tQueueingOwnEvent = true; }
    ~OwnEventScope() { tQueueingOwnEvent = previous_; }
    OwnEventScope(const OwnEventScope &) = delete;
    OwnEventScope &operator=(const OwnEventScope &) = delete;

private:
    bool previous_;
};

uint32_t commandTypeOf(const void *command) { return kql_get_u32(command); }

// Decides from the populator status whether a command may be queued.
uint32_t admitCommand(uint32_t popStatus, const uint8_t *command, uint32_t length)
{
    uint32_t type = commandTypeOf(command);
    if (popStatus == KQL_POP_STATUS_READY || popStatus == KQL_POP_STATUS_LOADING) {
        // While the log loads, the held range is not known yet: a comment
        // (the spool's, replayed before the load) is checked against it when
        // the worker handles it, after the load, as a comment of type 0 is.
        if (type != KQ_LOG_EVENT_INSERT_COMMENT || popStatus == KQL_POP_STATUS_LOADING)
            return KQL_STATUS_SUCCESS;
        if (length < KQL_CMD_HDR_LEN + KQL_HDR_OFF_SEQNUMBER + 4) {
            KQLLOG(DLOG_PROGRESS, "InsertEventIntoEventQ: comment command of %u bytes too short",
                   length);
            return KQL_STATUS_NULL_OR_INVALID;
        }
        uint32_t seq = KQLRecSeqNumber(command + KQL_CMD_HDR_LEN);
        if (seq < IKQLGetStartSeqNum() || seq > IKQLGetEndSeqNum()) {
            KQLLOG(DLOG_PROGRESS, "InsertEventIntoEventQ: SeqNumber does not exist in event cache");
            return KQL_STATUS_SEQ_NOT_FOUND;
        }
        return KQL_STATUS_SUCCESS;
    }
    if (popStatus == KQL_POP_STATUS_ARCHIVING) {
        if (type == KQ_LOG_EVENT_INSERT_COMMENT || type == KQ_LOG_EVENT_INSERT_COMMENT_XML) {
            KQLLOG(DLOG_PROGRESS,
                   "InsertEventIntoEventQ: Currently Archiving!! LogPopulator not ready to insert "
                   "comments");
            return KQL_STATUS_ARCHIVING;
        }
        return KQL_STATUS_SUCCESS;
    }
    if (popStatus == KQL_POP_STATUS_NOT_READY)
        KQLLOG(DLOG_PROGRESS, "InsertEventIntoEventQ: SM_STATUS_DATA_NOT_READY");
    KQLLOG(DLOG_PROGRESS, "InsertEventIntoEventQ: LogPopulator not ready to insert events (%u)",
           popStatus);
    return popStatus;
}

// Queues one command, with its acknowledgement when it has one.
uint32_t insertCommand(const void *command, uint32_t length, const kql::DurableAck *ack)
{
    if (command == nullptr || length < KQL_CMD_HDR_LEN) {
        KQLLOG(DLOG_PROGRESS, "InsertEventIntoEventQ: NULL or short command");
        return KQL_STATUS_NULL_OR_INVALID;
    }
    const bool ownAtStop = IKQLGlobalsGetExitingFlag() != 0 && tQueueingOwnEvent &&
                           gDrainingAtStop.load(std::memory_order_acquire);
    if (IKQLGlobalsGetExitingFlag() != 0 && !ownAtStop) {
        KQLLOG(DLOG_PROGRESS, "InsertEventIntoEventQ: engine is exiting");
        return KQL_STATUS_NOT_RUNNING;
    }
    uint32_t popStatus = IKQLGetPopStatus();
    const auto *bytes = static_cast<const uint8_t *>(command);
    uint32_t status = admitCommand(popStatus, bytes, length);
    if (status != KQL_STATUS_SUCCESS)
        return status;

    SMSLListEntry *entry = SMSLListEntryAlloc(length);
    if (entry == nullptr) {
        KQLLOG(DLOG_ERROR, "InsertEventIntoEventQ: failed to allocate a queue entry of %u bytes",
               length);
        return KQL_STATUS_NO_MEMORY;
    }
    std::memcpy(entry->pData, command, length);

    bool queued;
    KQLGlobalsData *block;
    {
        kql::EventQGuard guard;
        block = piKQLGlobalsData;
        // Other producers can never fill the queue past its bound, so the
        // service's own events always find their reserved room.
        uint32_t bound = gGetNumEventQueueFull + (tQueueingOwnEvent ? gGetOwnEventQueueReserve : 0);
        // The stop's drain takes what is queued before it ends.
        queued = block != nullptr && block->eventQSize <= bound &&
                 (!ownAtStop || gDrainingAtStop.load(std::memory_order_acquire));
        if (queued) {
            SMSLListInsertEntryAtTail(block->pgKQLEventQ, entry);
            block->eventQSize++;
            if (ack != nullptr)
                kql::attachDurable(entry, *ack);
        }
    }
    if (!queued && ownAtStop) {
        SMSLListEntryFree(entry);
        KQLLOG(DLOG_PROGRESS, "InsertEventIntoEventQ: engine is exiting");
        return KQL_STATUS_NOT_RUNNING;
    }
    if (!queued) {
        SMSLListEntryFree(entry);
        KQLLOG(tQueueingOwnEvent ? DLOG_ERROR : DLOG_PROGRESS,
               "InsertEventIntoEventQ: event queue reached max size");
        return block == nullptr ? KQL_STATUS_NOT_RUNNING : KQL_STATUS_QUEUE_FULL;
    }

    if (popStatus != KQL_POP_STATUS_LOADING && popStatus != KQL_POP_STATUS_ARCHIVING)
        IKQLWorkerThreadSet();
    return KQL_STATUS_SUCCESS;
}

}  // namespace

extern "C" uint32_t InsertEventIntoEventQ(const void *command, uint32_t length)
{
    return insertCommand(command, length, nullptr);
}

extern "C" uint32_t IKQLInsertDurable(const void *command, uint32_t length, IKQLDurableDone done,
                                      void *context)
{
    kql::DurableAck ack;
    ack.done = done;
    ack.context = context;
    uint32_t status = insertCommand(command, length, &ack);
    if (status != KQL_STATUS_SUCCESS)
        KQLLOG(DLOG_PROGRESS, "IKQLInsertDurable: InsertEventIntoEventQ() returned %d",
               static_cast<int>(status));
    return status;
}

extern "C" void IKQLSetDrainingAtStop(int draining)
{
    gDrainingAtStop.store(draining != 0, std::memory_order_release);
}

// Passes the insert's status on unchanged; the traced time includes any wait for the queue's lock.
extern "C" uint32_t HandleInsertEvent(const void *command, uint32_t length)
{
    auto begin = std::chrono::steady_clock::now();
    uint32_t status = InsertEventIntoEventQ(command, length);
    if (status != KQL_STATUS_SUCCESS)
        KQLLOG(DLOG_PROGRESS, "HandleInsertEvent: InsertEventIntoEventQ() returned %d",
               static_cast<int>(status));
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::steady_clock::now() - begin)
                      .count();
    KQLLOG(DLOG_TRACE, "HandleInsertEvent: took %lld us", static_cast<long long>(micros));
    return status;
}

extern "C" uint32_t IKQLSubmitOwnEvent(const KQLOwnEvent *event, const char *arg1,
                                       const char *arg2, const TLVList *list)
{
    if (event == nullptr || event->messageID == nullptr) {
        KQLLOG(DLOG_ERROR, "IKQLSubmitOwnEvent: no event");
        return KQL_STATUS_NULL_OR_INVALID;
    }
    // The flag is per thread, so it reaches InsertEventIntoEventQ without a parameter, but only
    // for an insert made on this thread before the scope ends.
    OwnEventScope scope;
    uint32_t status = KQLOGSubmitEvent(event->agentID, event->category, event->severity,
                                       event->messageID, arg1, arg2, list);
    if (status != KQL_STATUS_SUCCESS)
        KQLLOG(DLOG_ERROR, "IKQLSubmitOwnEvent: %s not queued, status %u", event->messageID,
               status);
    return status;
}
