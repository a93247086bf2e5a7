// What the figures run on: fresh data roots, the durability setting under
// test, the daemon as a child process, and the in-process child.
#pragma once

#include <sys/types.h>
#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/private_bus.hpp"

namespace kqlbench {

// A fresh directory that becomes a data root; removed with the object
// unless keep is set.
class DataRoot {
public:
    DataRoot(const std::string &base, bool keep);
    ~DataRoot();
    DataRoot(const DataRoot &) = delete;
    DataRoot &operator=(const DataRoot &) = delete;
    const std::string &path() const { return path_; }

private:
    std::string path_;
    bool keep_;
};

// The setting that switches per-pass durability, named on the command line
// as "env:NAME" (an environment variable of the service) or "cfg:KEY" (a
// configuration attribute, set with kqlcfg before the service starts).
class Durability {
public:
    Durability() = default;
    // Throws std::invalid_argument for a malformed name.
    Durability(const std::string &setting, const std::string &onValue, const std::string &offValue);

    bool available() const { return kind_ != Kind::None; }
    const std::string &describe() const { return setting_; }
    // Environment entries for a service started on `root`; sets the
    // attribute in `root` for the configuration kind.
    std::vector<std::string> prepare(const std::string &root, bool on) const;

private:
    enum class Kind { None, Env, Cfg };
    Kind kind_ = Kind::None;
    std::string setting_;
    std::string name_;
    std::string on_;
    std::string off_;
};

struct CpuTime {
    double seconds = 0;  // user + system
};
std::optional<CpuTime> processCpu(pid_t pid);
// Peak resident set (VmHWM) in kB, or nothing.
std::optional<uint64_t> peakRssKb(pid_t pid);
// Resident set now (VmRSS) in kB, or nothing.
std::optional<uint64_t> rssKb(pid_t pid);

// The kqlmanager program the figures start: this build's unless set.
const std::string &daemonProgram();
void setDaemonProgram(const std::string &path);

// The real daemon on a data root, its output in the root's kqlmanager.out.
class Daemon {
public:
    Daemon(const DataRoot &root, const std::vector<std::string> &env);
    ~Daemon();
    Daemon(const Daemon &) = delete;
    Daemon &operator=(const Daemon &) = delete;
    pid_t pid() const { return child_->pid(); }
    // A connection opened before the daemon started.
    sd_bus *bus() const { return bus_; }
    // Polls EndSeqNum until it can be read (and equals `expectedEnd` when
    // given); the time that took, or nothing on timeout.
    std::optional<double> waitServing(std::optional<uint32_t> expectedEnd = std::nullopt,
                                      std::chrono::seconds timeout = std::chrono::seconds(60));
    void stop();

private:
    sd_bus *bus_ = nullptr;
    std::unique_ptr<kqltest::ChildProcess> child_;
    std::chrono::steady_clock::time_point started_;
};

// The in-process benchmark run as a child of this binary on `root`.
struct InProcessResult {
    double rate = 0;
    uint64_t announced = 0;
    uint64_t refusals = 0;
    uint64_t failed = 0;
    bool ok = false;
};
InProcessResult runInProcessChild(const DataRoot &root, uint64_t count,
                                  const std::vector<std::string> &env);

// This program's own file, for the child roles.
std::string selfPath();
// A tool of this build (kqlcfg).
std::string toolPath(const std::string &tool);

}  // namespace kqlbench
