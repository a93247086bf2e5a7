// Runs the registered benchmarks in a private data root (unless KQL_ROOT
// names one), removed afterwards.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <benchmark/benchmark.h>

#include "platform/cfgstore.h"

namespace kqlbench {

// Serves as main for benchmarks that need a data root: KQL_ROOT is set before they run, and the
// configuration store is closed before the directory is removed. A root named by the caller is
// used as it is and kept.
inline int runInPrivateRoot(int argc, char **argv)
{
    std::string root;
    if (std::getenv("KQL_ROOT") == nullptr) {
        std::string pattern = (std::filesystem::temp_directory_path() / "kqlbench.XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            return 1;
        root = pattern;
        ::setenv("KQL_ROOT", root.c_str(), 1);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    CfgStoreClose();
    // Still empty when KQL_ROOT was already set.
    if (!root.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
    return 0;
}

}  // namespace kqlbench
