// Mutexes, reader/writer locks and events of the support runtime.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <shared_mutex>

#include "platform/sm.h"
#include "platform/sm_internal.h"

namespace {

// Wraps the standard mutexes, shared mutexes and a small event type behind untyped handles with
// status codes. Creation and destruction run through one pair of templates that apply fault
// injection and keep the live-object count. The lock calls share one timeout routine, fed by small
// adapters that give each kind of lock the same two operations. A handle must go only to the
// functions of its own kind, because the casts cannot check it, and must be destroyed only when no
// thread holds it or waits on it.
struct SMEvent {
    std::mutex mutex;
    std::condition_variable cond;
    // Guarded by mutex once the handle has been handed out.
    bool signalled = false;
    // Set at creation and not changed afterwards, which is why SMEventSet may read it after
    // dropping the mutex.
    bool manualReset = false;
};

template <typename T>
T *makeObject()
{
    // Asked before the allocation, so an injected failure leaves nothing to undo.
    if (smrt::creationFails())
        return nullptr;
    T *object = new (std::nothrow) T();
    if (object != nullptr)
        smrt::objectMade();
    return object;
}

// T must be the type that makeObject was called with, since delete relies on it to run the right
// destructor.
template <typename T>
void destroyObject(void *handle)
{
    if (handle == nullptr)
        return;
    delete static_cast<T *>(handle);
    smrt::objectGone();
}

// Lock is passed by value, but it holds just a pointer, so the copy acts on the caller's mutex. A
// timeout of 0 makes a single attempt without blocking.
template <typename Lock>
int32_t lockWithTimeout(Lock lock, uint32_t timeoutMs)
{
    if (timeoutMs == SM_INFINITE_TIMEOUT) {
        lock.wait();
        return SM_STATUS_SUCCESS;
    }
    return lock.waitFor(std::chrono::milliseconds(timeoutMs)) ? SM_STATUS_SUCCESS
                                                               : SM_STATUS_TIMED_OUT;
}

struct ExclusiveLock {
    std::timed_mutex *m;
    void wait() { m->lock(); }
    bool waitFor(std::chrono::milliseconds d) { return m->try_lock_for(d); }
};

struct ReadLock {
    std::shared_timed_mutex *m;
    void wait() { m->lock_shared(); }
    bool waitFor(std::chrono::milliseconds d) { return m->try_lock_shared_for(d); }
};

struct WriteLock {
    std::shared_timed_mutex *m;
    void wait() { m->lock(); }
    bool waitFor(std::chrono::milliseconds d) { return m->try_lock_for(d); }
};

}  // namespace

extern "C" void *SMMutexCreate(uint32_t)
{
    return makeObject<std::timed_mutex>();
}

extern "C" int32_t SMMutexLock(void *mutex, uint32_t timeoutMs)
{
    if (mutex == nullptr)
        return SM_STATUS_GENERIC_ERROR;
    return lockWithTimeout(ExclusiveLock{static_cast<std::timed_mutex *>(mutex)}, timeoutMs);
}

// Must be called by the thread that holds the mutex, as the standard requires of unlock.
extern "C" int32_t SMMutexUnLock(void *mutex)
{
    if (mutex == nullptr)
        return SM_STATUS_GENERIC_ERROR;
    static_cast<std::timed_mutex *>(mutex)->unlock();
    return SM_STATUS_SUCCESS;
}

extern "C" void SMMutexDestroy(void *mutex)
{
    destroyObject<std::timed_mutex>(mutex);
}

extern "C" void *SMRWLCreate(uint32_t)
{
    return makeObject<std::shared_timed_mutex>();
}

extern "C" int32_t SMRWLReadLockGet(void *rwl, uint32_t timeoutMs)
{
    if (rwl == nullptr)
        return SM_STATUS_GENERIC_ERROR;
    return lockWithTimeout(ReadLock{static_cast<std::shared_timed_mutex *>(rwl)}, timeoutMs);
}

// Gives up one shared hold of the calling thread; a write hold has to go through
// SMRWLWriteLockRelease instead.
extern "C" int32_t SMRWLReadLockRelease(void *rwl)
{
    if (rwl == nullptr)
        return SM_STATUS_GENERIC_ERROR;
    static_cast<std::shared_timed_mutex *>(rwl)->unlock_shared();
    return SM_STATUS_SUCCESS;
}

extern "C" int32_t SMRWLWriteLockGet(void *rwl, uint32_t timeoutMs)
{
    if (rwl == nullptr)
        return SM_STATUS_GENERIC_ERROR;
    return lockWithTimeout(WriteLock{static_cast<std::shared_timed_mutex *>(rwl)}, timeoutMs);
}

extern "C" int32_t SMRWLWriteLockRelease(void *rwl)
{
    if (rwl == nullptr)
        return SM_STATUS_GENERIC_ERROR;
    static_cast<std::shared_timed_mutex *>(rwl)->unlock();
    return SM_STATUS_SUCCESS;
}

extern "C" void SMRWLDestroy(void *rwl)
{
    destroyObject<std::shared_timed_mutex>(rwl);
}

extern "C" void *SMEventCreate(uint32_t manualReset, uint32_t initialState, uint32_t)
{
    SMEvent *event = makeObject<SMEvent>();
    if (event != nullptr) {
        // No lock is needed yet: no other thread can know the handle before it is returned.
        event->manualReset = manualReset != 0;
        event->signalled = initialState != 0;
    }
    return event;
}

extern "C" int32_t SMEventSet(void *handle)
{
    auto *event = static_cast<SMEvent *>(handle);
    if (event == nullptr)
        return SM_STATUS_GENERIC_ERROR;
    {
        std::lock_guard<std::mutex> lock(event->mutex);
        // The flag stays set when nobody is waiting, so a later wait returns at once. Setting an
        // auto-reset event twice before a wait still lets just one wait through.
        event->signalled = true;
    }
    // A manual-reset event stays set and releases all its waiters, while an auto-reset event can
    // satisfy only one, so waking more would be wasted.
    if (event->manualReset)
        event->cond.notify_all();
    else
        event->cond.notify_one();
    return SM_STATUS_SUCCESS;
}

extern "C" int32_t SMEventReset(void *handle)
{
    auto *event = static_cast<SMEvent *>(handle);
    if (event == nullptr)
        return SM_STATUS_GENERIC_ERROR;
    std::lock_guard<std::mutex> lock(event->mutex);
    event->signalled = false;
    return SM_STATUS_SUCCESS;
}

extern "C" int32_t SMEventWait(void *handle, uint32_t timeoutMs)
{
    auto *event = static_cast<SMEvent *>(handle);
    if (event == nullptr)
        return SM_STATUS_GENERIC_ERROR;
    std::unique_lock<std::mutex> lock(event->mutex);
    // Testing the flag again after each wake-up guards against spurious wake-ups and against
    // another waiter having used up the signal first. On a timeout the flag also decides, so a
    // signal that arrives just at the deadline still counts.
    auto isSet = [event] { return event->signalled; };
    if (timeoutMs == SM_INFINITE_TIMEOUT)
        event->cond.wait(lock, isSet);
    else if (!event->cond.wait_for(lock, std::chrono::milliseconds(timeoutMs), isSet))
        return SM_STATUS_TIMED_OUT;
    // Cleared under the same lock that saw it set, so one set of an auto-reset event cannot
    // satisfy two waiters.
    if (!event->manualReset)
        event->signalled = false;
    return SM_STATUS_SUCCESS;
}

extern "C" void SMEventDestroy(void *handle)
{
    destroyObject<SMEvent>(handle);
}
