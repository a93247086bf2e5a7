// The store side of the target benchmark: a store written directly into a
// data root (for the start-up and stall figures), the count of the
// benchmark's events that a data root holds in event.log and the archives,
// and the SQLite reference insert rate.
#pragma once

#include <cstdint>
#include <string>

namespace kqlbench {

// event.log (and comments.log) of `events` stored FAN0001 events numbered
// from 1, a comment on every `commentEvery`-th event (0: none).
void writeStore(const std::string &root, uint32_t events, uint32_t commentEvery);

struct StoredCount {
    uint64_t inLog = 0;
    uint64_t inArchives = 0;
    unsigned archiveFiles = 0;
    uint64_t total() const { return inLog + inArchives; }
};

// The benchmark's events in the data root's event.log and archive files.
StoredCount countStored(const std::string &root);

// Inserts per second into a fresh SQLite database in `dir`: `perCommit`
// inserts per transaction, WAL journal, synchronous=FULL (one fsync per
// commit).
double sqliteInsertRate(const std::string &dir, uint64_t count, uint32_t perCommit);

}  // namespace kqlbench
