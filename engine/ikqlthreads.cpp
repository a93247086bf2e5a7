// The worker thread: loads the log at start, then drains the event queue at
// most 20 commands per pass and decides between passes whether to archive.
#include "engine/ikqlthreads.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "archive/kqlarchive.h"
#include "archive/kqlexport.h"
#include "dbus/kqlserviceloop.hpp"
#include "engine/ikqlglobals.h"
#include "engine/ikqlguards.hpp"
#include "engine/kqldurable.hpp"
#include "engine/kqleventseq.h"
#include "engine/kqlpipeline.h"
#include "engine/kqlxmlinput.h"
#include "platform/dlog.h"
#include "platform/kqltrim.h"
#include "platform/onewaychannel.hpp"
#include "platform/sm.h"
#include "records/kqlstatus.h"
#include "side/kqlidentity.h"
#include "side/kqlremoterows.h"
#include "store/kqlappend.h"
#include "store/kqlfiles.h"
#include "store/kqlload.h"

namespace {

const IKQLWorkerOps kDefaultOps = {
    RemoveTempExportFiles,
    DeSerializeDMDownKQLog,
    IKQLLoad,
    ProcessKQLogEvent,
    AddKQLogComment,
    ProcessKQLEventXML,
    GetKQLSize,
    ArchiveKQLog,
    RearrangeCacheOnArchiveFailure,
};

std::atomic<const IKQLWorkerOps *> gOps{&kDefaultOps};
IKQLWorkerOps gCustomOps;

const IKQLWorkerOps &ops() { return *gOps.load(std::memory_order_acquire); }

bool isXmlCommand(uint32_t type) { return (type & ~0x8u) != 0; }

// A binary command's record must lie whole inside the command.
bool recordFits(const uint8_t *command, uint32_t length)
{
    if (length < KQL_CMD_HDR_LEN + KQL_HDR_LEN)
        return false;
    uint32_t size = KQLRecSize(command + KQL_CMD_HDR_LEN);
    return size >= KQL_HDR_LEN && size <= length - KQL_CMD_HDR_LEN;
}

// Hands the command to its handler. Returns what a durable submission of it
// is told beyond what the pipeline notes of an event: the handler's status
// for a comment or an XML text, the refusal of a malformed command.
uint32_t dispatchCommand(uint8_t *command, uint32_t length)
{
    uint32_t type = kql_get_u32(command);
    if (isXmlCommand(type)) {
        if (std::memchr(command + KQL_CMD_HDR_LEN, '\0', length - KQL_CMD_HDR_LEN) == nullptr) {
            KQLLOG(DLOG_ERROR, "IKQLThreadWorker: XML command without terminator dropped");
            return KQL_STATUS_NULL_OR_INVALID;
        }
        return ops().processXml(reinterpret_cast<KQLogEventData *>(command));
    }
    if (!recordFits(command, length)) {
        KQLLOG(DLOG_ERROR, "IKQLThreadWorker: command of %u bytes holds no whole record, dropped",
               length);
        return KQL_STATUS_NULL_OR_INVALID;
    }
    auto *record = reinterpret_cast<KQLogEventHeader *>(command + KQL_CMD_HDR_LEN);
    if (KQLRecSeqNumber(record) != 0)
        return ops().addComment(record);
    ops().processEvent(record);
    return KQL_STATUS_SUCCESS;
}

// The end of each pass that handled commands: its events reach storage with
// one fdatasync of each store file written to, and the counter attribute
// takes the exact next number. The fdatasync runs on a thread of its own, so
// that the worker does not wait on the disk while commands are queued: each
// sync forces everything appended before it began, and the next one begins
// as soon as it is done and a pass has ended since. A pass has ended when a
// sync that began after it is done; a disk slower than the passes makes one
// sync cover several of them, never more syncs than passes. The worker waits
// for every pass to have ended before it waits for work, archives or exits.
//
// The same thread writes the counter's next block when the counter asks for
// it (engine/kqleventseq.h), so that numbering seldom waits for that write.
class PassSync {
public:
    explicit PassSync(bool durable) : durable_(durable)
    {
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::exception &e) {
            // Without it every pass waits for its own sync, and the counter
            // writes its blocks itself.
            KQLLOG(DLOG_ERROR, "IKQLThreadWorker: no thread for the passes' syncs: %s", e.what());
            return;
        }
        gActive.store(this, std::memory_order_release);
        KQLSetEventSeqRaiser(requestRaise);
    }
    PassSync(const PassSync &) = delete;
    PassSync &operator=(const PassSync &) = delete;
    ~PassSync()
    {
        if (!thread_.joinable())
            return;
        KQLSetEventSeqRaiser(nullptr);
        gActive.store(nullptr, std::memory_order_release);
        finish();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

    // A pass that answers durable submissions is forced to storage whatever
    // KQL_DURABLE says; they are answered once its sync is done.
    void endPass(std::vector<kql::DurableAck> acks)
    {
        const bool forced = durable_ || !acks.empty();
        if (forced && !thread_.joinable()) {
            answer(acks, report(syncPassFiles()));
        } else if (forced) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                ended_++;
                if (!acks.empty())
                    waiting_.push_back(Waiting{ended_, std::move(acks)});
            }
            wake_.notify_all();
        }
    }

    // Waits until every pass that ended has reached storage.
    void finish()
    {
        if (!thread_.joinable())
            return;
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [this] { return synced_ == ended_; });
    }

private:
    // The store files, then the remote-support rows of the passes, so that
    // a row never outlasts its event.
    static uint32_t syncPassFiles()
    {
        uint32_t status = KQLSyncStoreFiles();
        if (KQLRemoteRowsSync() != KQL_STATUS_SUCCESS && status == KQL_STATUS_SUCCESS)
            status = KQL_STATUS_FAILURE;
        return status;
    }

    static uint32_t report(uint32_t status)
    {
        if (status != KQL_STATUS_SUCCESS)
            KQLLOG(DLOG_ERROR, "IKQLThreadWorker: the pass's events could not be forced to storage");
        return status;
    }

    // A failed sync fails every submission of the passes it covered.
    static void answer(const std::vector<kql::DurableAck> &acks, uint32_t syncStatus)
    {
        for (const kql::DurableAck &ack : acks)
            ack.answer(syncStatus == KQL_STATUS_SUCCESS ? ack.status : KQL_STATUS_FAILURE);
    }

    // Called by the counter, under its lock: only wakes the thread.
    static void requestRaise()
    {
        PassSync *sync = gActive.load(std::memory_order_acquire);
        if (sync == nullptr)
            return;
        {
            std::lock_guard<std::mutex> lock(sync->mutex_);
            sync->raise_ = true;
        }
        sync->wake_.notify_all();
    }

    void run()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return stop_ || raise_ || synced_ != ended_; });
            if (raise_) {
                // First: numbering may be waiting for it.
                raise_ = false;
                lock.unlock();
                KQLRaiseEventSeqCeiling();
                lock.lock();
                continue;
            }
            if (synced_ == ended_)
                return;
            // Every pass that ended so far appended before this take.
            const uint64_t covered = ended_;
            lock.unlock();
            const uint32_t status = report(syncPassFiles());
            lock.lock();
            synced_ = covered;
            std::vector<Waiting> ready;
            while (!waiting_.empty() && waiting_.front().pass <= covered) {
                ready.push_back(std::move(waiting_.front()));
                waiting_.pop_front();
            }
            done_.notify_all();
            if (ready.empty())
                continue;
            lock.unlock();
            for (const Waiting &w : ready)
                answer(w.acks, status);
            lock.lock();
        }
    }

    // The durable submissions of a pass, answered once it is on storage.
    struct Waiting {
        uint64_t pass;
        std::vector<kql::DurableAck> acks;
    };

    static std::atomic<PassSync *> gActive;

    const bool durable_;
    std::mutex mutex_;
    std::condition_variable wake_, done_;
    uint64_t ended_ = 0;   // passes ended
    uint64_t synced_ = 0;  // passes whose events are on storage
    bool raise_ = false;   // the counter asks for its next block
    std::deque<Waiting> waiting_;
    bool stop_ = false;
    std::thread thread_;
};

std::atomic<PassSync *> PassSync::gActive{nullptr};

// How many of the first n queued commands are binary ones, each of which
// ends in a signal that carries the service tag (an event or a comment).
uint32_t binaryCommandsAhead(uint32_t n)
{
    uint32_t binary = 0;
    kql::EventQGuard guard;
    KQLGlobalsData *block = piKQLGlobalsData;
    if (block == nullptr || block->pgKQLEventQ == nullptr)
        return 0;
    const SMSLListEntry *entry = block->pgKQLEventQ->pHead;
    for (uint32_t i = 0; i < n && entry != nullptr; i++, entry = entry->pNext)
        if (entry->dataSize >= KQL_CMD_HDR_LEN && !isXmlCommand(kql_get_u32(entry->pData)))
            binary++;
    return binary;
}

// The service-tag lookups for the signals of the next n commands, sent
// together so that the worker does not wait out one round trip per event.
void lookAhead(uint32_t n)
{
    if (KQLServiceManager() != nullptr)
        KQLLookServiceTagAhead(binaryCommandsAhead(n));
}

// One drain pass: at most 20 removals, empty ones included. The debug-log
// lines of the pass are written together at its end.
void drainPass(PassSync &sync)
{
    bool handled = false;
    std::vector<kql::DurableAck> acks;
    uint32_t n = std::min(IKQLGetEventQSize(), KQL_WORKER_COMMANDS_PER_PASS);
    if (n == 0)
        return;
    dlog_batch_begin();
    lookAhead(n);
    KQLRemoteRowsBeginPass();
    for (uint32_t i = 0; i < n; i++) {
        SMSLListEntry *entry = nullptr;
        kql::DurableAck ack;
        bool durable = false;
        {
            kql::EventQGuard guard;
            if (KQLGlobalsData *block = piKQLGlobalsData) {
                entry = SMSLListRemoveEntryAtHead(block->pgKQLEventQ);
                if (entry != nullptr) {
                    block->eventQSize--;
                    durable = kql::takeDurable(entry, ack);
                }
            }
        }
        if (entry == nullptr)
            continue;
        if (durable)
            kql::beginOutcome(ack);
        uint32_t status = dispatchCommand(entry->pData, entry->dataSize);
        if (durable) {
            kql::endOutcome();
            if (ack.status == KQL_STATUS_SUCCESS)
                ack.status = status;
            acks.push_back(ack);
        }
        SMSLListEntryFree(entry);
        handled = true;
    }
    // The pass's remote-support rows, in one transaction, before the pass's
    // sync covers them; then the signals held for them.
    KQLRemoteRowsEndPass();
    KQLReleaseHeldSignals();
    // The next pass's lookups travel while this one is forced to storage;
    // with nothing queued, the answers not taken are dropped.
    if (uint32_t next = std::min(IKQLGetEventQSize(), KQL_WORKER_COMMANDS_PER_PASS))
        lookAhead(next);
    else
        KQLForgetLookupsAhead();
    if (handled)
        sync.endPass(std::move(acks));
    dlog_batch_end();
}

bool exiting() { return IKQLGlobalsGetExitingFlag() != 0; }

// Archives when the log files reached the size threshold or the store holds
// too many events; true when an archive ran.
bool archiveIfDue(uint32_t sizeThreshold, PassSync &sync)
{
    uint32_t size = 0;
    ops().getLogSize(&size);
    uint32_t count = IKQLGetEndSeqNum() + 1 - IKQLGetStartSeqNum();
    if (size < sizeThreshold && count <= gGetArchiveTriggerCount)
        return false;
    sync.finish();
    KQLLOG(DLOG_PROGRESS, "IKQLThreadWorker: archiving, log size %u, %u events", size, count);
    if (ops().archive(1) != KQL_STATUS_SUCCESS) {
        uint32_t status = ops().rearrangeOnArchiveFailure();
        if (status != KQL_STATUS_SUCCESS)
            KQLLOG(DLOG_ERROR, "IKQLThreadWorker: RearrangeCacheOnArchiveFailure returned %u",
                   status);
    }
    return true;
}

void waitWhileArchiving(PassSync &sync)
{
    while (IKQLGetPopStatus() == KQL_POP_STATUS_ARCHIVING && !exiting()) {
        sync.finish();
        IKQLWorkerThreadWait();
    }
}

// Waits for work. Once the worker has been idle for KQL_REST_MS, the counter
// attribute takes the exact next number; until then the block set ahead of
// the numbers given out stands for it, so that events that keep coming
// write one block in 64 events rather than an exact number and a new block
// for each of them. Never below a number given out.
void waitForWork()
{
    if (IKQLWorkerThreadWaitFor(KQL_REST_MS) != SM_STATUS_TIMED_OUT)
        return;
    KQLSaveEventSeqNumber();
    IKQLWorkerThreadWait();
}

// Spooled commands the queue had no room for at start are replayed once
// the worker has emptied the queue.
bool gSpoolLeft = false;

// How long the worker goes on with the queued commands once it is asked to
// stop; what is left then is spooled. KQL_STOP_DRAIN_MS sets it (tests).
std::chrono::milliseconds stopDrainBound()
{
    const char *setting = std::getenv("KQL_STOP_DRAIN_MS");
    if (setting != nullptr && *setting != '\0')
        return std::chrono::milliseconds(std::strtoul(setting, nullptr, 10));
    return std::chrono::milliseconds(KQL_STOP_DRAIN_MS);
}

// Whether the worker runs its loop, and whom to tell when it has ended.
std::mutex gStopMutex;
bool gWorkerServing = false;
IKQLLoopCallback gStopDone = nullptr;

void setServing(bool serving)
{
    IKQLLoopCallback done = nullptr;
    {
        std::lock_guard<std::mutex> lock(gStopMutex);
        gWorkerServing = serving;
        if (!serving)
            std::swap(done, gStopDone);
    }
    if (done != nullptr && OneWayChannel_Execute(done, nullptr, 0, 0) != 0)
        KQLLOG(DLOG_PROGRESS, "IKQLThreadWorker: the end of the stop was not posted");
}

// The commands still queued, in order, written to the spool that the next
// start replays.
void spoolQueued()
{
    std::vector<uint8_t> blocks;
    std::vector<kql::DurableAck> acks;
    uint32_t count = 0;
    {
        kql::EventQGuard guard;
        KQLGlobalsData *block = piKQLGlobalsData;
        while (SMSLListEntry *entry = block != nullptr ? SMSLListRemoveEntryAtHead(block->pgKQLEventQ)
                                                       : nullptr) {
            block->eventQSize--;
            uint8_t length[4];
            kql_put_u32(length, entry->dataSize);
            const size_t at = blocks.size();
            blocks.insert(blocks.end(), length, length + 4);
            blocks.insert(blocks.end(), entry->pData, entry->pData + entry->dataSize);
            // The replay queues before the log is loaded, when a comment
            // command's range check would refuse every comment; a record
            // command with a sequence number is the same comment to the
            // worker, checked when it is handled.
            if (entry->dataSize >= KQL_CMD_HDR_LEN &&
                kql_get_u32(entry->pData) == KQ_LOG_EVENT_INSERT_COMMENT)
                kql_put_u32(blocks.data() + at + 4, KQ_LOG_EVENT_INSERT_EVENT);
            kql::DurableAck ack;
            if (kql::takeDurable(entry, ack))
                acks.push_back(ack);
            SMSLListEntryFree(entry);
            count++;
        }
    }
    // Not in the log yet: their callers learn that the service stopped first.
    for (const kql::DurableAck &ack : acks)
        ack.answer(KQL_STATUS_NOT_RUNNING);
    if (count == 0)
        return;
    if (KQLAppendToSpool(blocks.data(), static_cast<uint32_t>(blocks.size())) != KQL_STATUS_SUCCESS)
        KQLLOG(DLOG_ERROR, "IKQLThreadWorker: %u queued commands could not be spooled; lost", count);
    else
        KQLLOG(DLOG_RESULT, "IKQLThreadWorker: %u queued commands spooled for the next start", count);
}

// The stop: the queued commands are handled, archives included, as long as
// the bound allows; what is left is spooled. The service's own events that
// the last passes submit are taken meanwhile.
void drainAtStop(uint32_t sizeThreshold, PassSync &sync)
{
    const auto deadline = std::chrono::steady_clock::now() + stopDrainBound();
    if (uint32_t queued = IKQLGetEventQSize())
        KQLLOG(DLOG_RESULT, "IKQLThreadWorker: stopping; %u commands queued", queued);
    IKQLSetDrainingAtStop(1);
    while (IKQLGetEventQSize() != 0 && std::chrono::steady_clock::now() < deadline) {
        drainPass(sync);
        archiveIfDue(sizeThreshold, sync);
    }
    IKQLSetDrainingAtStop(0);
    spoolQueued();
}

bool startUp()
{
    IKQLSetPopStatus(KQL_POP_STATUS_LOADING);
    ops().removeTempExportFiles();
    uint32_t status = ops().replaySpool();
    gSpoolLeft = status == KQL_STATUS_QUEUE_FULL;
    if (status != KQL_STATUS_SUCCESS)
        KQLLOG(DLOG_PROGRESS, "IKQLThreadWorker: DeSerializeDMDownKQLog returned %d",
               static_cast<int>(status));
    KQLForgetSavedEventSeqNumber();
    status = ops().load();
    KQLTrimHeapAfterBulk();
    IKQLSetPopStatus(status);
    if (status != KQL_STATUS_SUCCESS) {
        KQLLOG(DLOG_ERROR, "IKQLThreadWorker: IKQLLoad returned %d", static_cast<int>(status));
        return false;
    }
    if (gGetArchiveTriggerCount > gMaxNumEventsCached)
        gGetArchiveTriggerCount = gMaxNumEventsCached;
    return true;
}

}  // namespace

extern "C" int IKQLDurableByPass(void)
{
    const char *setting = std::getenv("KQL_DURABLE");
    return setting == nullptr || std::strcmp(setting, "0") != 0 ? 1 : 0;
}

extern "C" void IKQLSetWorkerOps(const IKQLWorkerOps *custom)
{
    if (custom == nullptr) {
        gOps.store(&kDefaultOps, std::memory_order_release);
        return;
    }
    gCustomOps = *custom;
    gOps.store(&gCustomOps, std::memory_order_release);
}

extern "C" void IKQLThreadWorker(void *)
{
    KQLLOG(DLOG_TRACE, "IKQLThreadWorker: Enter");
    const uint32_t sizeThreshold = gGetArchiveThreshold;
    const bool durable = IKQLDurableByPass() != 0;
    KQLLOG(DLOG_RESULT, "IKQLThreadWorker: events forced to storage after each pass: %s",
           durable ? "yes" : "no");
    if (!startUp())
        return;

    setServing(true);
    PassSync sync(durable);
    bool checkArchiving = true;
    for (;;) {
        if (checkArchiving)
            waitWhileArchiving(sync);
        checkArchiving = true;
        drainPass(sync);
        if (exiting()) {
            drainAtStop(sizeThreshold, sync);
            KQLLOG(DLOG_RESULT, "IKQLThreadWorker: Exiting thread");
            sync.finish();
            KQLSaveEventSeqNumberAtExit();
            KQLCloseStoreFiles();
            KQLRemoteRowsClose();
            setServing(false);
            return;
        }
        if (archiveIfDue(sizeThreshold, sync))
            continue;
        if (gSpoolLeft && IKQLGetEventQSize() == 0)
            gSpoolLeft = ops().replaySpool() == KQL_STATUS_QUEUE_FULL;
        if (IKQLGetEventQSize() != 0)
            continue;
        sync.finish();
        waitForWork();
        if (IKQLGetPopStatus() == KQL_POP_STATUS_ARCHIVING)
            IKQLWorkerThreadWait();
        else
            checkArchiving = false;
    }
}

extern "C" uint32_t IKQLThreadStart(void)
{
    if (piKQLGlobalsData == nullptr) {
        KQLLOG(DLOG_ERROR, "IKQLThreadStart: no shared state");
        return KQL_STATUS_NULL_OR_INVALID;
    }
    bool running;
    {
        kql::GlobalsGuard guard;
        running = piKQLGlobalsData->workerThread != nullptr;
    }
    if (running) {
        KQLLOG(DLOG_RESULT, "IKQLThreadStart: the worker thread already runs");
        return KQL_STATUS_SUCCESS;
    }
    void *thread = SMThreadStart(IKQLThreadWorker, nullptr);
    if (thread == nullptr) {
        KQLLOG(DLOG_ERROR, "IKQLThreadStart: failed to start the worker thread");
        return KQL_STATUS_NO_MEMORY;
    }
    IKQLGlobalsSetWorkerThreadPtr(thread);
    return KQL_STATUS_SUCCESS;
}

extern "C" uint32_t IKQLThreadStop(void)
{
    void *thread = IKQLGlobalsSetWorkerThreadPtr(nullptr);
    if (thread == nullptr)
        return KQL_STATUS_SUCCESS;
    return static_cast<uint32_t>(SMThreadStop(thread));
}

extern "C" uint32_t IKQLAttachThreads(void)
{
    KQLLOG(DLOG_TRACE, "IKQLAttachThreads: Enter");
    IKQLGlobalsSetExitingFlag(0);
    uint32_t status = IKQLThreadStart();
    if (status != KQL_STATUS_SUCCESS)
        KQLLOG(DLOG_ERROR, "IKQLAttachThreads: IKQLThreadStart returned %u", status);
    return status;
}

extern "C" int IKQLBeginStop(IKQLLoopCallback done)
{
    bool serving;
    {
        std::lock_guard<std::mutex> lock(gStopMutex);
        serving = gWorkerServing;
        gStopDone = serving ? done : nullptr;
    }
    KQLLOG(DLOG_RESULT, "IKQLBeginStop: %s", serving ? "the worker ends its work" : "no worker runs");
    IKQLGlobalsSetExitingFlag(1);
    IKQLWorkerThreadSet();
    return serving ? 1 : 0;
}

extern "C" uint32_t IKQLDetachThreads(void)
{
    KQLLOG(DLOG_TRACE, "IKQLDetachThreads: Enter");
    IKQLGlobalsSetExitingFlag(1);
    IKQLWorkerThreadSet();
    return IKQLThreadStop();
}
