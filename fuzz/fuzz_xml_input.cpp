// Fuzzes the XML input: documents of events and comments handed to the
// worker's XML step, through the real pipeline and store under a private
// data root. The first byte chooses the form: a whole document of either
// type, or the input placed inside an Event or a Comment element so that
// most inputs reach the element handling.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/fuzz_root.hpp"
#include "engine/ikqlglobals.h"
#include "engine/ikqlthreads.h"
#include "engine/kqlxmlinput.h"
#include "platform/dlog.h"
#include "records/kqlogrecord.h"
#include "store/kqlappend.h"
#include "store/kqlfiles.h"

namespace {

constexpr uint32_t kHeldBound = 2000;

void setUp()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    const std::string &root = kqlfuzz::dataRoot([] { IKQLGlobalsFree(); });
    ::setenv("KQL_MESSAGE_REGISTRY", (root + "/no-registry.json").c_str(), 1);
    IKQLGlobalsAlloc();
    IKQLGlobalsSetExitingFlag(0);
    IKQLSetPopStatus(KQL_POP_STATUS_READY);
    CheckEventLogFile();
}

std::string documentOf(uint8_t form, const std::string &body, uint32_t &type)
{
    type = KQ_LOG_EVENT_INSERT_EVENT_XML;
    switch (form % 5) {
    case 0:
        return body;
    case 1:
        type = KQ_LOG_EVENT_INSERT_COMMENT_XML;
        return body;
    case 2:
        return "<Records><Event Category=\"4\" Severity=\"3\" AgentID=\"66\"><MessageID>TST001</MessageID>" +
               body + "</Event></Records>";
    case 3:
        return "<Records><Event Category=\"4\" Severity=\"3\" AgentID=\"66\"><MessageID>TST001</MessageID>"
               "<ConfigResults>" + body + "</ConfigResults></Event></Records>";
    default:
        type = KQ_LOG_EVENT_INSERT_COMMENT_XML;
        return "<Records><Comment EvtSeqNum=\"1\" Username=\"u\">" + body + "</Comment></Records>";
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    setUp();
    if (size == 0)
        return 0;
    uint32_t type = 0;
    const std::string body(reinterpret_cast<const char *>(data) + 1, size - 1);
    const std::string xml = documentOf(data[0], body, type);
    if (xml.size() + 1 > KQL_EVENT_BUF_SIZE - 4)
        return 0;
    std::vector<uint8_t> command(4 + xml.size() + 1, 0);
    kql_put_u32(command.data(), type);
    std::copy(xml.begin(), xml.end(), command.begin() + 4);
    ProcessKQLEventXML(reinterpret_cast<KQLogEventData *>(command.data()));
    // Keep the store small; an archive of what the input stored is part of
    // what is fuzzed.
    if (IKQLGetEndSeqNum() - IKQLGetStartSeqNum() > kHeldBound)
        IKQLClearKQLog();
    return 0;
}
