// Scoped holders of the engine's locks: the store's reader/writer lock, the
// event-queue mutex, the populator-status mutex and the globals lock.
#ifndef KQL_ENGINE_IKQLGUARDS_HPP
#define KQL_ENGINE_IKQLGUARDS_HPP

#include "engine/ikqlglobals.h"

namespace kql {

// Calls Lock at construction and Unlock when the scope ends, or earlier
// through unlock().
template <void (*Lock)(void), void (*Unlock)(void)> class EngineGuard {
public:
    EngineGuard() { Lock(); }
    EngineGuard(const EngineGuard &) = delete;
    EngineGuard &operator=(const EngineGuard &) = delete;
    ~EngineGuard() { unlock(); }
    void unlock()
    {
        if (held_)
            Unlock();
        held_ = false;
    }

private:
    bool held_ = true;
};

using ReadGuard = EngineGuard<IKQLRWLGetReadLock, IKQLRWLReleaseReadLock>;
using WriteGuard = EngineGuard<IKQLRWLGetWriteLock, IKQLRWLReleaseWriteLock>;
using EventQGuard = EngineGuard<IKQLEventQLock, IKQLEventQUnLock>;
using PopStatusGuard = EngineGuard<IKQLPopStatusLock, IKQLPopStatusUnLock>;
using GlobalsGuard = EngineGuard<IKQLGlobalsLock, IKQLGlobalsUnLock>;

} // namespace kql

#endif
