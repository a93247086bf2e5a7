// Identity sources of the platform: the host name from the kernel, and a
// system-information block assembled from it and the configuration store.
#include "platform/hostinfo.h"

#include <sys/utsname.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/cfgstore.h"
#include "platform/sm.h"

namespace {

// The host name as the kernel holds it, completed with the kernel's domain
// name when it has no domain of its own. No name resolution: a lookup in DNS
// could block every caller wherever the name is not in /etc/hosts.
std::string readHostName()
{
    utsname names {};
    if (::uname(&names) != 0 || names.nodename[0] == '\0')
        return "";
    std::string name = names.nodename;
    const std::string domain = names.domainname;
    if (name.find('.') == std::string::npos && !domain.empty() && domain != "(none)")
        name += "." + domain;
    return name;
}

// The name is asked for with every forwarded event: it is read from the
// kernel at most once a second, so that a renamed host is seen within a
// second without a system call per event.
std::string fullyQualifiedHostName()
{
    using Clock = std::chrono::steady_clock;
    static std::mutex mutex;
    static std::string name;
    static Clock::time_point readAt;
    static bool read = false;
    const Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> lock(mutex);
    if (!read || now - readAt >= std::chrono::seconds(1)) {
        name = readHostName();
        readAt = now;
        read = true;
    }
    return name;
}

}  // namespace

extern "C" int32_t ISEPSuptGetRacFQDN(char **outText)
{
    if (outText == nullptr)
        return -1;
    *outText = nullptr;
    std::string name = fullyQualifiedHostName();
    if (name.empty())
        return -1;
    *outText = static_cast<char *>(SMAllocMem(static_cast<uint32_t>(name.size() + 1)));
    if (*outText == nullptr)
        return -1;
    std::memcpy(*outText, name.c_str(), name.size() + 1);
    return 0;
}

extern "C" int32_t HWI_SystemInfo_get_object(const char *objectPath, void **outBlock)
{
    if (objectPath == nullptr || outBlock == nullptr)
        return -1;
    *outBlock = nullptr;
    std::string host = fullyQualifiedHostName();
    char tag[64] = "";
    uint32_t length = sizeof tag;
    if (CfgGetAttribute(HWI_SERVICE_TAG_KEY, tag, &length, 0) != 0)
        tag[0] = '\0';
    const size_t hostAt = 164;
    const size_t tagAt = hostAt + host.size() + 1;
    size_t size = tagAt + std::strlen(tag) + 1;
    auto *block = static_cast<uint8_t *>(std::calloc(1, size));
    if (block == nullptr)
        return -1;
    std::memcpy(block + hostAt, host.c_str(), host.size() + 1);
    std::memcpy(block + tagAt, tag, std::strlen(tag) + 1);
    uint32_t hostOffset = static_cast<uint32_t>(hostAt);
    uint32_t tagOffset = static_cast<uint32_t>(tagAt);
    std::memcpy(block + HWI_SYSINFO_HOSTNAME_OFFSET, &hostOffset, 4);
    std::memcpy(block + HWI_SYSINFO_SERVICETAG_OFFSET, &tagOffset, 4);
    *outBlock = block;
    return 0;
}

extern "C" int32_t TF_init_and_send_work(TFWork work, void *context)
{
    if (work == nullptr)
        return -1;
    work(context);
    return 0;
}
