// Record-size blocks that the pipeline builds a record in and drops within
// one event, kept by each thread for its next events. A block of
// KQL_EVENT_BUF_SIZE bytes is too big for the heap's per-thread caches, so
// every malloc and free of one takes its arena's lock (and tidies the arena's
// small free lists first), the lock that the service loop's frees of posted
// signals contend for. An event handled while another is (the service's own
// events, logged while an event is stored) takes a further block.
#ifndef KQL_ENGINE_KQLRECORDBLOCKS_HPP
#define KQL_ENGINE_KQLRECORDBLOCKS_HPP

#include <memory>

#include "records/kqlogrecord.h"

namespace kql {

struct RecordBlockReturn {
    void operator()(KQLogEventHeader *block) const noexcept;
};

// A block of KQL_EVENT_BUF_SIZE bytes, uncleared, or null when there is no
// memory; going out of scope gives it back to the calling thread's blocks.
using RecordBlock = std::unique_ptr<KQLogEventHeader, RecordBlockReturn>;
RecordBlock takeRecordBlock();

}  // namespace kql

#endif
