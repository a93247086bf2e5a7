// One-way channel: runs callbacks posted from any thread on the thread that
// runs the registered event loop, one at a time, in posting order.
#ifndef KQL_PLATFORM_ONEWAYCHANNEL_HPP
#define KQL_PLATFORM_ONEWAYCHANNEL_HPP

#include <cstdint>
#include <functional>

typedef struct sd_event sd_event;

// A posted callback: runs as callback(context, data, size) on the loop
// thread, owns data and frees it; returns 0.
using OneWayCallback = int (*)(void *context, void *data, uint32_t size);

namespace infrautils {

class OneWayChannel {
public:
    // Binds the channel to an event loop; the calling thread must be the one
    // that runs the loop. `onWake` (may be empty) runs after each batch.
    // Returns 0 or a negative errno.
    static int RegisterEventLoop(sd_event *loop, void *context, std::function<void()> onWake);
    // Unbinds the channel; callbacks still queued run once more (on the
    // calling thread) so that they free their data. Later posts are refused.
    static void Unregister();
    static bool IsRegistered();
    // True on the thread that registered the loop, while it is registered.
    static bool OnLoopThread();
};

}  // namespace infrautils

// Posts a callback; 0 when accepted (the callback then owns data), non-zero
// when refused (the poster keeps data). flags must be 0.
extern "C" int32_t OneWayChannel_Execute(OneWayCallback callback, void *data, uint32_t size,
                                         uint32_t flags);

#endif
