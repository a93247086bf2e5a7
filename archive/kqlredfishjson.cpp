// The pieces the Redfish documents share.
#include "archive/kqlredfishjson.hpp"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

#include "archive/kqlredfish.h"
#include "platform/dlog.h"
#include "platform/msgregistry.h"
#include "records/kqlstatus.h"

namespace kql::redfish {

namespace {

// The ranges are spelled out so that the result does not depend on the C locale, as isalnum()
// would. The cast at the caller keeps bytes above 127 from turning negative.
bool pathByte(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::strchr("-._~/", c) != nullptr;
}

}  // namespace

bool servicePathOf(const char *given, std::string &service)
{
    service = given != nullptr && *given != '\0' ? given : KQL_REDFISH_DEFAULT_SERVICE;
    // Stopping at one character keeps the root path: "/a//" becomes "/a", and "//" becomes "/".
    while (service.size() > 1 && service.back() == '/')
        service.pop_back();
    if (service.empty() || service[0] != '/')
        return false;
    for (char c : service)
        if (!pathByte(static_cast<unsigned char>(c)))
            return false;
    return true;
}

std::string entriesPath(const std::string &service)
{
    // The root is replaced by nothing, as "/" would otherwise give "//Entries".
    return (service == "/" ? std::string() : service) + "/Entries";
}

std::string lastSegment(const std::string &path)
{
    const size_t slash = path.rfind('/');
    std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    // Only a path ending in '/' has an empty last segment; after servicePathOf that is the root
    // alone.
    return last.empty() ? std::string("KQL") : last;
}

const char *severityOf(uint32_t severity)
{
    switch (severity) {
    case 1:
        return "Critical";
    case 2:
        return "Warning";
    case 3:
        return "OK";
    default:
        return nullptr;
    }
}

std::string messageIdOf(const char *messageID)
{
    // Without a readable identity the default prefix and version 1.0 stand in, so a LogEntry still
    // gets a complete "MessageId".
    MsgRegIdentity identity {};
    if (MsgRegGetIdentity(&identity) != MSGREG_STATUS_SUCCESS)
        return std::string(MSGREG_DEFAULT_PREFIX) + ".1.0." + messageID;
    return std::string(identity.prefix) + "." + std::to_string(identity.major) + "." +
           std::to_string(identity.minor) + "." + messageID;
}

uint32_t hand(const Json &document, char **json)
{
    // The default error handler would throw on bytes that are not UTF-8; the replace handler keeps
    // the document going. Other non-ASCII text is written unescaped.
    const std::string text = document.dump(-1, ' ', false, Json::error_handler_t::replace);
    char *block = static_cast<char *>(std::malloc(text.size() + 1));
    if (block == nullptr)
        return KQL_STATUS_NO_MEMORY;
    std::memcpy(block, text.c_str(), text.size() + 1);
    *json = block;
    return KQL_STATUS_SUCCESS;
}

uint32_t render(char **json, const char *servicePath, const char *caller,
                const std::function<uint32_t(const std::string &service)> &work)
{
    if (json == nullptr)
        return KQL_STATUS_NULL_OR_INVALID;
    *json = nullptr;
    std::string service;
    if (!servicePathOf(servicePath, service)) {
        // The path cannot be null here, because null selects the default, which passes the check.
        KQLLOG(DLOG_PROGRESS, "%s: service path refused: %s", caller, servicePath);
        return KQL_STATUS_OUT_OF_RANGE;
    }
    try {
        // Exceptions must not pass into a C caller. The bad_alloc handler stands first because the
        // std::exception handler would catch it too.
        return work(service);
    } catch (const std::bad_alloc &) {
        KQLLOG(DLOG_ERROR, "%s: no memory", caller);
        return KQL_STATUS_NO_MEMORY;
    } catch (const std::exception &e) {
        KQLLOG(DLOG_ERROR, "%s: failed: %s", caller, e.what());
        return KQL_STATUS_FAILURE;
    }
}

}  // namespace kql::redfish
