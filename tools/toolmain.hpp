// The frame every operator tool runs in: the library's own lines shown from
// errors up unless a debug level is asked for, no exception escaping, and a
// failed write of the output reported as a failure.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "kqlversion.h"
#include "platform/dlog.h"

namespace kqltools {

// The line that --version prints.
inline void printVersion(const char *name)
{
    std::printf("%s %s\n", name, KQL_VERSION);
}

inline int runTool(const char *name, int (*run)(int, char **), int argc, char **argv, int failure)
{
    if (std::getenv("KQL_DEBUG_LEVEL") == nullptr)
        dlog_configure(DLOG_ERROR, std::getenv("KQL_DEBUG_LOG"));
    int status;
    try {
        status = run(argc, argv);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s: %s\n", name, e.what());
        status = failure;
    }
    if (std::fflush(stdout) != 0 && status == 0)
        status = failure;
    return status;
}

}  // namespace kqltools
