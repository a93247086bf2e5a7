// What one event costs on the worker thread through ProcessKQLogEvent: the
// checks, the registry, the alert lookup, the EventSeqNumber item and its
// attribute write, the append to event.log, the entry object, and the signal
// post to a serving loop on a private bus. Measured with the duplicate filter
// off, on with every event new (one latest-event read each), and on with
// every event a repeat (the counter file rewritten instead of a store).
//
// Runs in a temporary data root; the store is cleared (untimed) every few
// thousand events so that the held-event limit never triggers an archive.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dbus/kqlserviceloop.h"
#include "dbus/kqlserviceloop.hpp"
#include "engine/ikqlglobals.h"
#include "engine/kqlduplicate.h"
#include "engine/kqlpipeline.h"
#include "platform/cfgstore.h"
#include "platform/dlog.h"
#include "records/kqlogsupt.h"
#include "store/kqlappend.h"
#include "store/kqlfiles.h"
#include "tests/support/private_bus.hpp"

namespace {

constexpr uint32_t kClearEvery = 4000;

// A data root, a private bus, the engine and the service loop, for the
// whole run.
class Environment {
public:
    Environment()
    {
        char pattern[] = "/tmp/kqlbench.XXXXXX";
        root_ = ::mkdtemp(pattern);
        ::setenv("KQL_ROOT", root_.c_str(), 1);
        dlog_configure(1, (root_ + "/debug.log").c_str());
        bus_ = std::make_unique<kqltest::PrivateBus>();
        IKQLGlobalsAlloc();
        IKQLGlobalsSetExitingFlag(0);
        IKQLSetPopStatus(KQL_POP_STATUS_READY);
        CheckEventLogFile();
        loop_ = std::thread([] { KQL_dbus_main_loop(); });
        for (int i = 0; i < 2000 && KQLServiceManager() == nullptr; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        serving_ = KQLServiceManager() != nullptr;
    }
    ~Environment()
    {
        KQL_stop_dbus_loop();
        loop_.join();
        IKQLGlobalsFree();
        bus_.reset();
        CfgStoreClose();
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    bool serving() const { return serving_; }

private:
    std::string root_;
    std::unique_ptr<kqltest::PrivateBus> bus_;
    std::thread loop_;
    bool serving_ = false;
};

Environment &environment()
{
    static Environment instance;
    return instance;
}

// A typical event: registry wording with three arguments, an FQDD.
std::vector<uint8_t> fanEvent(uint32_t variant)
{
    std::vector<uint8_t> buffer(KQL_EVENT_BUF_SIZE, 0);
    auto *record = reinterpret_cast<KQLogEventHeader *>(buffer.data());
    std::string rpm = std::to_string(1000 + variant);
    const char *args[] = {"FAN2", rpm.c_str(), "3000"};
    uint8_t packed[256];
    uint32_t size = sizeof packed;
    KQLOGSUPTBuildMsgArgsBuffer(args, 3, packed, &size);
    TLVList *list = nullptr;
    KQLOGSUPTCreateTLVList(&list);
    KQLOGSUPTAddTLVToList(TLV_TAG_KQL_MessageArgs, static_cast<uint16_t>(size), packed, list);
    KQLOGSUPTCreateEvent(66, 1, 2, "FAN0001", nullptr, "Fan.Embedded.2", list, record,
                         KQL_EVENT_BUF_SIZE);
    KQLOGSUPTFreeTLVList(list);
    buffer.resize(KQLRecSize(buffer.data()));
    return buffer;
}

void clearStore()
{
    IKQLClearKQLog();
    CheckEventLogFile();
}

// Runs events through the pipeline; variants > 1 makes each event new.
void runEvents(benchmark::State &state, const char *duplicateSwitch, uint32_t variants)
{
    if (!environment().serving()) {
        state.SkipWithError("the service loop is not serving");
        return;
    }
    if (duplicateSwitch != nullptr)
        CfgSetAttribute(KQL_DUPLICATE_SWITCH_KEY, duplicateSwitch);
    else
        CfgDeleteAttribute(KQL_DUPLICATE_SWITCH_KEY);
    clearStore();
    std::vector<std::vector<uint8_t>> events;
    for (uint32_t i = 0; i < variants; i++)
        events.push_back(fanEvent(i));
    std::vector<uint8_t> work(KQL_EVENT_BUF_SIZE);
    uint64_t n = 0;
    for (auto _ : state) {
        const auto &event = events[n % variants];
        std::memcpy(work.data(), event.data(), event.size());
        uint32_t status = ProcessKQLogEvent(reinterpret_cast<KQLogEventHeader *>(work.data()));
        if (status != 0) {
            state.SkipWithError("ProcessKQLogEvent failed");
            break;
        }
        if (++n % kClearEvery == 0 && IKQLGetEndSeqNum() >= kClearEvery) {
            state.PauseTiming();
            clearStore();
            state.ResumeTiming();
        }
    }
    state.counters["stored"] = static_cast<double>(IKQLGetEndSeqNum());
}

void BM_ProcessEvent_DuplicateFilterOff(benchmark::State &state) { runEvents(state, "1", 1); }
void BM_ProcessEvent_DuplicateFilterOn_NewEvents(benchmark::State &state) { runEvents(state, nullptr, 1000); }
void BM_ProcessEvent_DuplicateFilterOn_Repeats(benchmark::State &state) { runEvents(state, nullptr, 1); }

BENCHMARK(BM_ProcessEvent_DuplicateFilterOff)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_ProcessEvent_DuplicateFilterOn_NewEvents)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_ProcessEvent_DuplicateFilterOn_Repeats)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
