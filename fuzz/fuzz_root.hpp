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
// root is removed. The path lives in a static array: the removal runs at
// exit, after static objects may already be gone.
inline std::string dataRoot(void (*atExit)() = nullptr)
{
    static char root[] = "/tmp/kqlfuzz.XXXXXX";
    static void (*cleanup)() = nullptr;
    static bool made = [atExit] {
        if (::mkdtemp(root) == nullptr)
            return false;
        cleanup = atExit;
        ::setenv("KQL_ROOT", root, 1);
        std::atexit([] {
            if (cleanup != nullptr)
                cleanup();
            std::error_code ignored;
            std::filesystem::remove_all(root, ignored);
        });
        dlog_configure(0, "/dev/null");
        return true;
    }();
    return made ? std::string(root) : std::string();
}

} // namespace kqlfuzz

#endif
