// Shared state: allocation and its unwinding, accessors without state,
// clearing, and the tuning values.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/ikqlglobals.h"
#include "engine/ikqlthreads.h"
#include "platform/cfgstore.h"
#include "platform/sm.h"
#include "platform/smfault.h"
#include "records/kqlstatus.h"
#include "tests/support/test_root.hpp"

namespace {

// Drives the engine's shared state through its whole life: absent, partly built, allocated,
// filled, cleared and freed. The state sits in process-wide globals, so the fixture frees it after
// each test and the next one starts without it. Tests that queue events first allocate, then lower
// the exiting flag and mark population ready, because a fresh allocation starts with both gates
// closed. Leaks are caught by comparing the live-object count before and after.
class Globals : public kqltest::KqlTest {
protected:
    void TearDown() override
    {
        // Runs even when a test never allocated or has already freed, so the free must accept
        // missing state.
        IKQLGlobalsFree();
        KqlTest::TearDown();
    }
};

// Builds the smallest event command: a command header starting with the type, then one record
// header with no payload behind it. The rest stays zero.
std::vector<uint8_t> eventCommand(uint32_t type = KQ_LOG_EVENT_INSERT_EVENT, uint32_t seq = 0)
{
    std::vector<uint8_t> command(KQL_CMD_HDR_LEN + KQL_HDR_LEN, 0);
    kql_put_u32(command.data(), type);
    // The record's size counts its own header only, not the command header in front of it.
    KQLRecSetSize(command.data() + KQL_CMD_HDR_LEN, KQL_HDR_LEN);
    KQLRecSetSeqNumber(command.data() + KQL_CMD_HDR_LEN, seq);
    return command;
}

}  // namespace

TEST_F(Globals, AccessorsWithoutStateAnswerAsIfExiting)
{
    ASSERT_EQ(piKQLGlobalsData, nullptr);
    EXPECT_EQ(IKQLGlobalsGetExportFlag(), 1);
    EXPECT_EQ(IKQLGlobalsGetExitingFlag(), 1);
    // With no state there is nowhere to store the 0, so the setter answers 1 and the next read
    // still gives 1.
    EXPECT_EQ(IKQLGlobalsSetExitingFlag(0), 1);
    EXPECT_EQ(IKQLGlobalsGetExitingFlag(), 1);
    EXPECT_EQ(IKQLGlobalsSetExportFlag(0), 1);
    EXPECT_EQ(IKQLGlobalsSetWorkerThreadPtr(reinterpret_cast<void *>(0x1)), nullptr);
    const auto command = eventCommand();
    EXPECT_EQ(InsertEventIntoEventQ(command.data(), static_cast<uint32_t>(command.size())),
              KQL_STATUS_NOT_RUNNING);
    // Stopping when nothing was started counts as success.
    EXPECT_EQ(IKQLThreadStop(), KQL_STATUS_SUCCESS);
}

TEST_F(Globals, AllocationSetsTheInitialState)
{
    // The key has to be set before the allocation, which is when the aggregation flag takes its
    // value.
    ASSERT_EQ(CfgSetAttribute(KQL_AGGREGATION_KEY, "1"), CFG_STATUS_SUCCESS);
    ASSERT_EQ(IKQLGlobalsAlloc(), KQL_STATUS_SUCCESS);
    ASSERT_NE(piKQLGlobalsData, nullptr);
    EXPECT_EQ(IKQLGetPopStatus(), KQL_POP_STATUS_NOT_READY);
    EXPECT_EQ(IKQLGlobalsGetExitingFlag(), 1);
    EXPECT_EQ(IKQLGlobalsGetExportFlag(), 0);
    // The setter returns the previous value: 0 comes back here, and the next read gives the 1 just
    // stored.
    EXPECT_EQ(IKQLGlobalsSetExportFlag(1), 0);
    EXPECT_EQ(IKQLGlobalsGetExportFlag(), 1);
    EXPECT_EQ(IKQLGetEventQSize(), 0u);
    EXPECT_EQ(IKQLGetStartSeqNum(), 0u);
    EXPECT_EQ(IKQLGetEndSeqNum(), 0u);
    EXPECT_EQ(gIsLoggingAggregationEnable, 1);

    // The two arrays pair up by position, so a new tuning value needs an entry at the same index
    // in both; index 2, for example, expects 943718 in gGetArchiveThreshold.
    const uint32_t expected[] = {6144, 1024, 943718, 104856, 6100, 10, 1000, 86400};
    const uint32_t actual[] = {gMaxNumEventsCached,           gGetNumEventQueueFull,
                               gGetArchiveThreshold,          gGetLogSizeArchive,
                               gGetArchiveTriggerCount,       gPercentageEventsToRetain,
                               gNumberOfPreviousEventsForDup, gNumberOfSecForDup};
    for (size_t i = 0; i < std::size(expected); i++)
        EXPECT_EQ(actual[i], expected[i]) << "tuning value " << i;

    IKQLGlobalsFree();
    // The setting is not copied as a number: "1" enables aggregation, while "2" leaves the flag at
    // 0.
    ASSERT_EQ(CfgSetAttribute(KQL_AGGREGATION_KEY, "2"), CFG_STATUS_SUCCESS);
    ASSERT_EQ(IKQLGlobalsAlloc(), KQL_STATUS_SUCCESS);
    EXPECT_EQ(gIsLoggingAggregationEnable, 0);
    IKQLGlobalsFree();
    EXPECT_EQ(piKQLGlobalsData, nullptr);
    EXPECT_EQ(piKQLGlobalsLock, nullptr);
}

TEST_F(Globals, EveryFailedCreationUnwindsEverything)
{
    // The allocation makes eleven runtime objects; fail each in turn.
    const char *failed[] = {"Failed to create piKQLThreadLock.",
                            "failed to allocate piKQLGlobalsLock",
                            "failed to allocate piKQLAggregateThreadLock",
                            "failed to allocate piKQLGlobalsData",
                            "failed to allocate rwLock",
                            "failed to allocate pgLogCache",
                            "failed to allocate pgKQLEventQMutex",
                            "failed to allocate pgKQLEventQ",
                            "failed to allocate pgSignalKQLWorkerThread",
                            "failed to allocate pgPopStatusMutex",
                            "failed to allocate piKQLDebugLogThreadLock"};
    // Taken once before the loop, so an object leaked by one round also shows in the later ones.
    const int64_t baseline = SMLiveObjectCount();
    for (uint32_t n = 0; n < std::size(failed); n++) {
        // Lets n creations succeed and fails the next one: n = 0 fails the first object, n = 10
        // the eleventh after ten were made. The messages must therefore stay in creation order.
        SMFaultArm(SM_FAULT_CREATE, n, 1);
        EXPECT_EQ(IKQLGlobalsAlloc(), KQL_STATUS_NO_MEMORY) << "creation " << n;
        SMFaultDisarm();
        EXPECT_EQ(piKQLGlobalsData, nullptr);
        EXPECT_EQ(piKQLGlobalsLock, nullptr);
        EXPECT_EQ(piKQLThreadLock, nullptr);
        EXPECT_EQ(piKQLAggregateThreadLock, nullptr);
        EXPECT_EQ(piKQLDebugLogThreadLock, nullptr);
        EXPECT_EQ(SMLiveObjectCount(), baseline) << "left behind after failing creation " << n;
        EXPECT_TRUE(logContains(failed[n])) << failed[n];
    }
    // Index 11 lies past the last creation, so the armed fault never fires and the allocation
    // succeeds. A twelfth object would fail here until the list gets its message.
    SMFaultArm(SM_FAULT_CREATE, static_cast<uint32_t>(std::size(failed)), 1);
    EXPECT_EQ(IKQLGlobalsAlloc(), KQL_STATUS_SUCCESS);
    SMFaultDisarm();
    IKQLGlobalsFree();
    EXPECT_EQ(SMLiveObjectCount(), baseline);
}

TEST_F(Globals, ClearCacheEmptiesTheQueueAndTheRange)
{
    ASSERT_EQ(IKQLGlobalsAlloc(), KQL_STATUS_SUCCESS);
    IKQLGlobalsSetExitingFlag(0);
    IKQLSetPopStatus(KQL_POP_STATUS_READY);
    // A range other than zero makes the reset visible. Inserted events carry sequence 0, outside 3
    // to 7, and are still accepted.
    IKQLSetStartSeqNum(3);
    IKQLSetEndSeqNum(7);
    // Counted after the allocation, so the state's own objects are included and only the queued
    // commands can change the figure.
    const int64_t before = SMLiveObjectCount();
    const auto command = eventCommand();
    for (int i = 0; i < 5; i++)
        ASSERT_EQ(InsertEventIntoEventQ(command.data(), static_cast<uint32_t>(command.size())), 0u);
    EXPECT_EQ(IKQLGetEventQSize(), 5u);
    IKQLClearCache();
    EXPECT_EQ(IKQLGetEventQSize(), 0u);
    EXPECT_EQ(IKQLGetStartSeqNum(), 0u);
    EXPECT_EQ(IKQLGetEndSeqNum(), 0u);
    EXPECT_EQ(SMLiveObjectCount(), before) << "queued commands are freed";
}

TEST_F(Globals, FreeReleasesQueuedCommands)
{
    // Counted before the allocation, so the free must give back the state as well as the three
    // commands still queued.
    const int64_t baseline = SMLiveObjectCount();
    ASSERT_EQ(IKQLGlobalsAlloc(), KQL_STATUS_SUCCESS);
    IKQLGlobalsSetExitingFlag(0);
    IKQLSetPopStatus(KQL_POP_STATUS_READY);
    const auto command = eventCommand();
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(InsertEventIntoEventQ(command.data(), static_cast<uint32_t>(command.size())), 0u);
    IKQLGlobalsFree();
    EXPECT_EQ(SMLiveObjectCount(), baseline);
    // The flag was lowered to 0 above; with the state gone, the getter falls back to 1.
    EXPECT_EQ(IKQLGlobalsGetExitingFlag(), 1);
}
