// Costs of the store and the queue: building a record, queueing a command,
// loading a full store of 6144 events (with a comment on every tenth) into
// the entry tree at start, and exporting that full log as gzip XML.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/ikqlglobals.h"
#include "archive/kqlarchive.h"
#include "archive/kqlexport.h"
#include "engine/ikqlthreads.h"
#include "platform/datacache.hpp"
#include "platform/dlog.h"
#include "records/kqlogsupt.h"
#include "store/kqlfiles.h"
#include "store/kqlload.h"

namespace {

// Measures record building, queueing, loading and exporting against store files written by the
// benchmarks themselves. Root makes a fresh directory and replaces KQL_ROOT with it, so it comes
// before IKQLGlobalsAlloc and anything that resolves a store path. Being declared first, it is
// destroyed last, after the globals are freed. writeStore puts events and comments on disk,
// DeSerializeKQLog loads them into the entry tree, and the export benchmarks work from there.
// Set-up and clean-up inside the loops run with the timer paused.
struct Root {
    Root()
    {
        char pattern[] = "/tmp/kqlbench.XXXXXX";
        path = mkdtemp(pattern);
        setenv("KQL_ROOT", path.c_str(), 1);
        dlog_configure(0, "/dev/null");
    }
    ~Root() { std::filesystem::remove_all(path); }
    std::string path;
};

std::vector<uint8_t> event(uint32_t seq)
{
    std::vector<uint8_t> buffer(KQL_EVENT_BUF_SIZE);
    auto *record = reinterpret_cast<KQLogEventHeader *>(buffer.data());
    KQLOGSUPTCreateEvent(66, 4, 3, "USR0030", "Successfully logged in using root, from 10.0.0.1 and SSH.",
                         "Disk.Bay.1", nullptr, record, KQL_EVENT_BUF_SIZE);
    KQLRecSetSeqNumber(buffer.data(), seq);
    // Cut to the record's own size, so that callers can use size() as the number of bytes to write
    // or queue.
    buffer.resize(KQLRecSize(buffer.data()));
    return buffer;
}

void writeStore(uint32_t count)
{
    char path[KQL_PATH_MAX];
    KQLStoreFilePath(KQL_EVENT_LOG_FILE, path);
    // Opening with "wb" truncates, so each call replaces the store instead of adding to it.
    FILE *events = std::fopen(path, "wb");
    // The event file starts with these four bytes, ahead of the first record; the comment file
    // gets no such prefix.
    const uint8_t version[4] = {1, 0, 0, 0};
    std::fwrite(version, 1, 4, events);
    KQLStoreFilePath(KQL_COMMENT_LOG_FILE, path);
    FILE *comments = std::fopen(path, "wb");
    std::vector<uint8_t> comment(KQL_EVENT_BUF_SIZE);
    for (uint32_t seq = 1; seq <= count; seq++) {
        auto record = event(seq);
        std::fwrite(record.data(), 1, record.size(), events);
        // With 6144 events this gives 614 comments, the last one on event 6140.
        if (seq % 10 == 0) {
            auto *c = reinterpret_cast<KQLogEventHeader *>(comment.data());
            KQLOGSUPTCreateEventWithComment(seq, "checked the fan", "admin", c, KQL_EVENT_BUF_SIZE);
            // A comment is stored shorter than its record: bytes 4 to 7, then everything from byte
            // 36 on. A record of 100 bytes takes 4 + 64 = 68 bytes in the file.
            std::fwrite(comment.data() + 4, 1, 4, comments);
            std::fwrite(comment.data() + 36, 1, KQLRecSize(comment.data()) - 36, comments);
        }
    }
    std::fclose(events);
    std::fclose(comments);
}

// Empties the queue and keeps the held range (a cache clear would reset it).
void dropQueuedCommands()
{
    for (;;) {
        // The entry is unlinked and the count lowered under one lock, so the two stay in step; the
        // entry is freed after the lock is released.
        IKQLEventQLock();
        SMSLListEntry *entry = SMSLListRemoveEntryAtHead(piKQLGlobalsData->pgKQLEventQ);
        if (entry != nullptr)
            piKQLGlobalsData->eventQSize--;
        IKQLEventQUnLock();
        if (entry == nullptr)
            return;
        SMSLListEntryFree(entry);
    }
}

void BM_CreateEvent(benchmark::State &state)
{
    // One buffer serves all iterations, so its allocation is not part of the measured cost.
    std::vector<uint8_t> buffer(KQL_EVENT_BUF_SIZE);
    auto *record = reinterpret_cast<KQLogEventHeader *>(buffer.data());
    for (auto _ : state)
        benchmark::DoNotOptimize(KQLOGSUPTCreateEvent(66, 4, 3, "USR0030", "a message", "Disk.Bay.1",
                                                      nullptr, record, KQL_EVENT_BUF_SIZE));
}
BENCHMARK(BM_CreateEvent);

void BM_QueueInsert(benchmark::State &state)
{
    Root root;
    IKQLGlobalsAlloc();
    IKQLGlobalsSetExitingFlag(0);
    IKQLSetPopStatus(KQL_POP_STATUS_LOADING);  // queued, worker not woken
    auto record = event(0);
    // The record follows a four-byte prefix, which stays zero here.
    std::vector<uint8_t> command(4 + record.size());
    std::copy(record.begin(), record.end(), command.begin() + 4);
    uint32_t queued = 0;
    for (auto _ : state) {
        InsertEventIntoEventQ(command.data(), static_cast<uint32_t>(command.size()));
        // Emptied every 1000 commands, untimed, so the queue stays bounded however many iterations
        // the library chooses.
        if (++queued == 1000) {
            state.PauseTiming();
            IKQLClearCache();
            queued = 0;
            state.ResumeTiming();
        }
    }
    IKQLGlobalsFree();
}
BENCHMARK(BM_QueueInsert);

void BM_LoadFullStore(benchmark::State &state)
{
    Root root;
    IKQLGlobalsAlloc();
    for (auto _ : state) {
        state.PauseTiming();
        writeStore(6144);
        // The entries and both sequence numbers from the previous round are cleared, so that each
        // timed load starts from an empty tree.
        datacache_kqlentry_destroy();
        IKQLSetStartSeqNum(0);
        IKQLSetEndSeqNum(0);
        state.ResumeTiming();
        DeSerializeKQLog();
    }
    // Counts what the last load left in the tree; 6144 means that every event written was loaded.
    state.counters["events"] = static_cast<double>(datacache_kqlentry_count());
    datacache_kqlentry_destroy();
    IKQLGlobalsFree();
}
// The fixed count also limits the untimed work, as every iteration writes the full store again.
BENCHMARK(BM_LoadFullStore)->Unit(benchmark::kMillisecond)->Iterations(3);

// cacheOnly 0: the full export; 1: the held entries only. Both hold the
// 6144 events here, as no archive exists.
void BM_ExportFullLog(benchmark::State &state)
{
    Root root;
    IKQLGlobalsAlloc();
    IKQLGlobalsSetExitingFlag(0);
    IKQLSetPopStatus(KQL_POP_STATUS_LOADING);  // the export's notice is queued, no worker
    writeStore(6144);
    DeSerializeKQLog();
    std::vector<char> name(KQL_PATH_MAX);
    for (auto _ : state) {
        // IKQLExportLog expects a zeroed buffer, and the previous iteration left a file name in
        // it.
        std::fill(name.begin(), name.end(), '\0');
        if (IKQLExportLog(name.data(), static_cast<uint16_t>(state.range(0)), 0) != 0)
            state.SkipWithError("export failed");
        state.PauseTiming();
        state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(name.data()));
        // Each export queues a notice that no worker takes, so without this the queue would grow
        // with every iteration.
        dropQueuedCommands();
        state.ResumeTiming();
    }
    datacache_kqlentry_destroy();
    IKQLGlobalsFree();
}
// The argument is passed on as cacheOnly.
BENCHMARK(BM_ExportFullLog)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);

// Flips one bit in the middle of an archive file.
void damageArchive(const char *name)
{
    char path[KQL_PATH_MAX];
    KQLArchiveFilePath(name, path);
    FILE *archive = std::fopen(path, "r+b");
    std::fseek(archive, static_cast<long>(std::filesystem::file_size(path) / 2), SEEK_SET);
    int byte = std::fgetc(archive);
    std::fseek(archive, -1, SEEK_CUR);
    std::fputc(byte ^ 0x10, archive);
    std::fclose(archive);
}

// An export of a store with nine tenths of 6144 events archived, the rest
// held; with damaged, the archive has a flipped bit.
void exportWithArchive(benchmark::State &state, uint8_t legacy, bool damaged)
{
    Root root;
    IKQLGlobalsAlloc();
    IKQLGlobalsSetExitingFlag(0);
    IKQLSetPopStatus(KQL_POP_STATUS_LOADING);
    writeStore(6144);
    DeSerializeKQLog();
    if (ArchiveKQLog(1) != 0)
        state.SkipWithError("archive failed");
    dropQueuedCommands();
    if (damaged)
        damageArchive("archive1.xml.gz");
    std::vector<char> name(KQL_PATH_MAX);
    for (auto _ : state) {
        std::fill(name.begin(), name.end(), '\0');
        if (IKQLExportLog(name.data(), 0, legacy) != 0)
            state.SkipWithError("export failed");
        state.PauseTiming();
        state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(name.data()));
        dropQueuedCommands();
        state.ResumeTiming();
    }
    datacache_kqlentry_destroy();
    IKQLGlobalsFree();
}

// The legacy export decompresses the archives and takes their whole Event
// elements.
void BM_ExportLegacyWithArchive(benchmark::State &state)
{
    exportWithArchive(state, 1, false);
}
BENCHMARK(BM_ExportLegacyWithArchive)->Unit(benchmark::kMillisecond)->Iterations(5);

// The full export checks each archive (decoded to its end) and copies it as
// it is; Arg(1) flips a bit in the archive, which then goes in as a new
// member of its whole events. The legacy export above, over the same store,
// is the reference.
void BM_ExportFullWithArchive(benchmark::State &state)
{
    exportWithArchive(state, 0, state.range(0) == 1);
}
BENCHMARK(BM_ExportFullWithArchive)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

// The library's own main is enough here, as each benchmark that touches files creates its own
// Root.
BENCHMARK_MAIN();
