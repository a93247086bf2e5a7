// The event queue and the worker thread, run against recording operations so
// that the queue's rules, the order of handling and the passes show.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "engine/ikqlglobals.h"
#include "engine/ikqlthreads.h"
#include "engine/kqlownevents.h"
#include "platform/sm.h"
#include "records/kqlstatus.h"
#include "store/kqlappend.h"
#include "tests/support/test_root.hpp"

namespace {

using namespace std::chrono_literals;

// What the worker did, in order, shared with the recording operations.
struct Journal {
    // The test thread and the worker share the journal. The mutex guards the steps and the gate;
    // the statuses and sizes below are set by the tests before the worker is attached.
    std::mutex mutex;
    // One condition serves two kinds of waiter, tests waiting for a step and the load waiting for
    // its gate, so each change notifies all of them.
    std::condition_variable changed;
    std::vector<std::string> steps;
    bool loadGateOpen = true;
    // What the load operation returns. A value other than 0 becomes the populator status and ends
    // the worker.
    uint32_t loadStatus = 0;
    uint32_t logSize = 0;
    uint32_t archiveStatus = 0;
    int spoolLeft = 0;  // replays that still find commands the queue had no room for

    void add(std::string step)
    {
        {
            // The inner block releases the mutex before the notification, so a woken waiter does
            // not run straight into a held lock.
            std::lock_guard<std::mutex> lock(mutex);
            steps.push_back(std::move(step));
        }
        changed.notify_all();
    }

    bool waitFor(const std::string &step, long times = 1, std::chrono::milliseconds timeout = 10s)
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate counts the whole journal, including steps recorded before this call, so a
        // step that came early is not missed. With `times` = 3, the third occurrence since the
        // start of the test ends the wait.
        if (changed.wait_for(lock, timeout,
                             [&] { return std::count(steps.begin(), steps.end(), step) >= times; }))
            return true;
        // wait_for returns with the lock held even after a timeout, so the steps can be listed
        // while the worker is kept from adding more.
        std::string seen;
        for (const auto &s : steps)
            seen += " " + s;
        kqltest::reportWait("step \"" + step + "\" not seen " + std::to_string(times) + " times; steps:" + seen);
        return false;
    }

    std::vector<std::string> snapshot()
    {
        // The copy lets a test inspect the steps while the worker goes on recording.
        std::lock_guard<std::mutex> lock(mutex);
        return steps;
    }

    void openLoadGate()
    {
        {
            // The flag changes under the mutex. Otherwise the change could fall between the load's
            // look at the flag and its going to sleep, and the notification would be lost.
            std::lock_guard<std::mutex> lock(mutex);
            loadGateOpen = true;
        }
        changed.notify_all();
    }
};

// The operations are plain functions without a context argument, so they find the current test's
// journal here. SetUp() sets it before a worker can run, and TearDown() clears it after the worker
// has been detached.
Journal *gJournal = nullptr;

// Declared early because the spool operation below queues a command. The default for `seq` stands
// here and may not be repeated at the definition.
std::vector<uint8_t> recordCommand(uint32_t type, const char *id, uint32_t seq = 0);
uint32_t insert(const std::vector<uint8_t> &command);

std::string idOf(const KQLogEventHeader *record)
{
    char id[13];
    KQLRecCopyMessageID(record, id);
    return id;
}

// What a successful archive or its fallback does to the measures.
void shrinkLog()
{
    // Both measures that lead to an archive drop together: the size becomes 0 and the range
    // shrinks to its last number, so the next test between passes finds nothing to archive.
    gJournal->logSize = 0;
    IKQLSetStartSeqNum(IKQLGetEndSeqNum());
}

// The entries are matched to the members of IKQLWorkerOps by position, so their order must follow
// that type.
const IKQLWorkerOps kRecordingOps = {
    [] { gJournal->add("cleanup"); return 0u; },
    [] {
        // With spoolLeft = 3, the first three calls each queue one SPL001 and report a full queue,
        // which asks for another replay. The fourth finds 0 left and returns success.
        gJournal->add("spool");
        if (gJournal->spoolLeft == 0)
            return 0u;
        // As the real replay does: queue what fits, keep the rest.
        gJournal->spoolLeft--;
        insert(recordCommand(0, "SPL001"));
        return KQL_STATUS_QUEUE_FULL;
    },
    [] {
        // The step is recorded before the lock is taken, because add() locks the same mutex and
        // would deadlock. It also means that "load" in the journal shows the load has begun, not
        // that it has finished.
        gJournal->add("load");
        std::unique_lock<std::mutex> lock(gJournal->mutex);
        gJournal->changed.wait(lock, [] { return gJournal->loadGateOpen; });
        return gJournal->loadStatus;
    },
    [](KQLogEventHeader *r) { gJournal->add("event " + idOf(r)); return 0u; },
    [](KQLogEventHeader *r) { gJournal->add("comment " + std::to_string(KQLRecSeqNumber(r))); return 0u; },
    [](KQLogEventData *c) { gJournal->add("xml " + std::to_string(kql_get_u32(c))); return 0u; },
    [](uint32_t *size) { *size = gJournal->logSize; gJournal->add("size"); return 0u; },
    [](uint32_t rewrite) {
        // A failed archive leaves the measures as they are, so it is then up to the rearrange step
        // to shrink the log.
        gJournal->add("archive " + std::to_string(rewrite));
        if (gJournal->archiveStatus == 0)
            shrinkLog();
        return gJournal->archiveStatus;
    },
    [] {
        gJournal->add("rearrange");
        shrinkLog();
        return 0u;
    },
};

// Builds a command header, with the type in its first four bytes, followed by a record that is a
// bare header without items. The record's size covers just that header, so it matches what the
// command holds.
std::vector<uint8_t> recordCommand(uint32_t type, const char *id, uint32_t seq)
{
    std::vector<uint8_t> command(KQL_CMD_HDR_LEN + KQL_HDR_LEN, 0);
    kql_put_u32(command.data(), type);
    uint8_t *record = command.data() + KQL_CMD_HDR_LEN;
    KQLRecSetSize(record, KQL_HDR_LEN);
    KQLRecSetSeqNumber(record, seq);
    KQLRecSetMessageID(record, id, 11);
    return command;
}

std::vector<uint8_t> xmlCommand(uint32_t type, const std::string &text)
{
    // The extra byte stays 0 and terminates the text. The worker drops an XML command that lacks
    // it.
    std::vector<uint8_t> command(KQL_CMD_HDR_LEN + text.size() + 1, 0);
    kql_put_u32(command.data(), type);
    std::memcpy(command.data() + KQL_CMD_HDR_LEN, text.data(), text.size());
    return command;
}

// Many callers pass a temporary that is gone when the call returns, so the queue has to work from
// its own copy of the bytes.
uint32_t insert(const std::vector<uint8_t> &command)
{
    return InsertEventIntoEventQ(command.data(), static_cast<uint32_t>(command.size()));
}

// A timeout of 0 looks at the signal without waiting. Seeing it also clears it, which the later
// checks for "no wake-up" depend on.
bool workerWasWoken() { return SMEventWait(piKQLGlobalsData->pgSignalKQLWorkerThread, 0) == 0; }

class EventQueue : public kqltest::KqlTest {
protected:
    void SetUp() override
    {
        KqlTest::SetUp();
        // The journal and the operations are in place before the globals exist, so a worker
        // attached later cannot meet an operation without a journal.
        gJournal = &journal_;
        IKQLSetWorkerOps(&kRecordingOps);
        ASSERT_EQ(IKQLGlobalsAlloc(), KQL_STATUS_SUCCESS);
    }

    void TearDown() override
    {
        // The gate opens first, because a worker still held in the load could not come to its end.
        // The globals and the journal are given up after the detach, since the worker uses both
        // until then.
        journal_.openLoadGate();
        IKQLDetachThreads();
        IKQLGlobalsFree();
        IKQLSetWorkerOps(nullptr);
        gJournal = nullptr;
        KqlTest::TearDown();
    }

    // A queue that accepts commands while no worker drains it.
    void openWithoutWorker(uint32_t popStatus = KQL_POP_STATUS_READY)
    {
        // Clearing the exiting flag is what makes inserts acceptable here; without attached
        // threads they are otherwise refused as not running.
        IKQLGlobalsSetExitingFlag(0);
        IKQLSetPopStatus(popStatus);
    }

    // Attaches the worker and waits until it has loaded and opened the queue.
    void startWorker()
    {
        ASSERT_EQ(IKQLAttachThreads(), KQL_STATUS_SUCCESS);
        // 2000 rounds of 5 ms give the worker at least ten seconds to finish its load.
        for (int i = 0; i < 2000 && IKQLGetPopStatus() != KQL_POP_STATUS_READY; i++)
            std::this_thread::sleep_for(5ms);
        ASSERT_EQ(IKQLGetPopStatus(), KQL_POP_STATUS_READY);
    }

    void startWorkerHeldInLoad()
    {
        // The gate is closed before the thread starts, or the worker could pass through the load
        // before the test gets to hold it.
        journal_.loadGateOpen = false;
        ASSERT_EQ(IKQLAttachThreads(), KQL_STATUS_SUCCESS);
        ASSERT_TRUE(journal_.waitFor("load"));
    }

    Journal journal_;
};

}  // namespace

TEST_F(EventQueue, RefusesWhileTheEngineIsNotRunning)
{
    const auto command = recordCommand(0, "TST001");
    EXPECT_EQ(InsertEventIntoEventQ(nullptr, 40), KQL_STATUS_NULL_OR_INVALID);
    // Three bytes cannot even hold the four-byte command type.
    EXPECT_EQ(InsertEventIntoEventQ(command.data(), 3), KQL_STATUS_NULL_OR_INVALID);
    EXPECT_EQ(insert(command), KQL_STATUS_NOT_RUNNING) << "allocated, threads not attached";
    ASSERT_EQ(IKQLAttachThreads(), KQL_STATUS_SUCCESS);
    // Waiting for the load makes sure the worker was really running, so the detach ends a live
    // thread.
    ASSERT_TRUE(journal_.waitFor("load"));
    EXPECT_EQ(IKQLDetachThreads(), KQL_STATUS_SUCCESS);
    EXPECT_EQ(insert(command), KQL_STATUS_NOT_RUNNING) << "after detaching";
}

TEST_F(EventQueue, FollowsThePopulatorStatus)
{
    openWithoutWorker(KQL_POP_STATUS_NOT_READY);
    EXPECT_EQ(insert(recordCommand(0, "TST001")), KQL_STATUS_DATA_NOT_READY);

    IKQLSetPopStatus(KQL_POP_STATUS_READY);
    IKQLSetStartSeqNum(10);
    IKQLSetEndSeqNum(20);
    // The range 10 to 20 includes both ends: 5 and 21 are refused, 10 and 20 are taken.
    EXPECT_EQ(insert(recordCommand(KQ_LOG_EVENT_INSERT_COMMENT, "", 5)), KQL_STATUS_SEQ_NOT_FOUND);
    EXPECT_EQ(insert(recordCommand(KQ_LOG_EVENT_INSERT_COMMENT, "", 21)), KQL_STATUS_SEQ_NOT_FOUND);
    EXPECT_EQ(insert(recordCommand(KQ_LOG_EVENT_INSERT_COMMENT, "", 10)), 0u);
    EXPECT_EQ(insert(recordCommand(KQ_LOG_EVENT_INSERT_COMMENT, "", 20)), 0u);
    EXPECT_EQ(insert(recordCommand(KQ_LOG_EVENT_INSERT_EVENT, "", 5)), 0u) << "type 0 is not checked";
    EXPECT_TRUE(workerWasWoken());
    EXPECT_EQ(InsertEventIntoEventQ(recordCommand(8, "", 10).data(), 8), KQL_STATUS_NULL_OR_INVALID);

    IKQLSetPopStatus(KQL_POP_STATUS_ARCHIVING);
    EXPECT_EQ(insert(recordCommand(KQ_LOG_EVENT_INSERT_COMMENT, "", 10)), KQL_STATUS_ARCHIVING);
    EXPECT_EQ(insert(xmlCommand(KQ_LOG_EVENT_INSERT_COMMENT_XML, "<Records/>")), KQL_STATUS_ARCHIVING);
    EXPECT_EQ(insert(xmlCommand(KQ_LOG_EVENT_INSERT_EVENT_XML, "<Records/>")), 0u);
    // 99 lies outside the range, yet the answer is the archiving status, so that status is tested
    // before the sequence number.
    EXPECT_EQ(insert(recordCommand(KQ_LOG_EVENT_INSERT_COMMENT, "", 99)), KQL_STATUS_ARCHIVING);
    EXPECT_FALSE(workerWasWoken()) << "no wake-up while archiving";

    IKQLSetPopStatus(KQL_POP_STATUS_LOADING);
    EXPECT_EQ(insert(recordCommand(0, "TST001")), 0u);
    // The range is not loaded yet: a spooled comment is checked when the
    // worker handles it, after the load.
    IKQLSetStartSeqNum(0);
    IKQLSetEndSeqNum(0);
    EXPECT_EQ(insert(recordCommand(KQ_LOG_EVENT_INSERT_COMMENT, "", 5)), 0u);
    EXPECT_FALSE(workerWasWoken()) << "no wake-up while loading";

    IKQLSetPopStatus(4242);
    // A status outside the known ones is handed back to the caller unchanged.
    EXPECT_EQ(insert(recordCommand(0, "TST001")), 4242u) << "a load failure refuses everything";
    // Accepted so far: comments 10 and 20 and the event while ready, the event XML while
    // archiving, and one event and one comment while loading, six in all. The refused ones left
    // nothing behind.
    EXPECT_EQ(IKQLGetEventQSize(), 6u);
}

TEST_F(EventQueue, HoldsUpTo1025Commands)
{
    openWithoutWorker();
    const auto command = recordCommand(0, "TST001");
    for (int i = 0; i < 1025; i++)
        ASSERT_EQ(insert(command), 0u) << "command " << i + 1;
    // The 1026th command is refused and the size stays at 1025.
    EXPECT_EQ(insert(command), KQL_STATUS_QUEUE_FULL);
    EXPECT_EQ(IKQLGetEventQSize(), 1025u);
}

TEST_F(EventQueue, TheServicesOwnEventsFindRoomInAFullQueue)
{
    openWithoutWorker();
    const auto command = recordCommand(0, "TST001");
    for (int i = 0; i < 1025; i++)
        ASSERT_EQ(insert(command), 0u);
    ASSERT_EQ(insert(command), KQL_STATUS_QUEUE_FULL);

    const KQLOwnEvent *queued[] = {&KQLOwnFullExport,    &KQLOwnCacheExport,    &KQLOwnLogRecovered,
                                   &KQLOwnCommentsRecovered, &KQLOwnArchived, &KQLOwnArchiveFailed,
                                   &KQLOwnEventsLost,    &KQLOwnArchiveSpace,   &KQLOwnTestNotice,
                                   &KQLOwnLoginAggregate};
    for (const KQLOwnEvent *event : queued)
        EXPECT_EQ(IKQLSubmitOwnEvent(event, "argument", nullptr, nullptr), 0u) << event->messageID;
    EXPECT_EQ(insert(command), KQL_STATUS_QUEUE_FULL) << "others still find the queue full";

    // The queued notices carry their own agent, category and severity.
    std::vector<std::string> seen;
    // The queue is emptied by hand, as no worker runs. Entries come out in the order they went in:
    // the first 1025 are ordinary commands, and entry 1025 + n is the nth own event, counting from
    // 0.
    for (uint32_t i = 0; i < 1025 + std::size(queued); i++) {
        SMSLListEntry *entry = SMSLListRemoveEntryAtHead(piKQLGlobalsData->pgKQLEventQ);
        ASSERT_NE(entry, nullptr);
        // Taking an entry off the list does not change the counter. Without this line the inserts
        // further down would still find the queue full.
        piKQLGlobalsData->eventQSize--;
        const uint8_t *record = entry->pData + KQL_CMD_HDR_LEN;
        if (i >= 1025) {
            const KQLOwnEvent *event = queued[i - 1025];
            EXPECT_EQ(idOf(reinterpret_cast<const KQLogEventHeader *>(record)), event->messageID);
            EXPECT_EQ(KQLRecAgentID(record), event->agentID);
            EXPECT_EQ(KQLRecCategory(record), event->category);
            EXPECT_EQ(KQLRecSeverity(record), event->severity);
        }
        // `record` points into the entry, so the entry is freed after the last check on it.
        SMSLListEntryFree(entry);
    }

    // The room kept for them is bounded too.
    for (int i = 0; i < 1025; i++)
        ASSERT_EQ(insert(command), 0u);
    // Once the ordinary places are taken, own events can use the reserve and no more: the one
    // after it gets the same full status as other commands.
    for (uint32_t i = 0; i < gGetOwnEventQueueReserve; i++)
        ASSERT_EQ(IKQLSubmitOwnEvent(&KQLOwnArchived, "1", nullptr, nullptr), 0u) << i;
    EXPECT_EQ(IKQLSubmitOwnEvent(&KQLOwnArchived, "1", nullptr, nullptr), KQL_STATUS_QUEUE_FULL);
    EXPECT_EQ(IKQLGetEventQSize(), 1025u + gGetOwnEventQueueReserve);
    EXPECT_EQ(IKQLSubmitOwnEvent(nullptr, "1", nullptr, nullptr), KQL_STATUS_NULL_OR_INVALID);
    EXPECT_EQ(KQLFindOwnEvent("LOG203"), &KQLOwnArchived);
    EXPECT_EQ(KQLFindOwnEvent("TST001"), nullptr);
}

TEST_F(EventQueue, CommandsQueuedWhileLoadingRunAfterwardsInOrderTwentyPerPass)
{
    startWorkerHeldInLoad();
    EXPECT_EQ(IKQLGetPopStatus(), KQL_POP_STATUS_LOADING);
    for (int i = 0; i < 45; i++)
        ASSERT_EQ(insert(recordCommand(0, ("E" + std::to_string(i)).c_str())), 0u);
    // Gives a worker that wrongly started on the queue time to show it in the journal.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(journal_.snapshot(), (std::vector<std::string>{"cleanup", "spool", "load"}))
        << "nothing runs before the load completes";

    journal_.openLoadGate();
    ASSERT_TRUE(journal_.waitFor("size", 3));
    EXPECT_EQ(IKQLGetPopStatus(), KQL_POP_STATUS_READY);

    std::vector<std::string> expected = {"cleanup", "spool", "load"};
    for (int i = 0; i < 45; i++) {
        expected.push_back("event E" + std::to_string(i));
        // 45 commands make passes of 20, 20 and 5, so the size is asked for after E19, E39 and
        // E44.
        if (i == 19 || i == 39 || i == 44)
            expected.push_back("size");  // the archive test between passes
    }
    auto steps = journal_.snapshot();
    // The worker may have recorded further steps by now, so the tail is cut off. Taking the
    // smaller length leaves a journal that is too short as it is, and the comparison fails on it.
    steps.resize(std::min(steps.size(), expected.size()));
    EXPECT_EQ(steps, expected);
}

// Spooled commands the queue had no room for at start are replayed once the
// worker has emptied the queue, until the spool is done.
TEST_F(EventQueue, ASpoolLeftAtStartIsReplayedWhenTheQueueEmpties)
{
    journal_.spoolLeft = 3;
    startWorker();
    // One replay at the start and three later ones make four; the first three each queue an
    // SPL001.
    ASSERT_TRUE(journal_.waitFor("spool", 4));
    ASSERT_TRUE(journal_.waitFor("event SPL001", 3));
    // A fifth replay would come after the fourth, so it is given a moment to appear.
    std::this_thread::sleep_for(50ms);
    auto steps = journal_.snapshot();
    EXPECT_EQ(std::count(steps.begin(), steps.end(), "spool"), 4) << "no replay once the spool is done";
}

TEST_F(EventQueue, DispatchesByCommandType)
{
    startWorker();
    EXPECT_EQ(insert(recordCommand(KQ_LOG_EVENT_INSERT_EVENT, "EV1")), 0u);
    // Type 0 with an empty message ID goes to the comment operation, which records its sequence
    // number 7.
    EXPECT_EQ(insert(recordCommand(KQ_LOG_EVENT_INSERT_EVENT, "", 7)), 0u);
    for (uint32_t type : {1u, 3u, 4u, 9u})
        EXPECT_EQ(insert(xmlCommand(type, "<Records/>")), 0u);
    // Commands run in order, so once the last one is seen the others have been handled too.
    ASSERT_TRUE(journal_.waitFor("xml 9"));
    auto steps = journal_.snapshot();
    std::vector<std::string> handled;
    // Steps such as "size" are left out because their number depends on how the commands happen to
    // fall into passes.
    for (const auto &s : steps)
        if (s.rfind("event", 0) == 0 || s.rfind("comment", 0) == 0 || s.rfind("xml", 0) == 0)
            handled.push_back(s);
    EXPECT_EQ(handled, (std::vector<std::string>{"event EV1", "comment 7", "xml 1", "xml 3",
                                                 "xml 4", "xml 9"}));
}

TEST_F(EventQueue, DropsCommandsThatDoNotHoldTheirPayload)
{
    startWorker();
    auto oversized = recordCommand(0, "BIG1");
    KQLRecSetSize(oversized.data() + KQL_CMD_HDR_LEN, 500);  // claims more than the command holds
    auto unterminated = xmlCommand(1, "<Records/>");
    unterminated.pop_back();
    // Both commands are accepted at insertion; it is the worker that finds them faulty and drops
    // them.
    EXPECT_EQ(insert(oversized), 0u);
    EXPECT_EQ(insert(unterminated), 0u);
    EXPECT_EQ(insert(recordCommand(0, "OK1")), 0u);
    // OK1 was queued last, so its step shows that the worker has already passed the two bad
    // commands.
    ASSERT_TRUE(journal_.waitFor("event OK1"));
    for (const auto &s : journal_.snapshot()) {
        EXPECT_NE(s, "event BIG1");
        EXPECT_NE(s, "xml 1");
    }
    EXPECT_TRUE(logContains("holds no whole record"));
    EXPECT_TRUE(logContains("XML command without terminator"));
}

TEST_F(EventQueue, ALoadFailureClosesTheQueueForGood)
{
    journal_.loadStatus = 4242;
    ASSERT_EQ(IKQLAttachThreads(), KQL_STATUS_SUCCESS);
    ASSERT_TRUE(journal_.waitFor("load"));
    // "load" is recorded before the operation returns, so the failure status may follow a little
    // later. The loop allows it at least one second.
    for (int i = 0; i < 200 && IKQLGetPopStatus() != 4242; i++)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(IKQLGetPopStatus(), 4242u);
    EXPECT_EQ(insert(recordCommand(0, "TST001")), 4242u);
    EXPECT_TRUE(logContains("IKQLLoad returned 4242"));
    // Detaching succeeds even though the worker has already ended by itself.
    EXPECT_EQ(IKQLDetachThreads(), KQL_STATUS_SUCCESS);
}

// The worker ended with the failed load; a clear must not open a queue that
// nothing drains.
TEST_F(EventQueue, AClearAfterAFailedLoadKeepsTheQueueClosed)
{
    journal_.loadStatus = KQL_STATUS_TOO_MANY_TLVS;
    ASSERT_EQ(IKQLAttachThreads(), KQL_STATUS_SUCCESS);
    ASSERT_TRUE(journal_.waitFor("load"));
    for (int i = 0; i < 200 && IKQLGetPopStatus() != KQL_STATUS_TOO_MANY_TLVS; i++)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(IKQLGetPopStatus(), KQL_STATUS_TOO_MANY_TLVS);
    // The clear itself reports success; what must not change is the populator status, which goes
    // on refusing inserts.
    EXPECT_EQ(IKQLClearKQLog(), 0u);
    EXPECT_EQ(IKQLGetPopStatus(), KQL_STATUS_TOO_MANY_TLVS);
    EXPECT_EQ(insert(recordCommand(0, "TST001")), KQL_STATUS_TOO_MANY_TLVS);
    EXPECT_EQ(IKQLDetachThreads(), KQL_STATUS_SUCCESS);
}

TEST_F(EventQueue, ArchivesBetweenPassesWhenTheLogIsTooLargeOrTooFull)
{
    journal_.logSize = 943718;
    journal_.archiveStatus = KQL_STATUS_FAILURE;
    ASSERT_EQ(IKQLAttachThreads(), KQL_STATUS_SUCCESS);
    ASSERT_TRUE(journal_.waitFor("rearrange")) << "a failed archive falls back";
    auto steps = journal_.snapshot();
    auto archive = std::find(steps.begin(), steps.end(), "archive 1");
    ASSERT_NE(archive, steps.end());
    // Both neighbours exist: "rearrange" has been waited for, and the start-up steps come before
    // the first archive. The order shown is size, archive, fallback.
    EXPECT_EQ(*(archive + 1), "rearrange");
    EXPECT_EQ(*(archive - 1), "size");
}

TEST_F(EventQueue, ArchivesFromThe6101stEventHeld)
{
    // With a size of 0, the number of events held is left as the one reason to archive. Numbers 1
    // to 6100 are 6100 events, and moving the end to 6101 adds the one that tips it.
    journal_.logSize = 0;
    IKQLSetStartSeqNum(1);
    IKQLSetEndSeqNum(6100);
    startWorkerHeldInLoad();
    journal_.openLoadGate();
    ASSERT_TRUE(journal_.waitFor("size"));
    // An archive would follow the "size" step, so the test waits a little before concluding that
    // none came.
    std::this_thread::sleep_for(50ms);
    auto steps = journal_.snapshot();
    EXPECT_EQ(std::count(steps.begin(), steps.end(), "archive 1"), 0) << "6100 events: no archive";

    IKQLSetEndSeqNum(6101);
    // Changing the end number does not wake the worker. A command does, and the test for an
    // archive follows its pass.
    EXPECT_EQ(insert(recordCommand(0, "WAKE")), 0u);
    ASSERT_TRUE(journal_.waitFor("archive 1"));
}
