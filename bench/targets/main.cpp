// bench_targets: the service's performance targets side by side with their
// references, measured in one run on one machine. Starts a private
// system-type bus, a bare sd-bus echo service with SubmitKQLog's signature,
// the real daemon on fresh data roots, the library in process and SQLite,
// and prints one table (figure, service, reference, ratio, goal) with notes.
// Every figure is the median of --reps repetitions. Run by hand; it asserts
// nothing.
#include <sched.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "bench/targets/busclient.hpp"
#include "bench/targets/figures.hpp"
#include "bench/targets/roles.hpp"
#include "tests/support/private_bus.hpp"

namespace {

using namespace kqlbench;

const char kUsage[] =
    "usage: bench_targets [--quick] [--reps N] [--only LIST] [--dir DIR] [--keep]\n"
    "                     [--durability env:NAME|cfg:KEY] [--durability-values ON,OFF]\n"
    "                     [--daemon PATH] [--events N]\n"
    "  --quick              short run: smaller counts, one repetition unless --reps\n"
    "  --reps N             repetitions per figure, the median is shown (default 3)\n"
    "  --only LIST          figures to measure, e.g. 1,3,7 (default all, 1 to 11)\n"
    "  --dir DIR            where the data roots and the SQLite file are made\n"
    "                       (default TMPDIR or /tmp)\n"
    "  --keep               keep the data roots for inspection\n"
    "  --durability S       the setting that turns per-pass durability on and off:\n"
    "                       an environment variable of the service (env:NAME) or a\n"
    "                       configuration attribute (cfg:KEY); also KQL_BENCH_DURABILITY\n"
    "  --durability-values  its values for on and off (default 1,0)\n"
    "  --events N           events per run of figures 1, 9, 10 and 11 (default 20000,\n"
    "                       7000 with --quick)\n"
    "  --daemon PATH        the kqlmanager to measure (default this build's), such as\n"
    "                       an older build's, to compare the two with the same figures\n";

// Upper bound for --only; it has to agree with the last entry of the figures table in runTable().
constexpr int kLastFigure = 11;

// Zero in reps or events, and an empty string or set elsewhere, means the option was not given;
// runTable() then picks the default.
struct Options {
    bool quick = false;
    unsigned reps = 0;
    std::set<int> only;
    std::string dir;
    bool keep = false;
    std::string durability;
    std::string durabilityOn = "1";
    std::string durabilityOff = "0";
    std::string daemon;
    uint64_t events = 0;
};

// Adds the figure numbers of a comma-separated list to `out`. On a bad item it returns false with
// the earlier items already inserted, so the caller must drop the result.
bool parseOnly(const std::string &list, std::set<int> &out)
{
    size_t at = 0;
    // The test includes the end of the list so that a trailing comma is caught: "1," leaves at =
    // 2, equal to the size, and the next round finds an empty item and fails. An empty list fails
    // the same way.
    while (at <= list.size()) {
        const size_t comma = list.find(',', at);
        const std::string item = list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        char *end = nullptr;
        const long n = std::strtol(item.c_str(), &end, 10);
        // strtol stops at the first character it cannot use, so "3x" leaves end on the x and is
        // rejected.
        if (item.empty() || *end != '\0' || n < 1 || n > kLastFigure)
            return false;
        out.insert(static_cast<int>(n));
        if (comma == std::string::npos)
            break;
        at = comma + 1;
    }
    return true;
}

bool parseOptions(int argc, char **argv, Options &o)
{
    // Read before the arguments, so --durability on the command line wins over the environment.
    if (const char *d = std::getenv("KQL_BENCH_DURABILITY"))
        o.durability = d;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        // An option that needs a value but stands last matches no branch and falls through to the
        // final else, which rejects the command line.
        const bool hasValue = i + 1 < argc;
        if (a == "--quick") {
            o.quick = true;
        } else if (a == "--keep") {
            o.keep = true;
        } else if (a == "--reps" && hasValue) {
            const int n = std::atoi(argv[++i]);
            if (n < 1 || n > 100)
                return false;
            o.reps = static_cast<unsigned>(n);
        } else if (a == "--only" && hasValue) {
            if (!parseOnly(argv[++i], o.only))
                return false;
        } else if (a == "--dir" && hasValue) {
            o.dir = argv[++i];
        } else if (a == "--events" && hasValue) {
            o.events = std::strtoull(argv[++i], nullptr, 10);
            if (o.events < 100)
                return false;
        } else if (a == "--daemon" && hasValue) {
            o.daemon = argv[++i];
        } else if (a == "--durability" && hasValue) {
            o.durability = argv[++i];
        } else if (a == "--durability-values" && hasValue) {
            const std::string v = argv[++i];
            // Splits at the first comma: "yes,no" gives "yes" for on and "no" for off. Either side
            // may be empty, but the comma is required.
            const size_t comma = v.find(',');
            if (comma == std::string::npos)
                return false;
            o.durabilityOn = v.substr(0, comma);
            o.durabilityOff = v.substr(comma + 1);
        } else {
            return false;
        }
    }
    return true;
}

// Returns what the command printed without its trailing line ends, or an empty string if it
// failed, which printHeader() shows as "unknown".
std::string commandOutput(const std::vector<std::string> &argv)
{
    std::string out;
    if (kqltest::runCommand(argv, out) != 0)
        return "";
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

std::string cpuModel()
{
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    // The first processor's entry stands for the machine; the offset of 2 skips the colon and the
    // blank after it.
    while (std::getline(in, line))
        if (line.rfind("model name", 0) == 0 && line.find(':') != std::string::npos)
            return line.substr(line.find(':') + 2);
    return "unknown CPU";
}

// Counts the processors this process may run on, which taskset or a container can make fewer than
// those online. Zero means the mask could not be read.
unsigned usableCores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 0;
    return static_cast<unsigned>(CPU_COUNT(&set));
}

void printHeader(const Options &o, const Settings &s)
{
    char when[64];
    const std::time_t now = std::time(nullptr);
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
    utsname uts{};
    uname(&uts);
    std::string commit = commandOutput({"/usr/bin/git", "-C", KQL_BENCH_SOURCE_DIR, "describe", "--always",
                                        "--dirty", "--abbrev=10"});
    std::printf("KQ Log service targets, %s\n", when);
    std::printf("commit %s, %s build; %ld cores online (%u usable), %s; Linux %s\n",
                commit.empty() ? "unknown" : commit.c_str(), KQL_BENCH_BUILD_TYPE,
                sysconf(_SC_NPROCESSORS_ONLN), usableCores(), cpuModel().c_str(), uts.release);
    std::printf("%s run, median of %u; data roots under %s; durability setting: %s\n",
                o.quick ? "quick" : "full", s.reps, s.base.c_str(),
                s.durability.available() ? s.durability.describe().c_str() : "none");
    std::printf("daemon measured: %s\n\n", daemonProgram().c_str());
}

void printTable(const Report &report)
{
    // One format for the heading and the rows keeps the columns aligned; a longer text is not cut
    // but pushes its row to the right.
    const char *fmt = "%-50s %12s %12s %14s  %s\n";
    std::printf(fmt, "figure", "service", "reference", "ratio", "goal");
    std::printf("%s\n", std::string(100, '-').c_str());
    for (const Row &row : report.rows)
        std::printf(fmt, row.figure.c_str(), row.service.c_str(), row.reference.c_str(), row.ratio.c_str(),
                    row.goal.c_str());
    for (const std::string &table : report.tables)
        std::printf("\n%s", table.c_str());
    std::printf("\nnotes:\n");
    for (const std::string &note : report.notes)
        std::printf("  %s\n", note.c_str());
}

// Asks the bus for the process behind its own name, which is the bus daemon itself. Returns -1 on
// failure, the same value Settings::busPid starts with.
pid_t busDaemonPid()
{
    sd_bus *bus = openBus();
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message *reply = nullptr;
    uint32_t pid = 0;
    // The reply is read only if the call succeeded; after a failure it is still null, which the
    // unref below accepts.
    if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "GetConnectionUnixProcessID", &error, &reply, "s", "org.freedesktop.DBus") < 0 ||
        sd_bus_message_read(reply, "u", &pid) < 0)
        pid = 0;
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_flush_close_unref(bus);
    return pid > 0 ? static_cast<pid_t>(pid) : -1;
}

// Runs one of the child roles of this same program; the result becomes the exit status. main() has
// already checked that argv[2] exists.
int runRole(int argc, char **argv)
{
    const std::string role = argv[2];
    if (role == "echo")
        return runEchoService();
    if (role == "tree")
        return runReferenceTree();
    // The count of five matches what runInProcessChild() passes: program, --role, inprocess,
    // --events and the number.
    if (role == "inprocess" && argc == 5 && std::strcmp(argv[3], "--events") == 0)
        return runInProcess(std::strtoull(argv[4], nullptr, 10));
    std::fputs(kUsage, stderr);
    return 2;
}

int runTable(const Options &o)
{
    Settings s;
    s.sizes = o.quick ? quickSizes() : fullSizes();
    // An explicit --reps wins even with --quick; otherwise a quick run does one repetition and a
    // full run three.
    s.reps = o.reps != 0 ? o.reps : (o.quick ? 1 : 3);
    if (o.events != 0)
        s.sizes.ingestEvents = o.events;
    const char *tmp = std::getenv("TMPDIR");
    s.base = !o.dir.empty() ? o.dir : (tmp != nullptr && *tmp != '\0' ? tmp : "/tmp");
    s.keep = o.keep;
    // Throws on a malformed setting, before any process has been started; main() prints the
    // message and returns 1.
    s.durability = Durability(o.durability, o.durabilityOn, o.durabilityOff);
    // Made absolute once, so the path no longer depends on the working directory.
    if (!o.daemon.empty())
        setDaemonProgram(std::filesystem::absolute(o.daemon).string());
    if (!std::filesystem::exists(daemonProgram())) {
        std::fprintf(stderr, "bench_targets: %s is not built\n", daemonProgram().c_str());
        return 1;
    }

    // The order of these three objects matters: the echo service needs the bus to connect to and
    // the directory for its output. Destruction runs in reverse, so the child goes first, then its
    // directory, then the bus.
    kqltest::PrivateBus bus;
    DataRoot echoDir(s.base, s.keep);
    kqltest::ChildProcess echo({selfPath(), "--role", "echo"}, {}, echoDir.path() + "/echo.out");
    // Waits until the echo service owns its name, so that no figure calls it too early.
    if (!bus.waitForName(kEcho.service)) {
        std::fprintf(stderr, "bench_targets: the echo service did not start\n");
        return 1;
    }
    s.busPid = busDaemonPid();
    printHeader(o, s);
    // Shows the header before the long measurements even when stdout is a pipe or a file and
    // therefore fully buffered.
    std::fflush(stdout);

    using Figure = void (*)(const Settings &, Report &);
    // Each entry covers the figures from first to last that one function measures together.
    const struct {
        int first;
        int last;
        Figure run;
    } figures[] = {
        {1, 1, figureIngest},   {2, 2, figureMessages}, {3, 4, figureInProcess},
        {5, 5, figureRefusals}, {6, 6, figureStalls},   {7, 8, figureStartUp},
        {9, 9, figureSubscribers}, {10, 10, figureLatency}, {11, 11, figureDurable},
    };
    Report report;
    for (const auto &f : figures) {
        bool wanted = o.only.empty();
        // One wanted number selects the whole entry: --only 4 runs figureInProcess, which measures
        // figure 3 as well.
        for (int n = f.first; n <= f.last; n++)
            wanted = wanted || o.only.count(n) != 0;
        if (!wanted)
            continue;
        std::fprintf(stderr, "figure %d%s\n", f.first, f.last != f.first ? (" to " + std::to_string(f.last)).c_str() : "");
        // A figure that throws does not end the run: each number of its entry gets a failure row,
        // and the next entry still runs. Rows it had added before the exception stay in the
        // report.
        try {
            f.run(s, report);
        } catch (const std::exception &e) {
            for (int n = f.first; n <= f.last; n++)
                figureFailed(n, e.what(), report);
        }
    }
    printTable(report);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    // Checked before the options, because parseOptions() does not know --role and would reject it.
    if (argc >= 3 && std::strcmp(argv[1], "--role") == 0)
        return runRole(argc, argv);
    Options o;
    if (!parseOptions(argc, argv, o)) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    // Failures outside the figures, such as a data root that cannot be created, end here with
    // status 1; a wrong command line gives 2.
    try {
        return runTable(o);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "bench_targets: %s\n", e.what());
        return 1;
    }
}
