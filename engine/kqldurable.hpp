// Durable submissions inside the engine: the acknowledgement that travels
// with a queued command, and what handling the command made of it.
//
// A command queued with an acknowledgement (IKQLInsertDurable) carries it
// beside its queue entry; the worker takes it with the command, notes the
// outcome while it handles it, and hands it to the end of its pass, which
// answers it once the pass has been forced to storage. A command that leaves
// the queue otherwise (a clear, the teardown, the stop's spool) is answered
// at once with the reason.
#ifndef KQL_ENGINE_KQLDURABLE_HPP
#define KQL_ENGINE_KQLDURABLE_HPP

#include <cstdint>
#include <vector>

#include "engine/ikqlthreads.h"
#include "platform/sm.h"

namespace kql {

struct DurableAck {
    IKQLDurableDone done = nullptr;
    void *context = nullptr;
    uint32_t status = 0;          // the outcome of handling the command
    uint32_t eventSeqNumber = 0;  // the stored event's number; 0 when none
    void answer(uint32_t finalStatus) const;
};

// Under the queue lock: the entry's acknowledgement goes with it.
void attachDurable(const SMSLListEntry *entry, const DurableAck &ack);
// Under the queue lock, for an entry just removed: takes its acknowledgement.
bool takeDurable(const SMSLListEntry *entry, DurableAck &ack);

// The worker, around the handling of one command that carries an
// acknowledgement: the pipeline notes into it what became of the event.
void beginOutcome(DurableAck &ack);
void endOutcome();

}  // namespace kql

#endif
