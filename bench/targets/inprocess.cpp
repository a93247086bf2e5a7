// The library hosted in this process as the daemon hosts it, fed through
// KQLOGSubmitEvent from one producer thread. Stored and announced means the
// event's KQLEntryEventAdded signal came back over the bus.
#include <pthread.h>
#include <signal.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "bench/targets/busclient.hpp"
#include "bench/targets/roles.hpp"
#include "dbus/kqlserviceloop.h"
#include "dbus/kqlserviceloop.hpp"
#include "engine/ikqlglobals.h"
#include "engine/ikqlthreads.h"
#include "engine/kqlpipeline.h"
#include "platform/kqlhold.hpp"
#include "records/kqlclient.h"
#include "records/kqlogsupt.h"

namespace kqlbench {

namespace {

// The one status on which the submit loop tries again; other nonzero values count as failed.
constexpr uint32_t kQueueFull = 11268;

// Threads inherit the signal mask of their creator, so this has to run before any other thread is
// started.
void blockTerminationSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Needs both the service manager and the ready status. With 2000 tries 5 ms apart it gives up
// after roughly ten seconds.
bool waitUntilServing()
{
    for (int i = 0; i < 2000; i++) {
        if (KQLServiceManager() != nullptr && IKQLGetPopStatus() == KQL_POP_STATUS_READY)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

}  // namespace

// Returns 0 once the RESULT line is printed, even if some events failed or were never announced;
// the parent reads those counts from the line itself. The loop thread runs during the whole
// measurement and is joined before the threads are detached and the globals freed.
int runInProcess(uint64_t count)
{
    blockTerminationSignals();
    if (IKQLGlobalsAlloc() != 0) {
        std::fprintf(stderr, "inprocess: IKQLGlobalsAlloc failed\n");
        return 1;
    }
    CreateEventSuppressionList();
    IKQLAttachThreads();
    IKQLAttachAttributeNotifyThread();
    std::thread loop([] { KQL_dbus_main_loop(); });

    int exitStatus = 1;
    {
        // Created before the first submission so that early announcements are counted too. The
        // block ends its life before the service loop is stopped.
        SignalCounter announced;
        if (waitUntilServing()) {
            TLVList *raw = nullptr;
            KQLOGSUPTCreateTLVList(&raw);
            kql::ItemList items(raw);
            const char fqdd[] = "Fan.Embedded.2";
            // sizeof includes the terminating zero, so the value is 15 bytes long for 14
            // characters.
            KQLOGSUPTAddTLVToList(TLV_TAG_KQL_FQDD, sizeof fqdd, fqdd, items.get());

            uint64_t accepted = 0, refusals = 0, failed = 0;
            const auto start = Clock::now();
            for (uint64_t i = 0; i < count; i++) {
                const std::string rpm = std::to_string(i);
                uint32_t status;
                // Counts refused attempts, not events: an event refused three times and then taken
                // adds 3 to refusals and 1 to accepted. The pauses are part of the measured time.
                while ((status = KQLOGSubmitEvent(66, 1, 2, kFanMessageID, "FAN2", rpm.c_str(),
                                                  items.get())) == kQueueFull) {
                    refusals++;
                    std::this_thread::sleep_for(std::chrono::microseconds(50));
                }
                if (status == 0)
                    accepted++;
                else
                    failed++;
            }
            announced.waitForEvents(accepted, std::chrono::seconds(15));
            // The clock stops at the last announcement, not at the end of the wait, so a 15-second
            // timeout does not lower the rate. For example, 10000 announced events over 4 seconds
            // give 2500.0.
            const double seconds = secondsBetween(start, announced.lastEvent());
            // runInProcessChild parses this line with a matching sscanf format, so the two must
            // change together.
            std::printf("RESULT rate=%.1f announced=%" PRIu64 " refusals=%" PRIu64 " failed=%" PRIu64
                        "\n",
                        seconds > 0 ? static_cast<double>(announced.events()) / seconds : 0.0,
                        announced.events(), refusals, failed);
            std::fflush(stdout);
            exitStatus = 0;
        } else {
            std::fprintf(stderr, "inprocess: the service loop did not start serving\n");
        }
    }
    // The loop has to be told to stop before the join, which would otherwise wait forever.
    KQL_stop_dbus_loop();
    loop.join();
    IKQLDetachThreads();
    IKQLDetachAttributeNotifyThreads();
    IKQLGlobalsFree();
    return exitStatus;
}

}  // namespace kqlbench
