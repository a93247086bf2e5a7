// The event sequence counter and its attribute. One lock guards the counter
// and what is known of the attribute; a second one puts every write of the
// attribute in order, so that a block asked for on another thread and the
// exact writes at rest never overtake each other.
#include "engine/kqleventseq.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "engine/ikqlthreads.h"
#include "engine/kqlpipeline.h"
#include "platform/cfgstore.h"
#include "platform/dlog.h"
#include "records/kqlstatus.h"
#include "store/kqlload.h"

namespace {

// geventseqnumber and the state below.
std::mutex gMutex;
std::condition_variable gRaised;
// Every write of the attribute; taken before gMutex when both are held.
std::mutex gWriteMutex;

// Numbers below the ceiling are covered: an attribute value above them has
// reached storage (0: nothing is known, the next number needs a block).
uint32_t gCeiling = 0;
// What this process last wrote to the attribute; 0 when unknown.
uint32_t gSaved = 0;
// A block was asked for and is not written yet.
bool gRaising = false;
KQLEventSeqRaiseRequest gRaiser = nullptr;

constexpr uint64_t kBlock = KQL_EVENT_SEQ_RESERVE;
// The next block is asked for when this many numbers of the current one are left.
constexpr uint64_t kLowWater = kBlock / 2;

uint32_t blockAbove(uint32_t next)
{
    const uint64_t target = uint64_t{next} + kBlock;
    return target > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(target);
}

// Writes the attribute (gWriteMutex held); when the store refuses it, the
// value is handed over in eventseqnum.log, which the next load takes.
bool writeAttribute(uint32_t value, bool durable)
{
    const int32_t stored = static_cast<int32_t>(value);
    uint32_t status = durable ? CfgSetAttributeIntDurable(KQL_EVENT_SEQUENCE_NUMBER_KEY, stored)
                              : CfgSetAttributeInt(KQL_EVENT_SEQUENCE_NUMBER_KEY, stored, 0, 0);
    if (status == 0)
        return true;
    KQLLOG(DLOG_PROGRESS, "ProcessKQLogEvent: CfgSetAttributeInt(%s) failed ret:%u; handing %u over",
           KQL_EVENT_SEQUENCE_NUMBER_KEY, status, value);
    return KQLHandOverEventSeqNumber(value) == KQL_STATUS_SUCCESS;
}

// Writes the block above the counter as it is now, unless the ceiling
// already lies that far.
void raiseCeiling()
{
    std::lock_guard<std::mutex> writing(gWriteMutex);
    uint32_t target;
    {
        std::lock_guard<std::mutex> lock(gMutex);
        target = blockAbove(geventseqnumber);
        if (target <= gCeiling && gCeiling != 0) {
            gRaising = false;
            gRaised.notify_all();
            return;
        }
    }
    // Numbers are given out below the old ceiling meanwhile.
    if (!writeAttribute(target, IKQLDurableByPass() != 0))
        KQLLOG(DLOG_ERROR, "ProcessKQLogEvent: the counter's block up to %u is not stored; "
                           "numbering goes on",
               target);
    std::lock_guard<std::mutex> lock(gMutex);
    if (target > gCeiling)
        gCeiling = target;
    gSaved = target;
    gRaising = false;
    gRaised.notify_all();
}

}  // namespace

extern "C" uint32_t KQLTakeEventSeqNumber(void)
{
    std::unique_lock<std::mutex> lock(gMutex);
    for (;;) {
        const uint32_t next = geventseqnumber;
        if (next == UINT32_MAX) {
            // The 32-bit counter has given every number: it starts again.
            KQLLOG(DLOG_ERROR, "ProcessKQLogEvent: the event sequence counter has reached %u; it "
                               "starts again at 1",
                   next);
            geventseqnumber = 1;
            gCeiling = 0;
            continue;
        }
        const bool covered = next < gCeiling;
        if (!gRaising && uint64_t{next} + kLowWater >= gCeiling && gRaiser != nullptr) {
            gRaising = true;
            gRaiser();
        }
        if (covered) {
            geventseqnumber = next + 1;
            return next;
        }
        if (gRaiser == nullptr) {
            lock.unlock();
            raiseCeiling();
            lock.lock();
            continue;
        }
        gRaised.wait(lock);
    }
}

extern "C" void KQLGiveBackEventSeqNumber(uint32_t number)
{
    std::lock_guard<std::mutex> lock(gMutex);
    if (number + 1 == geventseqnumber)
        geventseqnumber = number;
}

extern "C" uint32_t KQLPeekEventSeqNumber(void)
{
    std::lock_guard<std::mutex> lock(gMutex);
    return geventseqnumber;
}

extern "C" void KQLRestoreEventSeqNumber(uint32_t next)
{
    std::lock_guard<std::mutex> lock(gMutex);
    geventseqnumber = next;
    gCeiling = 0;
}

namespace {

void saveExact(bool durable)
{
    std::lock_guard<std::mutex> writing(gWriteMutex);
    std::lock_guard<std::mutex> lock(gMutex);
    const uint32_t next = geventseqnumber;
    if (gSaved == 0 || gSaved == next)
        return;
    if (writeAttribute(next, durable)) {
        gSaved = next;
        // The attribute may now hold exactly the next number: it covers
        // nothing beyond the numbers given.
        gCeiling = next;
    }
}

}  // namespace

extern "C" void KQLSaveEventSeqNumber(void)
{
    saveExact(false);
}

extern "C" void KQLSaveEventSeqNumberAtExit(void)
{
    saveExact(IKQLDurableByPass() != 0);
}

extern "C" void KQLForgetSavedEventSeqNumber(void)
{
    std::lock_guard<std::mutex> lock(gMutex);
    gSaved = 0;
    gCeiling = 0;
}

extern "C" uint32_t KQLSaveEventSequenceNumber(void)
{
    std::lock_guard<std::mutex> writing(gWriteMutex);
    std::lock_guard<std::mutex> lock(gMutex);
    const uint32_t next = geventseqnumber;
    int32_t attribute = 0;
    if (CfgGetAttributeInt(KQL_EVENT_SEQUENCE_NUMBER_KEY, &attribute) == 0 &&
        static_cast<uint32_t>(attribute) >= next)
        return KQL_STATUS_SUCCESS;
    uint32_t status =
        CfgSetAttributeIntDurable(KQL_EVENT_SEQUENCE_NUMBER_KEY, static_cast<int32_t>(next));
    if (status == 0)
        return KQL_STATUS_SUCCESS;
    KQLLOG(DLOG_PROGRESS, "KQLSaveEventSequenceNumber: CfgSetAttribute failed ret:%d; handing %u over\n",
           static_cast<int>(status), next);
    return KQLHandOverEventSeqNumber(next);
}

extern "C" void KQLSetEventSeqRaiser(KQLEventSeqRaiseRequest request)
{
    std::lock_guard<std::mutex> lock(gMutex);
    gRaiser = request;
}

extern "C" void KQLRaiseEventSeqCeiling(void)
{
    raiseCeiling();
}
