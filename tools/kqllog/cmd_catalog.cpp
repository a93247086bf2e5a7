// kqllog catalog: the message registry, one message per line, or as a Redfish
// MessageRegistry (--redfish). It reads the registry file itself: no service
// is needed.
#include <cstdio>

#include "archive/kqlredfish.h"
#include "platform/msgregistry.h"
#include "records/kqlogrecord.h"
#include "tools/kqllog/catalog.hpp"
#include "tools/kqllog/commands.hpp"
#include "tools/kqllog/pager.hpp"
#include "tools/kqllog/redfish.hpp"
#include "tools/kqllog/texts.hpp"
#include "tools/termtext.hpp"

namespace kqllog {
namespace {

// MSGID, severity, category and the text with its slots, tab-separated.
int printMessage(const MsgRegMessage *m, void *)
{
    std::printf("%s\t%s\t%s\t%s\n", kqltools::escaped(m->messageID).c_str(), severityName(m->severity).c_str(),
                categoryName(m->category).c_str(), kqltools::escaped(m->message).c_str());
    return 0;
}

int unreadable()
{
    std::fprintf(stderr, "kqllog: catalog: %s cannot be read\n", registryName().c_str());
    return kExitRefused;
}

}  // namespace

int cmdCatalog(Settings &settings)
{
    if (int exit = expectNoOperands(settings); exit != kExitOk)
        return exit;
    if (!settings.redfish) {
        MsgRegIdentity identity {};
        if (MsgRegGetIdentity(&identity) != MSGREG_STATUS_SUCCESS)
            return unreadable();
        gPager.open(settings);
        return MsgRegForEachMessage(printMessage, nullptr) == MSGREG_STATUS_SUCCESS ? kExitOk : unreadable();
    }
    char *json = nullptr;
    const uint32_t status = KQLRedfishRenderMessageRegistry(&json);
    if (status == MSGREG_STATUS_UNAVAILABLE)
        return unreadable();
    return writeDocument(settings, "catalog", status, json);
}

}  // namespace kqllog
