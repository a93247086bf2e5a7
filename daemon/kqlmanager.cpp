// kqlmanager: hosts the log library on the D-Bus system bus. Allocates the
// engine, starts its threads, serves the bus until SIGTERM or SIGINT, then
// stops the threads and frees the engine.
//
// Exit status: 0 only after SIGTERM, SIGINT or a requested stop; 1 when the
// engine, its threads or the bus service fail to start, or serving ends for
// any other reason (the connection or the bus name lost); 2 for usage errors.
// So a service manager's restart-on-failure sees every failure.
#include <getopt.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "dbus/kqlserviceloop.h"
#include "engine/ikqlglobals.h"
#include "engine/ikqlthreads.h"
#include "engine/kqlpipeline.h"
#include "platform/dlog.h"
#include "records/kqlstatus.h"
#include "kqlversion.h"

namespace {

constexpr const char kUsageLine[] =
    "usage: kqlmanager [--root DIR] [--debug-level N] [--debug-log FILE] [--syslog-socket PATH]\n";

void usage(FILE *out)
{
    std::fprintf(out,
                 "%s"
                 "  --root DIR         data root under which every fixed path resolves (KQL_ROOT)\n"
                 "  --debug-level N    debug-log threshold 0..9 (KQL_DEBUG_LEVEL, default 4)\n"
                 "  --debug-log FILE   debug-log file (KQL_DEBUG_LOG, default standard error)\n"
                 "  --syslog-socket PATH\n"
                 "                     socket that takes the syslog lines (KQL_SYSLOG_SOCKET,\n"
                 "                     default /dev/log under the data root)\n"
                 "  --version          print the version\n"
                 "The bus is the system bus, or DBUS_SYSTEM_BUS_ADDRESS when set.\n"
                 "Exit status: 0 after SIGTERM, SIGINT or a requested stop, 1 failure, 2 usage error.\n",
                 kUsageLine);
}

// A usage error, as the tools report one: the problem, the usage line and
// where the help is.
bool usageError(const std::string &problem)
{
    std::fprintf(stderr, "kqlmanager: %s\n%sTry 'kqlmanager --help'.\n", problem.c_str(), kUsageLine);
    return false;
}

// Settings from the command line become the environment the library reads.
bool parseOptions(int argc, char **argv, const char *&rootOption)
{
    static const option options[] = {
        {"root", required_argument, nullptr, 'r'},
        {"debug-level", required_argument, nullptr, 'l'},
        {"debug-log", required_argument, nullptr, 'o'},
        {"syslog-socket", required_argument, nullptr, 's'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, ":r:l:o:s:h", options, nullptr)) != -1) {
        switch (c) {
        case 'r':
            if (*optarg == '\0')
                return usageError("--root needs a folder; an empty one would mean the real paths (leave "
                                  "--root out for those)");
            setenv("KQL_ROOT", optarg, 1);
            rootOption = optarg;
            break;
        case 'l': {
            if (std::strlen(optarg) != 1 || optarg[0] < '0' || optarg[0] > '9')
                return usageError(std::string("--debug-level ") + optarg + ": a level from 0 to 9");
            setenv("KQL_DEBUG_LEVEL", optarg, 1);
            break;
        }
        case 'o': setenv("KQL_DEBUG_LOG", optarg, 1); break;
        case 's': setenv("KQL_SYSLOG_SOCKET", optarg, 1); break;
        case 'h': usage(stdout); std::exit(0);
        case 'V': std::printf("kqlmanager %s\n", KQL_VERSION); std::exit(0);
        case ':': return usageError(std::string(argv[optind - 1]) + " needs a value");
        default: return usageError(std::string("unknown option ") + argv[optind - 1]);
        }
    }
    if (optind < argc)
        return usageError(std::string("no operands expected: ") + argv[optind]);
    return true;
}

// As for the tools, a data root named on the command line must be an
// existing folder: a mistyped one would otherwise become a new, empty log.
bool rootExists(const char *root)
{
    struct stat st {};
    if (::stat(root, &st) != 0) {
        std::fprintf(stderr, "kqlmanager: data root %s: %s\n", root, std::strerror(errno));
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        std::fprintf(stderr, "kqlmanager: data root %s: not a folder\n", root);
        return false;
    }
    return true;
}

// The loop's signal sources need SIGTERM and SIGINT blocked in every thread,
// so they are blocked before any thread starts.
void blockTerminationSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// The bus is served once the worker has loaded the log (or after a bound),
// so that the name appears with the whole log in place: the range properties
// are right from the first read, every entry is served, and the loop is not
// flooded with one announcement and one range update per loaded event.
// Commands spooled meanwhile are queued as before. The status is looked at
// every 200 us, so that the bus is served within a fraction of a millisecond
// of the load's end.
void waitForLoad()
{
    constexpr long kPollUs = 200;
    constexpr int kBoundMs = 10000;
    const timespec pause{0, kPollUs * 1000L};
    timespec begin{};
    clock_gettime(CLOCK_MONOTONIC, &begin);
    long waitedMs = 0;
    while (waitedMs < kBoundMs) {
        uint32_t status = IKQLGetPopStatus();
        if (status != KQL_POP_STATUS_NOT_READY && status != KQL_POP_STATUS_LOADING)
            return;
        nanosleep(&pause, nullptr);
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        waitedMs = (now.tv_sec - begin.tv_sec) * 1000L + (now.tv_nsec - begin.tv_nsec) / 1000000L;
    }
    KQLLOG(DLOG_ERROR, "kqlmanager: the log is still loading after %ld ms; serving the bus", waitedMs);
}

// A start-up step that failed: logged, told to the service manager, and
// what was started before it is stopped again.
int startFailed(const char *step, uint32_t status)
{
    KQLLOG(DLOG_CRITICAL, "kqlmanager: %s returned %u", step, status);
    const std::string state =
        "STATUS=kqlmanager failed: " + std::string(step) + " returned " + std::to_string(status);
    KQL_notify_service_manager(state.c_str());
    return 1;
}

}  // namespace

int main(int argc, char **argv)
{
    const char *rootOption = nullptr;
    if (!parseOptions(argc, argv, rootOption))
        return 2;
    // Only a --root given here is checked; a data root from the environment
    // is made as the service makes its folders.
    if (rootOption != nullptr && !rootExists(rootOption))
        return 1;
    blockTerminationSignals();
    KQLLOG(DLOG_RESULT, "kqlmanager: starting, data root \"%s\"",
           std::getenv("KQL_ROOT") != nullptr ? std::getenv("KQL_ROOT") : "");
    KQL_notify_service_manager("STATUS=kqlmanager is starting.");

    uint32_t status = IKQLGlobalsAlloc();
    if (status != KQL_STATUS_SUCCESS)
        return startFailed("IKQLGlobalsAlloc", status);
    status = CreateEventSuppressionList();
    if (status != KQL_STATUS_SUCCESS) {
        IKQLGlobalsFree();
        return startFailed("CreateEventSuppressionList", status);
    }
    status = IKQLAttachThreads();
    if (status != KQL_STATUS_SUCCESS) {
        IKQLGlobalsFree();
        return startFailed("IKQLAttachThreads", status);
    }
    status = IKQLAttachAttributeNotifyThread();
    if (status != KQL_STATUS_SUCCESS) {
        IKQLDetachThreads();
        IKQLGlobalsFree();
        return startFailed("IKQLAttachAttributeNotifyThread", status);
    }
    KQL_notify_service_manager("STATUS=kqlmanager is loading the log.");
    waitForLoad();

    KQL_notify_service_manager("STATUS=kqlmanager is connecting to the bus.");
    KQL_dbus_main_loop();
    const int loopStatus = KQL_dbus_main_loop_status();

    IKQLDetachThreads();
    IKQLDetachAttributeNotifyThreads();
    IKQLGlobalsFree();
    if (loopStatus != 0) {
        KQLLOG(DLOG_ERROR, "kqlmanager: stopped after a failure of the bus service");
        return 1;
    }
    KQLLOG(DLOG_RESULT, "kqlmanager: stopped");
    return 0;
}
