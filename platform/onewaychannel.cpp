// One-way channel: a FIFO of posted callbacks, woken by an eventfd watched
// by the registered sd-event loop. Each wake-up runs the callbacks that were
// queued when it began, in posting order; callbacks posted meanwhile (a
// callback that posts again, for instance) wait for the next wake-up, so the
// loop serves its other sources in between.
#include "platform/onewaychannel.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <systemd/sd-event.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/dlog.h"

namespace {

#define CHANLOG(level, ...) dlog_printf((level), DLOG_MODULE_CHANNEL, __VA_ARGS__)

struct Posted {
    OneWayCallback callback;
    void *data;
    uint32_t size;
};

struct Channel {
    std::mutex mutex;
    std::vector<Posted> queue;
    bool registered = false;
    sd_event *loop = nullptr;
    sd_event_source *source = nullptr;
    int eventFd = -1;
    std::thread::id loopThread;
    void *context = nullptr;
    std::function<void()> onWake;
};

Channel &channel()
{
    static Channel instance;
    return instance;
}

void runOne(const Posted &posted, void *context)
{
    try {
        int rc = posted.callback(context, posted.data, posted.size);
        if (rc != 0)
            CHANLOG(DLOG_PROGRESS, "OneWayChannel: callback returned %d", rc);
    } catch (const std::exception &e) {
        CHANLOG(DLOG_ERROR, "OneWayChannel: callback raised: %s", e.what());
    } catch (...) {
        CHANLOG(DLOG_ERROR, "OneWayChannel: callback raised an unknown exception");
    }
}

int onReadable(sd_event_source *, int fd, uint32_t, void *)
{
    Channel &ch = channel();
    uint64_t count = 0;
    // Non-blocking: EAGAIN only means another wake-up already drained it.
    if (::read(fd, &count, sizeof count) < 0 && errno != EAGAIN)
        CHANLOG(DLOG_ERROR, "OneWayChannel: eventfd read failed: %s", std::strerror(errno));

    // The batch keeps its storage from one wake-up to the next, and hands
    // it to the queue in the swap: posting and taking then allocate nothing
    // once the queue has grown to its usual length. Loop thread only.
    thread_local std::vector<Posted> batch;
    batch.clear();
    void *context;
    std::function<void()> onWake;
    {
        std::lock_guard<std::mutex> lock(ch.mutex);
        batch.swap(ch.queue);
        context = ch.context;
        onWake = ch.onWake;
    }
    for (const Posted &posted : batch)
        runOne(posted, context);
    batch.clear();
    if (onWake) {
        try {
            onWake();
        } catch (...) {
            CHANLOG(DLOG_ERROR, "OneWayChannel: wake-up hook raised an exception");
        }
    }
    return 0;
}

}  // namespace

namespace infrautils {

int OneWayChannel::RegisterEventLoop(sd_event *loop, void *context, std::function<void()> onWake)
{
    if (loop == nullptr)
        return -EINVAL;
    Channel &ch = channel();
    std::lock_guard<std::mutex> lock(ch.mutex);
    if (ch.registered) {
        CHANLOG(DLOG_ERROR, "OneWayChannel::RegisterEventLoop: already registered");
        return -EBUSY;
    }
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
        int err = errno;
        CHANLOG(DLOG_ERROR, "OneWayChannel::RegisterEventLoop: eventfd failed: %s", std::strerror(err));
        return -err;
    }
    sd_event_source *source = nullptr;
    int r = sd_event_add_io(loop, &source, fd, EPOLLIN, onReadable, nullptr);
    if (r < 0) {
        CHANLOG(DLOG_ERROR, "OneWayChannel::RegisterEventLoop: sd_event_add_io failed: %s",
                std::strerror(-r));
        ::close(fd);
        return r;
    }
    sd_event_source_set_description(source, "one-way-channel");
    ch.loop = sd_event_ref(loop);
    ch.source = source;
    ch.eventFd = fd;
    ch.loopThread = std::this_thread::get_id();
    ch.context = context;
    ch.onWake = std::move(onWake);
    ch.registered = true;
    CHANLOG(DLOG_RESULT, "OneWayChannel::RegisterEventLoop: registered");
    return 0;
}

void OneWayChannel::Unregister()
{
    Channel &ch = channel();
    std::vector<Posted> left;
    void *context;
    {
        std::lock_guard<std::mutex> lock(ch.mutex);
        if (!ch.registered)
            return;
        ch.registered = false;
        left.swap(ch.queue);
        context = ch.context;
        sd_event_source_disable_unref(ch.source);
        ch.source = nullptr;
        ::close(ch.eventFd);
        ch.eventFd = -1;
        sd_event_unref(ch.loop);
        ch.loop = nullptr;
        ch.loopThread = std::thread::id();
        ch.context = nullptr;
        ch.onWake = nullptr;
    }
    // Outside the lock: a callback that posts again is refused and frees
    // its data itself.
    if (!left.empty())
        CHANLOG(DLOG_PROGRESS, "OneWayChannel::Unregister: running %zu queued callbacks",
                left.size());
    for (const Posted &posted : left)
        runOne(posted, context);
    CHANLOG(DLOG_RESULT, "OneWayChannel::Unregister: unregistered");
}

bool OneWayChannel::IsRegistered()
{
    Channel &ch = channel();
    std::lock_guard<std::mutex> lock(ch.mutex);
    return ch.registered;
}

bool OneWayChannel::OnLoopThread()
{
    Channel &ch = channel();
    std::lock_guard<std::mutex> lock(ch.mutex);
    return ch.registered && ch.loopThread == std::this_thread::get_id();
}

}  // namespace infrautils

extern "C" int32_t OneWayChannel_Execute(OneWayCallback callback, void *data, uint32_t size,
                                         uint32_t flags)
{
    if (callback == nullptr || flags != 0) {
        CHANLOG(DLOG_ERROR, "OneWayChannel_Execute: invalid arguments");
        return -EINVAL;
    }
    Channel &ch = channel();
    std::lock_guard<std::mutex> lock(ch.mutex);
    if (!ch.registered) {
        CHANLOG(DLOG_PROGRESS, "OneWayChannel_Execute: no event loop registered");
        return -ENOTCONN;
    }
    // A queue that already holds callbacks has its wake-up pending: it was
    // signalled when it became non-empty, and the loop reads the eventfd
    // before it takes the queue, so these callbacks go with that batch.
    const bool wakeUp = ch.queue.empty();
    try {
        ch.queue.push_back(Posted{callback, data, size});
    } catch (const std::bad_alloc &) {
        CHANLOG(DLOG_ERROR, "OneWayChannel_Execute: no memory");
        return -ENOMEM;
    }
    if (!wakeUp)
        return 0;
    // Under the lock, so that Unregister cannot close the descriptor first.
    uint64_t one = 1;
    if (::write(ch.eventFd, &one, sizeof one) < 0 && errno != EAGAIN) {
        int err = errno;
        ch.queue.pop_back();
        CHANLOG(DLOG_ERROR, "OneWayChannel_Execute: eventfd write failed: %s", std::strerror(err));
        return -err;
    }
    return 0;
}
