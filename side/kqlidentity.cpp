// The system's identity for forwarded events: the service tag from its
// provider on the bus, the host name from the support library, and both
// from the system-information object.
#include "side/kqlidentity.h"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "platform/dlog.h"
#include "platform/hostinfo.h"
#include "platform/sm.h"

extern "C" {
const char *ServiceTag_service = "com.zarvane.bmc.smad";
const char *ServiceTag_objPath = "/xyz/openbmc_project/smad/oem";
const char *ServiceTag_Interface = "xyz.openbmc_project.Inventory.Item.Oem";
const char *ServiceTag_property = "ServiceTag";
}

namespace {

uint64_t monotonicMicros()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

// A Get sent ahead of its use. Its reply (or the error that sd-bus makes of
// a timeout) is kept until the lookup that takes it.
struct AheadLookup {
    std::string service, objectPath, interface, property;
    sd_bus_slot *slot = nullptr;
    sd_bus_message *reply = nullptr;
    int failure = 0;  // a send or process failure, when no reply came
    bool done = false;

    AheadLookup() = default;
    AheadLookup(const AheadLookup &) = delete;
    AheadLookup &operator=(const AheadLookup &) = delete;
    ~AheadLookup()
    {
        sd_bus_slot_unref(slot);
        sd_bus_message_unref(reply);
    }

    bool answers(const char *s, const char *o, const char *i, const char *p) const
    {
        return service == s && objectPath == o && interface == i && property == p;
    }
};

int onAheadReply(sd_bus_message *reply, void *userdata, sd_bus_error *)
{
    auto *lookup = static_cast<AheadLookup *>(userdata);
    lookup->reply = sd_bus_message_ref(reply);
    lookup->done = true;
    return 1;
}

// The calling thread's own connection to the system bus, opened on first use
// and kept for the thread's life: a connection per lookup would cost its
// authentication, Hello and two name-owner broadcasts on every event. It is
// opened again when it broke or when the bus address changed.
class ThreadBus {
public:
    ThreadBus() = default;
    ThreadBus(const ThreadBus &) = delete;
    ThreadBus &operator=(const ThreadBus &) = delete;
    ~ThreadBus() { close(); }

    // The open connection, or null with the failing status in *status.
    sd_bus *get(int *status)
    {
        const char *address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
        std::string wanted = address != nullptr ? address : "";
        if (bus_ != nullptr && (sd_bus_is_open(bus_) <= 0 || wanted != address_))
            close();
        if (bus_ == nullptr) {
            int r = sd_bus_open_system(&bus_);
            if (r < 0) {
                bus_ = nullptr;
                *status = r;
                return nullptr;
            }
            address_ = wanted;
        }
        return bus_;
    }

    // The lookups sent ahead on this connection, oldest first.
    std::deque<std::unique_ptr<AheadLookup>> ahead;

    // Drops what arrived unasked (NameAcquired and the like), so that
    // nothing piles up in the connection's queue.
    void drain()
    {
        if (bus_ != nullptr)
            while (sd_bus_process(bus_, nullptr) > 0) {
            }
    }

private:
    void close()
    {
        ahead.clear();
        sd_bus_flush_close_unref(bus_);
        bus_ = nullptr;
    }

    sd_bus *bus_ = nullptr;
    std::string address_;
};

thread_local ThreadBus tBus;

// Waits until the oldest lookup sent ahead has its answer. Every Get carries
// its own timeout, after which sd-bus answers it with an error, so the wait
// is bounded; the extra bound here only guards against a stuck connection.
void awaitAnswer(sd_bus *bus, AheadLookup &lookup)
{
    const uint64_t deadline = monotonicMicros() + 2 * KQL_IDENTITY_TIMEOUT_US;
    while (!lookup.done) {
        int r = sd_bus_process(bus, nullptr);
        if (r < 0) {
            lookup.failure = r;
            break;
        }
        if (r > 0)
            continue;
        const uint64_t at = monotonicMicros();
        if (at >= deadline) {
            lookup.failure = -ETIMEDOUT;
            break;
        }
        r = sd_bus_wait(bus, deadline - at);
        if (r < 0) {
            lookup.failure = r;
            break;
        }
    }
    sd_bus_slot_unref(lookup.slot);
    lookup.slot = nullptr;
}

// The text of a Get's reply: 0, or the failing status with its log line.
int32_t readStringReply(sd_bus_message *reply, const sd_bus_error *error, int r, char **outText)
{
    if (r < 0) {
        KQLLOG(DLOG_TRACE, "sd_bus_get_property failed: %d (%s: %s)", r,
               error != nullptr && error->name != nullptr ? error->name : "unknown",
               error != nullptr && error->message != nullptr ? error->message : "no message");
        return r;
    }
    const char *value = nullptr;
    r = sd_bus_message_read(reply, "v", "s", &value);
    if (r < 0 || value == nullptr) {
        KQLLOG(DLOG_TRACE, "sd_bus_message_read failed: %d (val=%p)", r,
               static_cast<const void *>(value));
        return r < 0 ? r : -1;
    }
    if ((*outText = SMUTF8Strdup(value)) == nullptr)
        return -1;
    return 0;
}

bool isServiceTag(const char *service, const char *objectPath, const char *interface, const char *property)
{
    return std::strcmp(service, ServiceTag_service) == 0 && std::strcmp(objectPath, ServiceTag_objPath) == 0 &&
           std::strcmp(interface, ServiceTag_Interface) == 0 && std::strcmp(property, ServiceTag_property) == 0;
}

// Takes the oldest lookup sent ahead when it asks for this property.
std::unique_ptr<AheadLookup> takeAhead(const char *service, const char *objectPath,
                                       const char *interface, const char *property)
{
    if (tBus.ahead.empty() || !tBus.ahead.front()->answers(service, objectPath, interface, property))
        return nullptr;
    std::unique_ptr<AheadLookup> lookup = std::move(tBus.ahead.front());
    tBus.ahead.pop_front();
    return lookup;
}

// Service-tag answers asked for on the service loop (KQLPrefetchServiceTag),
// oldest first, for the next lookups that have none of their own.
struct Prefetched {
    uint64_t askedUs = 0;
    bool done = false;
    int32_t status = -1;
    std::string text;
};

// A second after it was asked for, an answer is no longer the tag's current
// value: it is dropped, and a lookup asks anew.
constexpr uint64_t kPrefetchFreshUs = 1000000;

std::mutex gPrefetchMutex;
std::condition_variable gPrefetchDone;
std::deque<std::shared_ptr<Prefetched>> gPrefetched;

void dropStalePrefetched(uint64_t now)
{
    while (!gPrefetched.empty() && now - gPrefetched.front()->askedUs > kPrefetchFreshUs)
        gPrefetched.pop_front();
}

size_t prefetchedCount()
{
    std::lock_guard<std::mutex> lock(gPrefetchMutex);
    dropStalePrefetched(monotonicMicros());
    return gPrefetched.size();
}

// The oldest answer asked for on the loop, waited for within the lookup's
// timeout; false when there is none.
bool takePrefetched(int32_t &status, char **outText)
{
    std::unique_lock<std::mutex> lock(gPrefetchMutex);
    dropStalePrefetched(monotonicMicros());
    if (gPrefetched.empty())
        return false;
    std::shared_ptr<Prefetched> answer = gPrefetched.front();
    gPrefetched.pop_front();
    gPrefetchDone.wait_for(lock, std::chrono::microseconds(2 * KQL_IDENTITY_TIMEOUT_US),
                           [&] { return answer->done; });
    if (!answer->done) {
        status = -ETIMEDOUT;
    } else if ((status = answer->status) == 0 && (*outText = SMUTF8Strdup(answer->text.c_str())) == nullptr) {
        status = -1;
    }
    return true;
}

int onPrefetchReply(sd_bus_message *reply, void *userdata, sd_bus_error *)
{
    auto &answer = *static_cast<std::shared_ptr<Prefetched> *>(userdata);
    const sd_bus_error *error = sd_bus_message_get_error(reply);
    char *text = nullptr;
    const int32_t status =
        readStringReply(reply, error, error != nullptr ? -sd_bus_error_get_errno(error) : 0, &text);
    {
        std::lock_guard<std::mutex> lock(gPrefetchMutex);
        answer->status = status;
        if (text != nullptr)
            answer->text = text;
        answer->done = true;
    }
    SMFreeGeneric(text);
    gPrefetchDone.notify_all();
    return 1;
}

void freePrefetchHolder(void *userdata)
{
    delete static_cast<std::shared_ptr<Prefetched> *>(userdata);
}

}  // namespace

extern "C" void KQLPrefetchServiceTag(sd_bus *bus)
{
    if (bus == nullptr)
        return;
    auto answer = std::make_shared<Prefetched>();
    answer->askedUs = monotonicMicros();
    sd_bus_message *call = nullptr;
    sd_bus_slot *slot = nullptr;
    int r = sd_bus_message_new_method_call(bus, &call, ServiceTag_service, ServiceTag_objPath,
                                           "org.freedesktop.DBus.Properties", "Get");
    if (r >= 0)
        r = sd_bus_message_append(call, "ss", ServiceTag_Interface, ServiceTag_property);
    auto *holder = new (std::nothrow) std::shared_ptr<Prefetched>(answer);
    if (r >= 0 && holder == nullptr)
        r = -ENOMEM;
    if (r >= 0)
        r = sd_bus_call_async(bus, &slot, call, onPrefetchReply, holder, KQL_IDENTITY_TIMEOUT_US);
    sd_bus_message_unref(call);
    if (r < 0) {
        delete holder;
        KQLLOG(DLOG_TRACE, "KQLPrefetchServiceTag: Get not sent: %d", r);
        return;
    }
    // The bus keeps the call until its answer, however the loop ends.
    sd_bus_slot_set_destroy_callback(slot, freePrefetchHolder);
    sd_bus_slot_set_floating(slot, 1);
    sd_bus_slot_unref(slot);
    std::lock_guard<std::mutex> lock(gPrefetchMutex);
    dropStalePrefetched(answer->askedUs);
    gPrefetched.push_back(std::move(answer));
}

extern "C" int32_t getDbusStringProperty(const char *service, const char *objectPath,
                                         const char *interface, const char *property,
                                         char **outText)
{
    if (service == nullptr || objectPath == nullptr || interface == nullptr ||
        property == nullptr || outText == nullptr) {
        KQLLOG(DLOG_TRACE, "getDbusStringProperty: invalid parameters");
        return -1;
    }
    *outText = nullptr;
    int r = 0;
    sd_bus *bus = tBus.get(&r);
    if (bus == nullptr) {
        KQLLOG(DLOG_TRACE, "sd_bus_default_system() failed: %d", r);
        return -1;
    }
    if (std::unique_ptr<AheadLookup> ahead = takeAhead(service, objectPath, interface, property)) {
        awaitAnswer(bus, *ahead);
        int32_t status;
        if (!ahead->done) {
            status = readStringReply(nullptr, nullptr, ahead->failure, outText);
        } else {
            const sd_bus_error *error = sd_bus_message_get_error(ahead->reply);
            status = readStringReply(ahead->reply, error,
                                     error != nullptr ? -sd_bus_error_get_errno(error) : 0, outText);
        }
        // No drain here: what else arrived is read while the next answers
        // are awaited, and when the lookups ahead are dropped.
        return status;
    }
    int32_t prefetched = 0;
    if (isServiceTag(service, objectPath, interface, property) && takePrefetched(prefetched, outText))
        return prefetched;
    // A Get with its own short timeout: a slow or hung provider costs the
    // event its service tag, never the bus's default 25 s.
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message *call = nullptr;
    sd_bus_message *reply = nullptr;
    r = sd_bus_message_new_method_call(bus, &call, service, objectPath,
                                       "org.freedesktop.DBus.Properties", "Get");
    if (r >= 0)
        r = sd_bus_message_append(call, "ss", interface, property);
    if (r >= 0)
        r = sd_bus_call(bus, call, KQL_IDENTITY_TIMEOUT_US, &error, &reply);
    int32_t status = readStringReply(reply, &error, r, outText);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(call);
    sd_bus_error_free(&error);
    tBus.drain();
    return status;
}

extern "C" int32_t fetch_service_tag(char **outText)
{
    if (outText == nullptr) {
        KQLLOG(DLOG_PROGRESS, "fetch_service_tag: Invalid argument");
        return -1;
    }
    *outText = nullptr;
    int32_t status = getDbusStringProperty(ServiceTag_service, ServiceTag_objPath,
                                           ServiceTag_Interface, ServiceTag_property, outText);
    if (status != 0)
        KQLLOG(DLOG_PROGRESS, "fetch_service_tag: failed, status %d", status);
    return status;
}

extern "C" uint32_t KQLLookServiceTagAhead(uint32_t count)
{
    int r = 0;
    sd_bus *bus = count != 0 ? tBus.get(&r) : nullptr;
    if (bus == nullptr)
        return 0;
    // Those asked for on the loop stand for as many.
    const size_t pending = tBus.ahead.size() + prefetchedCount();
    uint32_t sent = 0;
    for (; pending + sent < count; sent++) {
        auto lookup = std::make_unique<AheadLookup>();
        lookup->service = ServiceTag_service;
        lookup->objectPath = ServiceTag_objPath;
        lookup->interface = ServiceTag_Interface;
        lookup->property = ServiceTag_property;
        sd_bus_message *call = nullptr;
        r = sd_bus_message_new_method_call(bus, &call, ServiceTag_service, ServiceTag_objPath,
                                           "org.freedesktop.DBus.Properties", "Get");
        if (r >= 0)
            r = sd_bus_message_append(call, "ss", ServiceTag_Interface, ServiceTag_property);
        if (r >= 0)
            r = sd_bus_call_async(bus, &lookup->slot, call, onAheadReply, lookup.get(),
                                  KQL_IDENTITY_TIMEOUT_US);
        sd_bus_message_unref(call);
        if (r < 0) {
            KQLLOG(DLOG_TRACE, "KQLLookServiceTagAhead: Get not sent: %d", r);
            break;
        }
        tBus.ahead.push_back(std::move(lookup));
    }
    // Out to the bus now, so that the answers travel while the events are
    // processed.
    if (sent != 0 && (r = sd_bus_flush(bus)) < 0)
        KQLLOG(DLOG_TRACE, "KQLLookServiceTagAhead: flush failed: %d", r);
    return sent;
}

extern "C" void KQLForgetLookupsAhead(void)
{
    // Dropping a slot cancels its call; an answer that still comes is
    // discarded as unasked.
    tBus.ahead.clear();
    tBus.drain();
}

extern "C" int32_t fetch_fqdn(char **outText)
{
    if (outText == nullptr)
        return -1;
    *outText = nullptr;
    int32_t status = ISEPSuptGetRacFQDN(outText);
    if (status != 0 || *outText == nullptr) {
        KQLLOG(DLOG_PROGRESS, "fetch_fqdn: failed, status %d", status);
        SMFreeMem(*outText);
        *outText = nullptr;
        return -1;
    }
    return 0;
}

namespace {

struct SystemInfoWork {
    char **serviceTag;
    char **hostName;
    uint32_t status;
};

// A copy of the text at the block's offset field, or null when absent or empty.
char *textAt(const uint8_t *block, size_t offsetField, const char *what)
{
    uint32_t offset = 0;
    std::memcpy(&offset, block + offsetField, sizeof offset);
    if (offset == 0)
        return nullptr;
    const char *text = reinterpret_cast<const char *>(block + offset);
    if (*text == '\0') {
        KQLLOG(DLOG_TRACE, "%s is empty string", what);
        return nullptr;
    }
    return strdup(text);
}

void readSystemInfo(void *context)
{
    auto *work = static_cast<SystemInfoWork *>(context);
    void *block = nullptr;
    if (HWI_SystemInfo_get_object(KQL_SYSTEM_INFO_OBJECT, &block) != 0) {
        KQLLOG(DLOG_ERROR, "unable to get dbus path [%s]", KQL_SYSTEM_INFO_OBJECT);
        return;
    }
    if (block == nullptr)
        return;
    const auto *bytes = static_cast<const uint8_t *>(block);
    *work->serviceTag = textAt(bytes, HWI_SYSINFO_SERVICETAG_OFFSET, "SysServiceTag");
    *work->hostName = textAt(bytes, HWI_SYSINFO_HOSTNAME_OFFSET, "HostName");
    std::free(block);
    work->status = 0;
}

}  // namespace

extern "C" uint32_t KQL_GetSystemInfo(char **outServiceTag, char **outHostName)
{
    if (outServiceTag == nullptr || outHostName == nullptr)
        return KQL_STATUS_SYSTEM_INFO_FAILED;
    *outServiceTag = nullptr;
    *outHostName = nullptr;
    SystemInfoWork work{outServiceTag, outHostName, KQL_STATUS_SYSTEM_INFO_FAILED};
    try {
        TF_init_and_send_work(readSystemInfo, &work);
    } catch (const std::exception &e) {
        KQLLOG(DLOG_PROGRESS, "exception: %s", e.what());
        work.status = KQL_STATUS_SYSTEM_INFO_FAILED;
    }
    return work.status;
}
