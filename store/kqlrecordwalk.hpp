// The load's walk over loaded records as a list of its steps.
#ifndef KQL_STORE_KQLRECORDWALK_HPP
#define KQL_STORE_KQLRECORDWALK_HPP

#include <cstdint>
#include <vector>

#include "store/kqlrecordwalk.h"

struct KQLWalkStep {
    uint32_t offset;
    uint32_t length;
    KQLRecordFault fault;  // KQL_RECORD_SOUND: a record kept; else bytes dropped
};

using KQLRecordWalk = void (*)(const uint8_t *, uint32_t, KQLRecordWalkVisit, void *);

// The steps of a walk (KQLWalkEventRecords, KQLWalkCommentRecords) over size bytes.
inline std::vector<KQLWalkStep> KQLWalkSteps(KQLRecordWalk walk, const uint8_t *records, uint32_t size)
{
    std::vector<KQLWalkStep> steps;
    walk(
        records, size,
        [](void *context, uint32_t offset, uint32_t length, KQLRecordFault fault) {
            static_cast<std::vector<KQLWalkStep> *>(context)->push_back({offset, length, fault});
        },
        &steps);
    return steps;
}

#endif
