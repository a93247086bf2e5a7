// Heap trimming, at once after bulk work and rate-limited otherwise.
#include "platform/kqltrim.h"

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdint>

namespace {

// Steady-clock time of the last trim in milliseconds; 0 before the first.
std::atomic<int64_t> gLastTrimMs{0};

int64_t nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void trim(int64_t now)
{
    gLastTrimMs.store(now, std::memory_order_relaxed);
    malloc_trim(0);
}

}  // namespace

extern "C" void KQLTrimHeapAfterBulk(void)
{
    trim(nowMs());
}

extern "C" void KQLTrimHeap(void)
{
    const int64_t now = nowMs();
    int64_t last = gLastTrimMs.load(std::memory_order_relaxed);
    if (last != 0 && now - last < KQL_TRIM_INTERVAL_MS)
        return;
    // One caller wins the slot; the others skip this round.
    if (gLastTrimMs.compare_exchange_strong(last, now, std::memory_order_relaxed))
        malloc_trim(0);
}
