// The aggregation's shared variables, as the aggregation code reads and
// writes them. They are plain exported variables without a lock (the timer
// and the switch are written on the notification thread only, the open
// aggregate also by the store on the worker thread); the accesses here are
// relaxed atomic ones so that a reader on another thread sees whole values.
#ifndef KQL_ENGINE_KQLAGGREGATION_STATE_HPP
#define KQL_ENGINE_KQLAGGREGATION_STATE_HPP

#include <cstdint>

#include "engine/ikqlglobals.h"
#include "engine/kqlaggregation.h"

namespace kqlaggregation {

inline int32_t timerID() { return __atomic_load_n(&gtimerID, __ATOMIC_RELAXED); }
inline void setTimerID(int32_t id) { __atomic_store_n(&gtimerID, id, __ATOMIC_RELAXED); }

inline uint32_t openAggregate() { return __atomic_load_n(&gaggregateeventnumber, __ATOMIC_RELAXED); }
inline void closeAggregate() { __atomic_store_n(&gaggregateeventnumber, 0u, __ATOMIC_RELAXED); }

inline bool switchedOn() { return (__atomic_load_n(&gIsLoggingAggregationEnable, __ATOMIC_RELAXED) & 1) != 0; }
inline void setSwitch(uint8_t on) { __atomic_store_n(&gIsLoggingAggregationEnable, on, __ATOMIC_RELAXED); }

// The timeout in minutes as last read when the timer was armed.
int32_t storedTimeout();
void storeTimeout(int32_t minutes);

// Milliseconds of one timeout minute: KQL_MS_PER_MINUTE, or a positive
// KQL_AGGREGATION_MINUTE_MS from the environment (tests shorten it).
uint64_t minuteMs();

}  // namespace kqlaggregation

#endif
