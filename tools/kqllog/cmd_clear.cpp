// kqllog clear: the service clears the log (privileged callers only).
#include <cstdio>

#include "tools/kqllog/bus.hpp"
#include "tools/kqllog/commands.hpp"
#include "tools/kqllog/status.hpp"

namespace kqllog {

int cmdClear(Settings &settings)
{
    if (int exit = expectNoOperands(settings); exit != kExitOk)
        return exit;
    ManagerCall call("clear");
    int32_t status = -1;
    // Clearing counts as a long call and sends no arguments, hence the null type string.
    if (int exit = call.run("ClearKQLog", true, nullptr);
        exit != kExitOk || (exit = call.read("i", &status)) != kExitOk)
        return exit;
    // The bus call can succeed while the service declines to clear, so the status inside the reply
    // is checked separately.
    if (status != 0)
        return refused("clear", static_cast<uint32_t>(status));
    std::printf("log cleared\n");
    return kExitOk;
}

}  // namespace kqllog
