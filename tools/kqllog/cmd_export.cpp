// kqllog export: the service writes an export file and names it.
#include <cstdio>

#include "tools/kqllog/bus.hpp"
#include "tools/kqllog/commands.hpp"
#include "tools/termtext.hpp"

namespace kqllog {

int cmdExport(Settings &settings)
{
    if (int exit = expectNoOperands(settings); exit != kExitOk)
        return exit;
    ManagerCall call("export");
    // Will point into the reply that call holds, so it is usable only while call lives.
    const char *name = nullptr;
    // A bus boolean is passed as an int, so legacy becomes 1 or 0 explicitly.
    if (int exit = call.run("ExportKQLog", true, "qb", static_cast<uint16_t>(settings.cacheOnly ? 1 : 0),
                            settings.legacy ? 1 : 0);
        exit != kExitOk || (exit = call.read("s", &name)) != kExitOk)
        return exit;
    // This reply carries no status number; an empty name is the only sign in it that the export
    // failed.
    if (name == nullptr || *name == '\0') {
        std::fprintf(stderr, "kqllog: export: the service named no export file (the export failed)%s\n",
                     where().c_str());
        return kExitRefused;
    }
    std::printf("%s\n", kqltools::escaped(name).c_str());
    return kExitOk;
}

}  // namespace kqllog
