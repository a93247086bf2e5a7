// Publishing side of the configuration notifications: one PUSH socket per
// process, connected to the notification client of the data root once one
// listens, shared by every setting thread under a mutex. Sends never wait: a
// full pipe drops the notification.
#include <czmq.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/ddsc.h"
#include "platform/dlog.h"
#include "platform/kqlpaths.h"
#include "platform/kqlzmq.h"

namespace {

// Long enough for a waiting notification to reach a live client when the
// process exits; short enough not to hold up a tool whose client just died.
constexpr int kLingerMs = 500;
constexpr int kSendHwm = 10000;

std::mutex gMutex;
zsock_t *gPush = nullptr;
std::string gConnectedPath;
bool gAtExitRegistered = false;
bool gShutDown = false;

void dropSocketLocked()
{
    if (gPush != nullptr)
        zsock_destroy(&gPush);
    gConnectedPath.clear();
}

// Runs before CZMQ's own exit handler (registered after it), so that the
// socket is closed, and what it still holds delivered, while the context lives.
void closeAtExit()
{
    std::lock_guard<std::mutex> lock(gMutex);
    dropSocketLocked();
    gShutDown = true;
}

bool connectLocked(const char *path)
{
    KQLZmqInit();
    if (!gAtExitRegistered) {
        std::atexit(closeAtExit);
        gAtExitRegistered = true;
    }
    gPush = zsock_new(ZMQ_PUSH);
    if (gPush == nullptr) {
        KQLLOG(DLOG_ERROR, "ddsc_publish: cannot create the publishing socket\n");
        return false;
    }
    zsock_set_sndtimeo(gPush, 0);
    zsock_set_linger(gPush, kLingerMs);
    zsock_set_sndhwm(gPush, kSendHwm);
    if (zsock_connect(gPush, "ipc://%s", path) != 0) {
        KQLLOG(DLOG_ERROR, "ddsc_publish: cannot connect to %s\n", path);
        zsock_destroy(&gPush);
        return false;
    }
    gConnectedPath = path;
    KQLLOG(DLOG_PROGRESS, "ddsc_publish: connected to %s\n", path);
    return true;
}

}  // namespace

// Called by the client when it closes the endpoint in this process: the
// socket would otherwise keep reconnecting to it.
extern "C" void KQLDdscPublisherReset(void)
{
    std::lock_guard<std::mutex> lock(gMutex);
    dropSocketLocked();
}

extern "C" uint32_t ddsc_publish(const char *publisher, const char *topic, uint16_t type,
                                 uint8_t flags)
{
    if (publisher == nullptr || topic == nullptr)
        return DDSC_STATUS_INVALID_ARG;
    const unsigned long long stamp = KQLZmqStamp();
    char path[KQL_PATH_MAX];
    if (KQLZmqNotifyPath(path, sizeof path, 0) != 0)
        return DDSC_STATUS_NO_SUBSCRIBER;

    std::lock_guard<std::mutex> lock(gMutex);
    if (gShutDown)
        return DDSC_STATUS_NO_SUBSCRIBER;
    if (gPush != nullptr && gConnectedPath != path)
        dropSocketLocked();  // the data root changed
    // Without a client: one failed stat, the usual case of a process with
    // no client in its data root; a file left by a dead client: a refused
    // connection.
    if (gPush == nullptr &&
        (::access(path, F_OK) != 0 || !KQLZmqListening(path) || !connectLocked(path)))
        return DDSC_STATUS_NO_SUBSCRIBER;
    if (zsock_send(gPush, "ss448", topic, publisher, static_cast<uint32_t>(type),
                   static_cast<uint32_t>(flags), static_cast<uint64_t>(stamp)) != 0) {
        KQLLOG(DLOG_PROGRESS, "ddsc_publish: %s dropped, the pipe is full\n", topic);
        return DDSC_STATUS_DROPPED;
    }
    return DDSC_STATUS_SUCCESS;
}

extern "C" void ddsc_publish_attribute_change(const char *key, void *context)
{
    (void)context;
    if (key == nullptr)
        return;
    std::string topic = DDSC_ATTRIBUTE_CHANGE_PREFIX;
    for (const char *c = key; *c != '\0'; c++)
        topic.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(*c))));
    topic.push_back('$');
    ddsc_publish(DDSC_CFG_PUBLISHER, topic.c_str(), DDSC_NOTIFY_ATTRIBUTE_CHANGED, 0);
}
