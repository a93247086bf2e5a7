/*
 * Sets up the surroundings of one measurement: a temporary root directory, the environment that
 * points a child process at it, and the child itself. A DataRoot comes first, then
 * Durability::prepare writes its setting there or returns an environment entry, and Daemon or
 * runInProcessChild starts on the result. The root has to outlive the child, whose log and output
 * go into it. CPU and memory figures are read from /proc by pid, so the process must still exist
 * at that moment.
 */
#include "bench/targets/harness.hpp"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "bench/targets/busclient.hpp"
#include "bench/targets/common.hpp"

namespace kqlbench {

namespace fs = std::filesystem;

DataRoot::DataRoot(const std::string &base, bool keep) : keep_(keep)
{
    // mkdtemp replaces the six X characters in place, so it needs this writable copy, and path_ is
    // taken only after it succeeds.
    std::string pattern = base + "/kqltargets.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("cannot create a data root under " + base);
    path_ = pattern;
}

DataRoot::~DataRoot()
{
    if (keep_)
        return;
    // The error_code overload keeps a failed removal from throwing out of the destructor; the
    // directory is then left behind.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

Durability::Durability(const std::string &setting, const std::string &onValue,
                       const std::string &offValue)
    : setting_(setting), on_(onValue), off_(offValue)
{
    // With no setting kind_ stays None: available() is false and prepare() returns no entries.
    if (setting.empty())
        return;
    const auto colon = setting.find(':');
    const std::string kind = setting.substr(0, colon);
    // "env:FOO" splits into kind "env" and name "FOO". "env:" is rejected because the colon is its
    // last character, and "FOO" because it has no colon.
    if (colon == std::string::npos || colon + 1 == setting.size() || (kind != "env" && kind != "cfg"))
        throw std::invalid_argument("durability setting must be env:NAME or cfg:KEY");
    kind_ = kind == "env" ? Kind::Env : Kind::Cfg;
    name_ = setting.substr(colon + 1);
}

std::vector<std::string> Durability::prepare(const std::string &root, bool on) const
{
    const std::string &value = on ? on_ : off_;
    if (kind_ == Kind::Env)
        return {name_ + "=" + value};
    // The value is stored in the root before the service starts on it, so there is nothing to hand
    // over in the environment.
    if (kind_ == Kind::Cfg) {
        std::string output;
        if (kqltest::runCommand({toolPath("kqlcfg"), "set", name_, value}, output,
                                {"KQL_ROOT=" + root}) != 0)
            throw std::runtime_error("kqlcfg set " + name_ + " failed: " + output);
    }
    return {};
}

std::optional<CpuTime> processCpu(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The process name stands in parentheses and may itself hold blanks or a ')', so fields are
    // counted from the last one. A process that is gone gives empty text and ends here too.
    const auto paren = text.rfind(')');
    if (paren == std::string::npos)
        return std::nullopt;
    std::istringstream fields(text.substr(paren + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 15 && fields >> field; i++) {
        if (i == 14)
            utime = std::stoull(field);
        if (i == 15)
            stime = std::stoull(field);
    }
    // Both counters are in clock ticks: at 100 ticks a second, 250 user and 50 system ticks make
    // 3.0 seconds.
    return CpuTime{static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK))};
}

namespace {

std::optional<uint64_t> statusKb(pid_t pid, const char *field)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const size_t length = std::strlen(field);
    // The field name is passed with its colon, so it matches whole; stoull then skips the blanks
    // before the number and stops at the unit.
    while (std::getline(in, line))
        if (line.compare(0, length, field) == 0)
            return std::stoull(line.substr(length));
    return std::nullopt;
}

}  // namespace

std::optional<uint64_t> peakRssKb(pid_t pid)
{
    return statusKb(pid, "VmHWM:");
}

std::optional<uint64_t> rssKb(pid_t pid)
{
    return statusKb(pid, "VmRSS:");
}

namespace {

std::string &daemonPath()
{
    // The default is looked up once, on first use. setDaemonProgram() overwrites the same string,
    // so it affects daemons started afterwards.
    static std::string path = kqltest::kqlmanagerPath();
    return path;
}

}  // namespace

const std::string &daemonProgram()
{
    return daemonPath();
}

void setDaemonProgram(const std::string &path)
{
    daemonPath() = path;
}

Daemon::Daemon(const DataRoot &root, const std::vector<std::string> &env)
{
    std::vector<std::string> all = {"KQL_ROOT=" + root.path(), "KQL_DEBUG_LOG=" + root.path() + "/debug.log"};
    all.insert(all.end(), env.begin(), env.end());
    // Connecting before the clock starts keeps the cost of the connection out of the start-up
    // time.
    bus_ = openBus();
    started_ = Clock::now();
    child_ = std::make_unique<kqltest::ChildProcess>(std::vector<std::string>{daemonProgram()},
                                                     all, root.path() + "/kqlmanager.out");
}

Daemon::~Daemon()
{
    stop();
    sd_bus_flush_close_unref(bus_);
}

std::optional<double> Daemon::waitServing(std::optional<uint32_t> expectedEnd,
                                          std::chrono::seconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    std::optional<double> took;
    // A daemon that exits early ends the wait at once instead of using up the whole timeout.
    while (Clock::now() < deadline && child_->running()) {
        const auto value = readSeqProperty(bus_, "EndSeqNum");
        if (value && (!expectedEnd || *value == *expectedEnd)) {
            // The time runs from the daemon's construction, not from this call, so work done
            // between the two is counted.
            took = millisecondsBetween(started_, Clock::now());
            break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return took;
}

void Daemon::stop()
{
    if (!child_->running())
        return;
    // The daemon gets 30 seconds to finish in order before it is killed. A second call, such as
    // the destructor's after an explicit stop(), returns above.
    child_->signal(SIGTERM);
    if (child_->wait(std::chrono::seconds(30)) < 0)
        child_->signal(SIGKILL);
    child_->wait();
}

InProcessResult runInProcessChild(const DataRoot &root, uint64_t count,
                                  const std::vector<std::string> &env)
{
    std::vector<std::string> all = {"KQL_ROOT=" + root.path(), "KQL_DEBUG_LOG=" + root.path() + "/debug.log"};
    all.insert(all.end(), env.begin(), env.end());
    const std::string output = root.path() + "/inprocess.out";
    InProcessResult result;
    {
        // The inner block destroys the child before its output file is read.
        kqltest::ChildProcess child({selfPath(), "--role", "inprocess", "--events", std::to_string(count)},
                                    all, output);
        result.ok = child.wait(std::chrono::minutes(10)) == 0;
    }
    std::ifstream in(output);
    std::string line;
    while (std::getline(in, line)) {
        unsigned long long announced = 0, refusals = 0, failed = 0;
        double rate = 0;
        // Lines that do not yield all four numbers are skipped, and a later match replaces an
        // earlier one. Without a match the numbers stay zero, while ok reflects the exit status
        // alone.
        if (std::sscanf(line.c_str(), "RESULT rate=%lf announced=%llu refusals=%llu failed=%llu", &rate,
                        &announced, &refusals, &failed) == 4) {
            result.rate = rate;
            result.announced = announced;
            result.refusals = refusals;
            result.failed = failed;
        }
    }
    return result;
}

std::string selfPath()
{
    return fs::read_symlink("/proc/self/exe").string();
}

std::string toolPath(const std::string &tool)
{
    return std::string(KQL_BENCH_BINARY_DIR) + "/tools/" + tool;
}

}  // namespace kqlbench
