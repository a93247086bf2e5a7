// The store lock: every operation that changes the log files or the held
// range takes it first, before any other lock, so that a clear on the bus
// thread never interleaves with an append, an archive or a load on another
// thread. Recursive, because those operations call one another.
#ifndef KQL_STORE_KQLSTORELOCK_HPP
#define KQL_STORE_KQLSTORELOCK_HPP

#include <mutex>

std::recursive_mutex &KQLStoreMutex();

using KQLStoreGuard = std::lock_guard<std::recursive_mutex>;

#endif
