// Memory footprint of the daemon: its peak resident set (VmHWM) idle on an
// empty store, and after loading a full store (the held-event limit of events,
// each with a comment) and the archive that follows the load. Beside them, a
// reference measured in the same run: this program as an idle child, which
// maps the same libraries and does nothing. In a cross build the daemon and
// the reference both run under the emulator, so VmHWM carries its overhead
// (its own code and heap, and the translated code); the guest's own pages,
// the mappings below the emulator's own program, are sampled as well and
// their peak shown.
// Run by hand through bench/footprint.sh.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "bench/targets/busclient.hpp"
#include "bench/targets/harness.hpp"
#include "bench/targets/storefiles.hpp"
#include "tests/support/private_bus.hpp"

namespace {

using namespace kqlbench;
using namespace std::chrono_literals;

constexpr uint32_t kFullStore = 6144;  // the held-event limit

double megabytes(pid_t pid)
{
    return static_cast<double>(peakRssKb(pid).value_or(0)) / 1024.0;
}

bool emulated()
{
    return kqltest::targetCommand({kqltest::kqlmanagerPath()}).size() > 1;
}

// Resident kB of the guest's own mappings: those below the emulator's own
// program. qemu-user places a 32-bit guest at guest base 0 where it can and a
// 64-bit one low in the address space (0x5500000000 for aarch64), and maps
// its own code, heap and translation cache above; nothing when the program's
// file is not mapped below the emulator.
std::optional<uint64_t> guestRssKb(pid_t pid, const std::string &program)
{
    const std::string proc = "/proc/" + std::to_string(pid);
    std::error_code error;
    const std::string emulator = std::filesystem::read_symlink(proc + "/exe", error).string();
    if (error || emulator.empty())
        return std::nullopt;
    unsigned long long limit = 0;
    std::ifstream maps(proc + "/maps");
    for (std::string line; limit == 0 && std::getline(maps, line);)
        if (line.size() > emulator.size() && line.compare(line.size() - emulator.size(), emulator.size(), emulator) == 0)
            limit = std::strtoull(line.c_str(), nullptr, 16);
    if (limit == 0)
        return std::nullopt;
    std::ifstream in(proc + "/smaps");
    std::string line;
    bool below = false, programSeen = false;
    uint64_t total = 0;
    while (std::getline(in, line)) {
        unsigned long long start = 0, end = 0;
        char dash = 0;
        if (std::sscanf(line.c_str(), "%llx%c%llx", &start, &dash, &end) == 3 && dash == '-') {
            below = end <= limit;
            if (below && line.find(program) != std::string::npos)
                programSeen = true;
        } else if (below && line.rfind("Rss:", 0) == 0) {
            total += std::stoull(line.substr(4));
        }
    }
    if (!programSeen)
        return std::nullopt;
    return total;
}

// The highest guest resident set of a process, sampled every 10 ms.
class GuestPeak {
public:
    GuestPeak(pid_t pid, std::string program)
        : thread_([this, pid, program] {
              while (!stop_) {
                  if (auto kb = guestRssKb(pid, program); kb && *kb > peak_)
                      peak_ = *kb;
                  std::this_thread::sleep_for(10ms);
              }
          })
    {
    }
    ~GuestPeak() { finish(); }
    // Stops the sampling; the peak in MB (0 when never seen).
    double finish()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        return static_cast<double>(peak_.load()) / 1024.0;
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> peak_{0};
    std::thread thread_;
};

struct Figure {
    double vmhwm = 0;  // MB
    double guest = 0;  // MB, 0 when not emulated
};

Figure idleDaemon(const std::string &base)
{
    DataRoot root(base, false);
    Daemon daemon(root, {});
    GuestPeak guest(daemon.pid(), "/daemon/kqlmanager");
    if (!daemon.waitServing())
        throw std::runtime_error("the daemon did not start on an empty store");
    std::this_thread::sleep_for(1s);
    return {megabytes(daemon.pid()), guest.finish()};
}

Figure fullDaemon(const std::string &base)
{
    DataRoot root(base, false);
    writeStore(root.path(), kFullStore, 1);
    Daemon daemon(root, {});
    GuestPeak guest(daemon.pid(), "/daemon/kqlmanager");
    if (!daemon.waitServing(kFullStore, std::chrono::seconds(300)))
        throw std::runtime_error("the daemon did not load the full store");
    // The archive that follows the load moves the start; the peak is read
    // once it is done.
    for (int i = 0; i < 3000; i++) {
        const auto start = readSeqProperty(daemon.bus(), "StartSeqNum");
        if (start && *start > 1)
            break;
        std::this_thread::sleep_for(20ms);
    }
    std::this_thread::sleep_for(1s);
    return {megabytes(daemon.pid()), guest.finish()};
}

Figure reference()
{
    kqltest::ChildProcess child({selfPath(), "--role", "idle"});
    GuestPeak guest(child.pid(), "/bench/bench_footprint");
    std::this_thread::sleep_for(2s);
    const Figure figure{megabytes(child.pid()), guest.finish()};
    child.signal(SIGTERM);
    child.wait();
    return figure;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--role") == 0 && std::strcmp(argv[2], "idle") == 0) {
        std::this_thread::sleep_for(30s);
        return 0;
    }
    if (argc != 1) {
        std::fprintf(stderr, "usage: bench_footprint\n");
        return 2;
    }
    const char *tmp = std::getenv("TMPDIR");
    const std::string base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    try {
        kqltest::PrivateBus bus;
        const Figure ref = reference();
        const Figure idle = idleDaemon(base);
        const Figure full = fullDaemon(base);
        std::printf("peak RSS MB (VmHWM%s): daemon idle %.1f, daemon full cache (%u events) %.1f, "
                    "reference (idle program, same libraries) %.1f\n",
                    emulated() ? ", emulator included" : "", idle.vmhwm, kFullStore, full.vmhwm,
                    ref.vmhwm);
        std::printf("ratio to the reference: idle %.2f, full cache %.2f; above it: idle %.1f MB, "
                    "full cache %.1f MB\n",
                    idle.vmhwm / ref.vmhwm, full.vmhwm / ref.vmhwm, idle.vmhwm - ref.vmhwm,
                    full.vmhwm - ref.vmhwm);
        if (emulated()) {
            if (idle.guest == 0 || full.guest == 0 || ref.guest == 0)
                std::printf("guest pages: not found below the emulator's program (it chose another guest base)\n");
            else
                std::printf("peak guest RSS MB (mappings below the emulator, sampled every 10 ms): daemon idle "
                            "%.1f, daemon full cache %.1f, reference %.1f\n",
                            idle.guest, full.guest, ref.guest);
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "bench_footprint: %s\n", e.what());
        return 1;
    }
    return 0;
}
