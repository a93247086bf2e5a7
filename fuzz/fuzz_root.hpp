// The private data root of a fuzz target: made once per process under /tmp,
// set as KQL_ROOT, with the debug log silenced, and removed at exit.
#ifndef KQL_FUZZ_FUZZ_ROOT_HPP
#define KQL_FUZZ_FUZZ_ROOT_HPP

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/dlog.h"

namespace kqlfuzz {

// The root's path ("" when it could not be made). atExit runs before the
// root is removed.
inline const std::string &dataRoot(void (*atExit)() = nullptr)
{
    static void (*cleanup)() = atExit;
    // The exit handler is registered before the string below is complete, so
    // it runs after the string is destroyed: it removes the path kept here.
    static char pattern[] = "/tmp/kqlfuzz.XXXXXX";
    static const std::string root = [] {
        if (::mkdtemp(pattern) == nullptr)
            return std::string();
        ::setenv("KQL_ROOT", pattern, 1);
        std::atexit([] {
            if (cleanup != nullptr)
                cleanup();
            std::error_code ignored;
            std::filesystem::remove_all(pattern, ignored);
        });
        dlog_configure(0, "/dev/null");
        return std::string(pattern);
    }();
    return root;
}

} // namespace kqlfuzz

#endif
