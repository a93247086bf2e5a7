// Shared state of the log engine: creation and teardown of the globals
// block, its locks and accessors, and the tuning values.
#include "engine/ikqlglobals.h"

#include <atomic>
#include <cstring>
#include <vector>

#include "dbus/kqlentrytree.h"
#include "engine/kqlalert.h"
#include "engine/kqldurable.hpp"
#include "platform/cfgstore.h"
#include "platform/dlog.h"
#include "platform/onewaychannel.hpp"
#include "platform/sm.h"
#include "records/kqlstatus.h"
#include "store/kqlappend.h"

extern "C" {
// Null means there is no shared state. The accessors below test this pointer first and then answer
// with a fixed default or do nothing.
KQLGlobalsData *piKQLGlobalsData = nullptr;
void *piKQLGlobalsLock = nullptr;
void *piKQLAggregateThreadLock = nullptr;
void *piKQLDebugLogThreadLock = nullptr;
void *piKQLThreadLock = nullptr;

// These tuning values stay 0 until IKQLGlobalsAlloc fills them from the functions further down.
uint32_t gMaxNumEventsCached = 0;
uint32_t gGetNumEventQueueFull = 0;
uint32_t gGetArchiveThreshold = 0;
uint32_t gGetLogSizeArchive = 0;
uint32_t gGetArchiveTriggerCount = 0;
uint32_t gPercentageEventsToRetain = 0;
uint32_t gNumberOfPreviousEventsForDup = 0;
uint32_t gNumberOfSecForDup = 0;
uint32_t gGetOwnEventQueueReserve = 0;
uint8_t gIsLoggingAggregationEnable = 0;
}

namespace {

constexpr uint32_t kMaxNumEventsCached = 6144;

// Takes the pointer by reference so that it ends up null, which makes lockMutex and unlockMutex
// skip it from then on. The mutexes inside the block don't need this, because the block is freed
// right after them.
void destroyMutex(void *&mutex)
{
    SMMutexDestroy(mutex);
    mutex = nullptr;
}

// Everything IKQLGlobalsAlloc creates, torn down in reverse order of creation
// whatever stage it reached.
void unwindGlobals(KQLGlobalsData *block)
{
    destroyMutex(piKQLDebugLogThreadLock);
    // The block goes last in this branch, since its members are read from it until then.
    if (block != nullptr) {
        SMMutexDestroy(block->pgPopStatusMutex);
        SMEventDestroy(block->pgSignalKQLWorkerThread);
        SMSLListFree(block->pgKQLEventQ);
        SMMutexDestroy(block->pgKQLEventQMutex);
        SMFreeMem(block->pgLogCache);
        SMRWLDestroy(block->rwLock);
        SMFreeMem(block);
    }
    destroyMutex(piKQLAggregateThreadLock);
    destroyMutex(piKQLGlobalsLock);
    destroyMutex(piKQLThreadLock);
}

// Ends a failed IKQLGlobalsAlloc: it logs the missing item, releases what was already made and
// returns the status for the caller to pass on. With the pointer null again, a later call starts
// from the beginning.
uint32_t allocFailed(const char *what, KQLGlobalsData *block)
{
    KQLLOG(DLOG_ERROR, "IKQLGlobalsAlloc: failed to allocate %s", what);
    unwindGlobals(block);
    piKQLGlobalsData = nullptr;
    return KQL_STATUS_NO_MEMORY;
}

uint8_t readAggregationSwitch()
{
    char value[20] = {};
    uint32_t length = sizeof value;
    uint32_t status = CfgGetAttribute(KQL_AGGREGATION_KEY, value, &length, 20);
    // Only the low 16 bits of the status decide success, so 0x10000 counts as success and 0x10001
    // as failure. The value must then be exactly "1"; any other text, or a failed read, turns
    // aggregation off.
    return ((status & 0xFFFF) == 0 && std::strcmp(value, "1") == 0) ? 1 : 0;
}

// Without a mutex this returns at once and gives no exclusion. That lets the accessors run before
// IKQLGlobalsAlloc and after IKQLGlobalsFree.
void lockMutex(void *mutex)
{
    if (mutex != nullptr)
        SMMutexLock(mutex, SM_INFINITE_TIMEOUT);
}

void unlockMutex(void *mutex)
{
    if (mutex != nullptr)
        SMMutexUnLock(mutex);
}

// Looks the mutex up through the block on each call, so that lock and unlock do nothing while
// there is no block.
void *queueMutex() { return piKQLGlobalsData ? piKQLGlobalsData->pgKQLEventQMutex : nullptr; }
void *popStatusMutex() { return piKQLGlobalsData ? piKQLGlobalsData->pgPopStatusMutex : nullptr; }
// The exiting, export and worker-thread accessors need both: the block holds the field and
// piKQLGlobalsLock guards it.
bool haveGlobals() { return piKQLGlobalsData != nullptr && piKQLGlobalsLock != nullptr; }

std::atomic<IKQLEventQRoomCallback> gRoomCallback{nullptr};
// A one-shot request: a producer sets it through IKQLEventQWatchRoom, and the unlock that finds
// room clears it. To be signalled again, the producer must set it again.
std::atomic<bool> gRoomWatched{false};

// Under the queue lock: true when a producer waits for room and the queue is
// down to its low mark. The request is then used up.
bool roomFound(const KQLGlobalsData *block)
{
    // The order of the tests matters. The plain load keeps the usual unlock cheap, and the
    // exchange comes last so that a queue still above the mark leaves the request standing.
    // Because the exchange returns the old value, one request yields one signal.
    return gRoomWatched.load(std::memory_order_acquire) && block != nullptr &&
           block->eventQSize <= IKQLEventQLowMark() &&
           gRoomWatched.exchange(false, std::memory_order_acq_rel);
}

// Outside the queue lock: tells the waiting producer through the channel.
void signalRoom()
{
    // Loaded once, so the pointer tested is the pointer used. It can be null even after room was
    // found, when the callback is removed between the unlock and this load.
    IKQLEventQRoomCallback callback = gRoomCallback.load(std::memory_order_acquire);
    if (callback == nullptr)
        return;
    int32_t rc = OneWayChannel_Execute(callback, nullptr, 0, 0);
    if (rc != 0)
        KQLLOG(DLOG_PROGRESS, "IKQLEventQUnLock: room signal not posted, rc=%d", rc);
}

// Under the queue lock; the acknowledgements of durable commands among them
// are handed back, to be answered once the lock is released.
std::vector<kql::DurableAck> freeQueuedCommands(KQLGlobalsData *block)
{
    std::vector<kql::DurableAck> acks;
    while (SMSLListEntry *entry = SMSLListRemoveEntryAtHead(block->pgKQLEventQ)) {
        kql::DurableAck ack;
        // The acknowledgement is looked up by its entry, so it has to be taken before the entry is
        // freed.
        if (kql::takeDurable(entry, ack))
            acks.push_back(ack);
        SMSLListEntryFree(entry);
    }
    // Reset in the same hold of the lock that emptied the list, so that others see the count and
    // the list agree.
    block->eventQSize = 0;
    return acks;
}

void answerAll(const std::vector<kql::DurableAck> &acks, uint32_t status)
{
    for (const kql::DurableAck &ack : acks)
        ack.answer(status);
}

}  // namespace

// IKQLGlobalsAlloc copies these results into the globals above, and the queue code reads the
// globals. A changed value therefore takes effect when the next block is allocated.
extern "C" uint32_t IKQLGetMaxNumEventsCached(void) { return kMaxNumEventsCached; }
// insertCommand compares the count before the insert with this bound: ordinary commands are taken
// while it is at most 1024, the service's own events while it is at most 1024 + 256 = 1280.
extern "C" uint32_t IKQLGetNumEventQueueFull(void) { return 1024; }
extern "C" uint32_t IKQLGetArchiveThreshold(void) { return 943718; }
extern "C" uint32_t IKQLGetLogSizeArchive(void) { return 104856; }
extern "C" uint32_t IKQLGetArchiveTriggerCount(void) { return 6100; }
extern "C" uint32_t IKQLPercentageEventsToRetain(void) { return 10; }
extern "C" uint32_t IKQLNumberOfPreviousEventsForDup(void) { return 1000; }
extern "C" uint32_t IKQLNumberOfSecForDup(void) { return 86400; }
// The service logs a handful of its own events per archive, export or
// aggregation; this is room for far more than can pile up between passes.
extern "C" uint32_t IKQLGetOwnEventQueueReserve(void) { return 256; }

// Builds the locks and the block step by step and publishes the block only when it is complete. A
// call while the block exists succeeds without touching the tuning values or the queue.
extern "C" uint32_t IKQLGlobalsAlloc(void)
{
    KQLLOG(DLOG_TRACE, "IKQLGlobalsAlloc: Enter");
    if (piKQLGlobalsData != nullptr) {
        KQLLOG(DLOG_RESULT, "IKQLGlobalsAlloc: shared state already allocated");
        return KQL_STATUS_SUCCESS;
    }
    gMaxNumEventsCached = IKQLGetMaxNumEventsCached();
    gGetNumEventQueueFull = IKQLGetNumEventQueueFull();
    gGetArchiveThreshold = IKQLGetArchiveThreshold();
    gGetLogSizeArchive = IKQLGetLogSizeArchive();
    gGetArchiveTriggerCount = IKQLGetArchiveTriggerCount();
    gPercentageEventsToRetain = IKQLPercentageEventsToRetain();
    gNumberOfPreviousEventsForDup = IKQLNumberOfPreviousEventsForDup();
    gNumberOfSecForDup = IKQLNumberOfSecForDup();
    gGetOwnEventQueueReserve = IKQLGetOwnEventQueueReserve();
    KQLResetLostEventCount();

    gIsLoggingAggregationEnable = readAggregationSwitch();

    if ((piKQLThreadLock = SMMutexCreate(0)) == nullptr) {
        KQLLOG(DLOG_ERROR, "IKQLGlobalsAlloc: Failed to create piKQLThreadLock.");
        unwindGlobals(nullptr);
        return KQL_STATUS_NO_MEMORY;
    }
    if ((piKQLGlobalsLock = SMMutexCreate(0)) == nullptr)
        return allocFailed("piKQLGlobalsLock", nullptr);
    if ((piKQLAggregateThreadLock = SMMutexCreate(0)) == nullptr)
        return allocFailed("piKQLAggregateThreadLock", nullptr);

    auto *block = static_cast<KQLGlobalsData *>(SMAllocMem(sizeof(KQLGlobalsData)));
    if (block == nullptr)
        return allocFailed("piKQLGlobalsData", nullptr);
    // Zeroed so that, if a later step fails, unwindGlobals finds null instead of garbage in the
    // members not yet created.
    std::memset(block, 0, sizeof *block);
    if ((block->rwLock = SMRWLCreate(0)) == nullptr)
        return allocFailed("rwLock", block);
    block->pgLogCache = static_cast<KQLLogCache *>(SMAllocMem(sizeof(KQLLogCache)));
    if (block->pgLogCache == nullptr)
        return allocFailed("pgLogCache", block);

    // Keeps the cache size within 1 to 6144: both 0 and 7000 would become 6144.
    if (gMaxNumEventsCached == 0 || gMaxNumEventsCached > kMaxNumEventsCached)
        gMaxNumEventsCached = kMaxNumEventsCached;

    // Written directly, because IKQLSetStartSeqNum and IKQLSetEndSeqNum go through
    // piKQLGlobalsData, which is still null here, and would do nothing.
    block->pgLogCache->startSeqNum = 0;
    block->pgLogCache->endSeqNum = 0;
    setStartSequenceNumber(0);
    setEndSequenceNumber(0);

    if ((block->pgKQLEventQMutex = SMMutexCreate(0)) == nullptr)
        return allocFailed("pgKQLEventQMutex", block);
    if ((block->pgKQLEventQ = SMSLListAlloc()) == nullptr)
        return allocFailed("pgKQLEventQ", block);
    block->eventQSize = 0;

    if ((block->pgSignalKQLWorkerThread = SMEventCreate(0, 0, 0)) == nullptr)
        return allocFailed("pgSignalKQLWorkerThread", block);
    SMEventReset(block->pgSignalKQLWorkerThread);

    if ((block->pgPopStatusMutex = SMMutexCreate(0)) == nullptr)
        return allocFailed("pgPopStatusMutex", block);
    if ((piKQLDebugLogThreadLock = SMMutexCreate(0)) == nullptr)
        return allocFailed("piKQLDebugLogThreadLock", block);

    block->popStatus = KQL_POP_STATUS_NOT_READY;
    // A new block starts as exiting, so insertCommand refuses commands with KQL_STATUS_NOT_RUNNING
    // until the flag is cleared through IKQLGlobalsSetExitingFlag.
    block->exitingFlag = 1;
    block->exportFlag = 0;
    block->workerThread = nullptr;
    // Must stay the last step: from here on the accessors use the block and expect each member to
    // be there.
    piKQLGlobalsData = block;
    KQLLOG(DLOG_TRACE, "IKQLGlobalsAlloc: Exit");
    return KQL_STATUS_SUCCESS;
}

extern "C" void IKQLGlobalsFree(void)
{
    KQLLOG(DLOG_TRACE, "IKQLGlobalsFree: Enter");
    KQLGlobalsData *block = piKQLGlobalsData;
    if (block != nullptr) {
        lockMutex(piKQLGlobalsLock);
        // Set before the queue is emptied, so that insertCommand turns new commands away while the
        // teardown goes on.
        block->exitingFlag = 1;
        block->workerThread = nullptr;
        unlockMutex(piKQLGlobalsLock);

        // Uses the mutex directly instead of IKQLEventQLock and IKQLEventQUnLock, whose unlock
        // would see the emptied queue as room and could wake a waiting producer during teardown.
        lockMutex(block->pgKQLEventQMutex);
        const std::vector<kql::DurableAck> acks = freeQueuedCommands(block);
        SMSLListFree(block->pgKQLEventQ);
        block->pgKQLEventQ = nullptr;
        unlockMutex(block->pgKQLEventQMutex);
        // Durable submitters whose commands were dropped still get an answer, given after the
        // queue lock is released.
        answerAll(acks, KQL_STATUS_NOT_RUNNING);

        // Cleared before the members are destroyed, so that accessors entered from now on take
        // their no-block path.
        piKQLGlobalsData = nullptr;
        destroyMutex(piKQLGlobalsLock);
        SMMutexDestroy(block->pgKQLEventQMutex);
        SMRWLDestroy(block->rwLock);
        SMFreeMem(block->pgLogCache);
        SMEventDestroy(block->pgSignalKQLWorkerThread);
        SMMutexDestroy(block->pgPopStatusMutex);
        SMFreeMem(block);
    }
    destroyMutex(piKQLThreadLock);
    destroyMutex(piKQLAggregateThreadLock);
    destroyMutex(piKQLDebugLogThreadLock);

    // The filter cache lies outside the block, so it is released even when no block was ever
    // allocated. The count is reset with it so that it doesn't describe freed memory.
    if (pgMsgIDEventFiltersCache != nullptr) {
        SMFreeMem(pgMsgIDEventFiltersCache);
        pgMsgIDEventFiltersCache = nullptr;
        msgIDEventFiltersCount = 0;
    }
    KQLLOG(DLOG_TRACE, "IKQLGlobalsFree: Exit");
}

// Drops the queued commands first, then resets the sequence range. The queue lock is released
// before the write lock is taken, so the two are never held together here.
extern "C" void IKQLClearCache(void)
{
    KQLGlobalsData *block = piKQLGlobalsData;
    if (block == nullptr)
        return;
    IKQLEventQLock();
    const std::vector<kql::DurableAck> acks = freeQueuedCommands(block);
    // This unlock finds a count of 0, so a producer waiting for room is signalled by the clear as
    // well.
    IKQLEventQUnLock();
    answerAll(acks, KQL_STATUS_DATA_NOT_READY);

    IKQLRWLGetWriteLock();
    // With the range at 0 to 0, a comment on event 1 is refused in the ready state, since 1 is
    // greater than the end.
    IKQLSetStartSeqNum(0);
    IKQLSetEndSeqNum(0);
    setStartSequenceNumber(0);
    setEndSequenceNumber(0);
    IKQLRWLReleaseWriteLock();
}

extern "C" void IKQLGlobalsLock(void) { lockMutex(piKQLGlobalsLock); }
extern "C" void IKQLGlobalsUnLock(void) { unlockMutex(piKQLGlobalsLock); }
extern "C" void IKQLPopStatusLock(void) { lockMutex(popStatusMutex()); }
extern "C" void IKQLPopStatusUnLock(void) { unlockMutex(popStatusMutex()); }
extern "C" void IKQLEventQLock(void) { lockMutex(queueMutex()); }

// Every removal from the queue releases this lock, so room is noticed here.
extern "C" void IKQLEventQUnLock(void)
{
    // Checked while the lock is still held, because it reads the queue's count; the signal itself
    // waits until after the unlock.
    bool room = roomFound(piKQLGlobalsData);
    unlockMutex(queueMutex());
    if (room)
        signalRoom();
}

extern "C" void IKQLSetEventQRoomCallback(IKQLEventQRoomCallback callback)
{
    gRoomCallback.store(callback, std::memory_order_release);
    // Without a callback nobody can be told, so a pending request is dropped too.
    if (callback == nullptr)
        gRoomWatched.store(false, std::memory_order_release);
}

extern "C" void IKQLEventQWatchRoom(int watch)
{
    // Setting the request signals nothing by itself. The next IKQLEventQUnLock that finds the
    // queue at or below the low mark does, even if that unlock removed nothing.
    gRoomWatched.store(watch != 0, std::memory_order_release);
}

// A sixteenth of the bound below it, so that a waiting producer is woken once
// for a batch of commands rather than once per removal.
extern "C" uint32_t IKQLEventQLowMark(void)
{
    // With the bound of 1024 this is 1024 - 64 = 960.
    return gGetNumEventQueueFull - gGetNumEventQueueFull / 16;
}

extern "C" void IKQLRWLGetReadLock(void)
{
    if (piKQLGlobalsData != nullptr)
        SMRWLReadLockGet(piKQLGlobalsData->rwLock, SM_INFINITE_TIMEOUT);
}

extern "C" void IKQLRWLReleaseReadLock(void)
{
    if (piKQLGlobalsData != nullptr)
        SMRWLReadLockRelease(piKQLGlobalsData->rwLock);
}

extern "C" void IKQLRWLGetWriteLock(void)
{
    if (piKQLGlobalsData != nullptr)
        SMRWLWriteLockGet(piKQLGlobalsData->rwLock, SM_INFINITE_TIMEOUT);
}

extern "C" void IKQLRWLReleaseWriteLock(void)
{
    if (piKQLGlobalsData != nullptr)
        SMRWLWriteLockRelease(piKQLGlobalsData->rwLock);
}

extern "C" void IKQLWorkerThreadSet(void)
{
    if (piKQLGlobalsData != nullptr)
        SMEventSet(piKQLGlobalsData->pgSignalKQLWorkerThread);
}

extern "C" int32_t IKQLWorkerThreadWait(void)
{
    // Returns without waiting when there is no block, so a caller that loops on this gets no pause
    // from it.
    if (piKQLGlobalsData == nullptr)
        return SM_STATUS_GENERIC_ERROR;
    return SMEventWait(piKQLGlobalsData->pgSignalKQLWorkerThread, KQL_WORKER_WAIT_MS);
}

extern "C" int32_t IKQLWorkerThreadWaitFor(uint32_t timeoutMs)
{
    if (piKQLGlobalsData == nullptr)
        return SM_STATUS_GENERIC_ERROR;
    return SMEventWait(piKQLGlobalsData->pgSignalKQLWorkerThread, timeoutMs);
}

extern "C" uint32_t IKQLGetPopStatus(void)
{
    if (piKQLGlobalsData == nullptr)
        return KQL_POP_STATUS_NOT_READY;
    IKQLPopStatusLock();
    uint32_t status = piKQLGlobalsData->popStatus;
    IKQLPopStatusUnLock();
    return status;
}

extern "C" void IKQLSetPopStatus(uint32_t status)
{
    if (piKQLGlobalsData == nullptr)
        return;
    IKQLPopStatusLock();
    piKQLGlobalsData->popStatus = status;
    IKQLPopStatusUnLock();
}

// Reading the size also goes through IKQLEventQUnLock, so this call can itself trigger the room
// signal.
extern "C" uint32_t IKQLGetEventQSize(void)
{
    if (piKQLGlobalsData == nullptr)
        return 0;
    IKQLEventQLock();
    uint32_t size = piKQLGlobalsData->eventQSize;
    IKQLEventQUnLock();
    return size;
}

extern "C" void IKQLSetEventQSize(uint32_t size)
{
    if (piKQLGlobalsData == nullptr)
        return;
    IKQLEventQLock();
    // Changes the count alone, not the list. The bound and the low mark are judged by this count,
    // so it has to match the entries actually queued.
    piKQLGlobalsData->eventQSize = size;
    IKQLEventQUnLock();
}

extern "C" int16_t IKQLGlobalsGetExitingFlag(void)
{
    // No shared state reads as exiting, so producers are refused instead of reaching for a missing
    // queue.
    if (!haveGlobals())
        return 1;
    IKQLGlobalsLock();
    int16_t flag = piKQLGlobalsData->exitingFlag;
    IKQLGlobalsUnLock();
    return flag;
}

extern "C" int16_t IKQLGlobalsSetExitingFlag(uint16_t value)
{
    if (!haveGlobals())
        return 1;
    IKQLGlobalsLock();
    int16_t previous = piKQLGlobalsData->exitingFlag;
    piKQLGlobalsData->exitingFlag = static_cast<int16_t>(value);
    IKQLGlobalsUnLock();
    return previous;
}

extern "C" int16_t IKQLGlobalsGetExportFlag(void)
{
    // No shared state reads as 1, although a new block starts with the flag at 0.
    if (!haveGlobals())
        return 1;
    IKQLGlobalsLock();
    int16_t flag = piKQLGlobalsData->exportFlag;
    IKQLGlobalsUnLock();
    return flag;
}

extern "C" int16_t IKQLGlobalsSetExportFlag(uint16_t value)
{
    if (!haveGlobals())
        return 1;
    IKQLGlobalsLock();
    // The old value is read and replaced under one lock. If two callers set 1 at once while the
    // flag is 0, one gets 0 back and the other gets 1.
    int16_t previous = piKQLGlobalsData->exportFlag;
    piKQLGlobalsData->exportFlag = static_cast<int16_t>(value);
    IKQLGlobalsUnLock();
    return previous;
}

extern "C" void *IKQLGlobalsSetWorkerThreadPtr(void *thread)
{
    if (!haveGlobals())
        return nullptr;
    IKQLGlobalsLock();
    void *previous = piKQLGlobalsData->workerThread;
    piKQLGlobalsData->workerThread = thread;
    IKQLGlobalsUnLock();
    return previous;
}

extern "C" uint32_t IKQLGetStartSeqNum(void)
{
    KQLGlobalsData *block = piKQLGlobalsData;
    // Atomic so that insertCommand's check can read it without the read-write lock. Start and end
    // are separate loads, so two calls without that lock may straddle an update such as
    // IKQLClearCache's.
    return block ? __atomic_load_n(&block->pgLogCache->startSeqNum, __ATOMIC_RELAXED) : 0;
}

extern "C" uint32_t IKQLGetEndSeqNum(void)
{
    KQLGlobalsData *block = piKQLGlobalsData;
    return block ? __atomic_load_n(&block->pgLogCache->endSeqNum, __ATOMIC_RELAXED) : 0;
}

extern "C" void IKQLSetStartSeqNum(uint32_t value)
{
    if (KQLGlobalsData *block = piKQLGlobalsData)
        __atomic_store_n(&block->pgLogCache->startSeqNum, value, __ATOMIC_RELAXED);
}

extern "C" void IKQLSetEndSeqNum(uint32_t value)
{
    if (KQLGlobalsData *block = piKQLGlobalsData)
        __atomic_store_n(&block->pgLogCache->endSeqNum, value, __ATOMIC_RELAXED);
}
