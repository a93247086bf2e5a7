// Choosing the event sequence counter from the places that hold it.
#include "store/kqlcounter.h"

#include <cstdint>

#include "engine/kqlpipeline.h"

namespace {

// Whether the place at index is the lowest of all, or another place lies at
// most KQL_COUNTER_MAX_LEAD below it (or at the same value).
bool backed(const KQLCounterSource *sources, unsigned count, unsigned index)
{
    const uint32_t value = sources[index].value;
    bool lowest = true;
    for (unsigned i = 0; i < count; i++) {
        if (i == index || !sources[i].present || sources[i].value > value)
            continue;
        if (value - sources[i].value <= KQL_COUNTER_MAX_LEAD)
            return true;
        lowest = false;
    }
    return lowest;
}

}  // namespace

extern "C" uint32_t KQLChooseEventSeqNumber(KQLCounterSource *sources, unsigned count)
{
    uint32_t counter = 1;
    bool refused = false;
    for (unsigned i = 0; i < count; i++) {
        KQLCounterSource &source = sources[i];
        source.refused = 0;
        if (!source.present)
            continue;
        if (!source.floor && !backed(sources, count, i)) {
            source.refused = 1;
            refused = true;
            continue;
        }
        if (source.value > counter)
            counter = source.value;
    }
    if (refused) {
        const uint64_t above = uint64_t{counter} + KQL_EVENT_SEQ_RESERVE;
        counter = above > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(above);
    }
    return counter;
}
