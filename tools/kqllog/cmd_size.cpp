// kqllog size: the expected size of a full export.
#include <cstdio>

#include "tools/kqllog/bus.hpp"
#include "tools/kqllog/commands.hpp"

namespace kqllog {

int cmdSize(Settings &settings)
{
    if (int exit = expectNoOperands(settings); exit != kExitOk)
        return exit;
    ManagerCall call("size");
    uint32_t size = 0;
    if (int exit = call.run("GetKQLogFileSize", false, nullptr);
        exit != kExitOk || (exit = call.read("u", &size)) != kExitOk)
        return exit;
    std::printf("%u\n", size);
    return kExitOk;
}

}  // namespace kqllog
