// The acknowledgements of queued durable commands, and the outcome the
// pipeline notes for the one being handled.
#include "engine/kqldurable.hpp"

#include <atomic>
#include <unordered_map>

#include "records/kqlstatus.h"

namespace kql {

namespace {

// Guarded by the queue lock; the count lets the worker skip the lookup while
// no durable command is queued.
std::unordered_map<const SMSLListEntry *, DurableAck> gAcks;
std::atomic<size_t> gAckCount{0};

thread_local DurableAck *tOutcome = nullptr;

}  // namespace

void DurableAck::answer(uint32_t finalStatus) const
{
    if (done != nullptr)
        done(context, finalStatus, finalStatus == KQL_STATUS_SUCCESS ? eventSeqNumber : 0);
}

void attachDurable(const SMSLListEntry *entry, const DurableAck &ack)
{
    gAcks.insert_or_assign(entry, ack);
    gAckCount.store(gAcks.size(), std::memory_order_release);
}

bool takeDurable(const SMSLListEntry *entry, DurableAck &ack)
{
    if (gAckCount.load(std::memory_order_acquire) == 0)
        return false;
    auto it = gAcks.find(entry);
    if (it == gAcks.end())
        return false;
    ack = it->second;
    gAcks.erase(it);
    gAckCount.store(gAcks.size(), std::memory_order_release);
    return true;
}

void beginOutcome(DurableAck &ack)
{
    tOutcome = &ack;
}

void endOutcome()
{
    tOutcome = nullptr;
}

}  // namespace kql

extern "C" void IKQLNoteEventStored(uint32_t eventSeqNumber)
{
    if (kql::tOutcome != nullptr)
        kql::tOutcome->eventSeqNumber = eventSeqNumber;
}

extern "C" void IKQLNoteEventNotStored(uint32_t status)
{
    if (kql::tOutcome != nullptr)
        kql::tOutcome->status = status != KQL_STATUS_SUCCESS ? status : KQL_STATUS_FAILURE;
}
