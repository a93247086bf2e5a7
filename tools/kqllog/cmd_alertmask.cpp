// kqllog alert-mask MSGID CATEGORY SEVERITY: the alert bitmask the service
// gives such an event.
#include <cctype>
#include <cstdio>

#include "tools/kqllog/bus.hpp"
#include "tools/kqllog/commands.hpp"
#include "tools/kqllog/status.hpp"
#include "tools/kqllog/values.hpp"
#include "tools/termtext.hpp"

namespace kqllog {
namespace {

// The message ID's letters, which name its event filters.
std::string prefixOf(const std::string &messageID)
{
    // Collects characters up to the first that is not a letter: ABC0123 gives ABC, and an ID that
    // starts with a digit gives an empty prefix.
    std::string prefix;
    for (char ch : messageID) {
        // isalpha is undefined for negative values, which a plain char may hold for bytes above
        // 0x7F; hence the cast.
        if (!std::isalpha(static_cast<unsigned char>(ch)))
            break;
        prefix += ch;
    }
    return prefix;
}

}  // namespace

int cmdAlertMask(Settings &settings)
{
    if (settings.operands.size() != 3)
        return usage(settings, "MSGID CATEGORY SEVERITY expected");
    // Both stay 16 bits wide to match the two q in the "sqq" of the call below.
    uint16_t category = 0;
    uint16_t severity = 0;
    std::string problem;
    if (!numberValue(settings.operands[1], "CATEGORY", category, problem) ||
        !numberValue(settings.operands[2], "SEVERITY", severity, problem))
        return usage(settings, problem);
    ManagerCall call("alert-mask");
    int32_t status = -1;
    uint32_t mask = 0;
    // The reply is read only when the call succeeded. The first step that fails gives the exit
    // status, and neither status nor mask is looked at then.
    if (int exit =
            call.run("GetAlertBitMask", false, "sqq", settings.operands[0].c_str(), category, severity);
        exit != kExitOk || (exit = call.read("iu", &status, &mask)) != kExitOk)
        return exit;
    // The service answers -1 for every lookup that finds nothing.
    if (status == -1)
        return refused("alert-mask", static_cast<uint32_t>(status),
                       "no event filter " + kqltools::escaped(prefixOf(settings.operands[0])) + "_" +
                           std::to_string(category) + "_" + std::to_string(severity) +
                           " is set, the message ID has no filter-cache item, or it is malformed");
    if (status != 0)
        return refused("alert-mask", static_cast<uint32_t>(status));
    // Eight digits show the whole 32-bit mask, so a mask of 1 prints as 0x00000001.
    std::printf("0x%08X\n", mask);
    return kExitOk;
}

}  // namespace kqllog
