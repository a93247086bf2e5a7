// kqllog: a client of the running log service on the system bus (or the bus
// named by DBUS_SYSTEM_BUS_ADDRESS): shows, selects, follows and counts the
// held events in several output forms, submits events and comments, exports,
// measures and clears the log, and watches the service's signals.
//
// Exit status: 0 done, 1 the service refused or the call failed (its status
// or error is printed), 2 usage error.
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "tools/kqllog/commands.hpp"
#include "tools/kqllog/options.hpp"
#include "tools/kqllog/pager.hpp"
#include "tools/kqllog/times.hpp"
#include "tools/toolmain.hpp"
#include "tools/toolopts.hpp"

namespace kqllog {
namespace {

// Colour only when the output is a terminal, decided before any pager.
bool wantsColour()
{
    const char *term = std::getenv("TERM");
    return isatty(STDOUT_FILENO) == 1 && std::getenv("NO_COLOR") == nullptr &&
           (term == nullptr || std::strcmp(term, "dumb") != 0);
}

int run(int argc, char **argv)
{
    Settings settings;
    bool done = false;
    settings.colour = wantsColour();
    settings.aligned = isatty(STDOUT_FILENO) == 1;
    int status = parse(argc, argv, settings, done);
    if (status != kExitOk || done)
        return status;
    showUtc(settings.utc);
    if (isJson(settings.mode))
        settings.colour = false;
    if (settings.root) {
        // As for the other tools: the data root every fixed path resolves
        // under, which must be an existing folder.
        ::setenv("KQL_ROOT", settings.root->c_str(), 1);
        if (!kqltools::checkRoot("kqllog"))
            return kExitRefused;
    }
    status = findCommand(settings.command)->run(settings);
    gPager.close();
    return status;
}

}  // namespace
}  // namespace kqllog

int main(int argc, char **argv)
{
    return kqltools::runTool("kqllog", kqllog::run, argc, argv, kqllog::kExitRefused);
}
