// Shared by the support runtime's sources only.
#ifndef KQL_PLATFORM_SM_INTERNAL_H
#define KQL_PLATFORM_SM_INTERNAL_H

#include <atomic>
#include <cstdint>

#include "platform/smfault.h"

// Lets the runtime's creating functions fail on demand through SMFaultHit and keeps one
// process-wide count of live objects, raised on creation and lowered on release.
extern std::atomic<int64_t> gSMLiveObjects;

namespace smrt {

inline bool creationFails() { return SMFaultHit(SM_FAULT_CREATE) != 0; }
// Relaxed order is enough because the counter publishes no other data.
inline void objectMade() { gSMLiveObjects.fetch_add(1, std::memory_order_relaxed); }
inline void objectGone() { gSMLiveObjects.fetch_sub(1, std::memory_order_relaxed); }

}  // namespace smrt

#endif
