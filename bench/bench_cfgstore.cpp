// Cost per call of the configuration store on the event path: reading an
// integer attribute (a cache hit after the data-version check) and writing one
// (one UPSERT committed to the write-ahead log), as the event sequence counter
// is written after every stored event.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/bench_root.hpp"
#include "platform/cfgstore.h"
#include "platform/kqlpaths.h"

namespace {

const char kSeqKey[] = "Tamrel.Embedded.1#KQLog.1#EventSequenceNumber";

// A store with a few dozen attributes, as on a configured controller.
void fill()
{
    for (int i = 0; i < 50; i++)
        CfgSetAttribute(("Tamrel.Embedded.1#Bench.1#Attribute" + std::to_string(i)).c_str(), "Enabled");
    CfgSetAttributeInt(kSeqKey, 1, 0, 0);
}

void BM_CfgGetAttributeInt(benchmark::State &state)
{
    fill();
    int32_t value = 0;
    for (auto _ : state) {
        if (CfgGetAttributeInt(kSeqKey, &value) != CFG_STATUS_SUCCESS)
            state.SkipWithError("CfgGetAttributeInt failed");
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_CfgGetAttributeInt);

void BM_CfgGetAttributeText(benchmark::State &state)
{
    fill();
    char buffer[20];
    for (auto _ : state) {
        uint32_t length = sizeof buffer;
        if (CfgGetAttribute("Tamrel.Embedded.1#Bench.1#Attribute7", buffer, &length, 20) != CFG_STATUS_SUCCESS)
            state.SkipWithError("CfgGetAttribute failed");
        benchmark::DoNotOptimize(buffer);
    }
}
BENCHMARK(BM_CfgGetAttributeText);

void BM_CfgSetAttributeInt(benchmark::State &state)
{
    fill();
    int32_t value = 1;
    for (auto _ : state) {
        if (CfgSetAttributeInt(kSeqKey, ++value, 0, 0) != CFG_STATUS_SUCCESS)
            state.SkipWithError("CfgSetAttributeInt failed");
    }
}
BENCHMARK(BM_CfgSetAttributeInt);

// A read right after another connection committed a change: the data-version
// check sees it and the whole copy is re-read. The other connection is opened
// here directly on the same file (the timing includes its commit).
void BM_CfgGetAttributeIntAfterForeignChange(benchmark::State &state)
{
    fill();
    char path[KQL_PATH_MAX];
    sqlite3 *other = nullptr;
    sqlite3_stmt *update = nullptr;
    if (KQLResolvePath(KQL_CONFIG_STORE_FILE, path, sizeof path) != 0 ||
        sqlite3_open(path, &other) != SQLITE_OK ||
        sqlite3_prepare_v2(other, "UPDATE attributes SET value = ?1 WHERE key = ?2", -1, &update, nullptr) !=
            SQLITE_OK) {
        state.SkipWithError("cannot open a second connection");
        sqlite3_close(other);
        return;
    }
    sqlite3_busy_timeout(other, 5000);
    int32_t value = 0;
    int32_t next = 1;
    for (auto _ : state) {
        sqlite3_bind_int(update, 1, ++next);
        sqlite3_bind_text(update, 2, kSeqKey, -1, SQLITE_STATIC);
        sqlite3_step(update);
        sqlite3_reset(update);
        CfgStoreInvalidate();  // as the change notification does
        if (CfgGetAttributeInt(kSeqKey, &value) != CFG_STATUS_SUCCESS || value != next)
            state.SkipWithError("foreign change not seen");
    }
    sqlite3_finalize(update);
    sqlite3_close(other);
}
BENCHMARK(BM_CfgGetAttributeIntAfterForeignChange);

}  // namespace

int main(int argc, char **argv)
{
    return kqlbench::runInPrivateRoot(argc, argv);
}
