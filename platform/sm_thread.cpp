// Threads of the support runtime. No cancellation: SMThreadStop waits for a
// thread that its owner has already asked to end.
#include <new>
#include <thread>

#include "platform/sm.h"
#include "platform/sm_internal.h"

namespace {

struct SMThread {
    std::thread thread;
};

}  // namespace

extern "C" void *SMThreadStart(SMThreadEntry entry, void *arg)
{
    if (entry == nullptr || smrt::creationFails())
        return nullptr;
    auto *handle = new (std::nothrow) SMThread();
    if (handle == nullptr)
        return nullptr;
    try {
        handle->thread = std::thread(entry, arg);
    } catch (...) {
        delete handle;
        return nullptr;
    }
    smrt::objectMade();
    return handle;
}

extern "C" int32_t SMThreadStop(void *thread)
{
    auto *handle = static_cast<SMThread *>(thread);
    if (handle == nullptr)
        return SM_STATUS_GENERIC_ERROR;
    if (handle->thread.joinable()) {
        if (handle->thread.get_id() == std::this_thread::get_id())
            handle->thread.detach();  // a thread stopping itself cannot wait for itself
        else
            handle->thread.join();
    }
    delete handle;
    smrt::objectGone();
    return SM_STATUS_SUCCESS;
}
