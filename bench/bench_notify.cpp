// Cost of the configuration notifications on the event path: a set of the
// event sequence counter without the change hook, with the default hook and
// no client in the data root, and with a client that receives every change on
// its own thread.
#include <benchmark/benchmark.h>
#include <czmq.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "bench/bench_root.hpp"
#include "platform/cfgstore.h"
#include "platform/ddsc.h"

namespace {

const char kSeqKey[] = "Tamrel.Embedded.1#KQLog.1#EventSequenceNumber";

void setCounter(benchmark::State &state)
{
    int32_t value = 1;
    for (auto _ : state) {
        if (CfgSetAttributeInt(kSeqKey, ++value, 0, 0) != CFG_STATUS_SUCCESS)
            state.SkipWithError("CfgSetAttributeInt failed");
    }
}

void BM_SetWithoutHook(benchmark::State &state)
{
    CfgSetChangeHook(nullptr, nullptr);
    setCounter(state);
    CfgSetChangeHook(ddsc_publish_attribute_change, nullptr);
}
BENCHMARK(BM_SetWithoutHook);

void BM_SetPublishedWithoutClient(benchmark::State &state) { setCounter(state); }
BENCHMARK(BM_SetPublishedWithoutClient);

// A client subscribed to everything, on a thread of its own.
void BM_SetPublishedToAClient(benchmark::State &state)
{
    static std::atomic<uint64_t> received {0};
    std::atomic<bool> ready {false};
    std::atomic<bool> stop {false};
    std::thread thread([&] {
        static const ddsc_subscription_t table[] = {
            {DDSC_ATTRIBUTE_CHANGE_PREFIX, [](const char *, const char *, ddsc_notification_desc_t *,
                                              ddsc_handle_t *) { received++; }, 1},
            {nullptr, nullptr, 0},
        };
        const ddsc_client_desc_t desc = {"bench", 72};
        ddsc_handle_t *client = nullptr;
        if (ddsc_initialize(&client, &desc, table, 0) != DDSC_STATUS_SUCCESS) {
            ready = true;
            return;
        }
        zloop_timer(
            ddsc_get_zloop(client), 10, 0,
            [](zloop_t *, int, void *arg) { return static_cast<std::atomic<bool> *>(arg)->load() ? -1 : 0; },
            &stop);
        ready = true;
        zloop_start(ddsc_get_zloop(client));
        ddsc_destroy(client);
    });
    while (!ready)
        std::this_thread::yield();
    received = 0;
    setCounter(state);
    stop = true;
    thread.join();
    state.counters["received"] = static_cast<double>(received.load());
}
BENCHMARK(BM_SetPublishedToAClient);

}  // namespace

int main(int argc, char **argv)
{
    return kqlbench::runInPrivateRoot(argc, argv);
}
