// The system's identity for forwarded events: the service tag from its
// provider on the bus, the host name from the support library, and both
// from the system-information object.
#include "side/kqlidentity.h"

#include <systemd/sd-bus.h>

#include <cstdlib>
#include <cstring>
#include <exception>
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
        sd_bus_flush_close_unref(bus_);
        bus_ = nullptr;
    }

    sd_bus *bus_ = nullptr;
    std::string address_;
};

thread_local ThreadBus tBus;

}  // namespace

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
    int32_t status = 0;
    if (r < 0) {
        KQLLOG(DLOG_TRACE, "sd_bus_get_property failed: %d (%s: %s)", r,
               error.name != nullptr ? error.name : "unknown",
               error.message != nullptr ? error.message : "no message");
        status = r;
    } else {
        const char *value = nullptr;
        r = sd_bus_message_read(reply, "v", "s", &value);
        if (r < 0 || value == nullptr) {
            KQLLOG(DLOG_TRACE, "sd_bus_message_read failed: %d (val=%p)", r,
                   static_cast<const void *>(value));
            status = r < 0 ? r : -1;
        } else if ((*outText = SMUTF8Strdup(value)) == nullptr) {
            status = -1;
        }
    }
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
