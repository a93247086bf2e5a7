// Fault injection and live-object accounting of the support runtime.
#include "platform/smfault.h"

#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

// Lets chosen operations report failure on demand, and kills the process at a named step.
// SMFaultArm stores a plan per kind, and SMFaultHit uses it up call by call under the same mutex.
// The crash point is separate: it comes from the environment, and SMFaultPoint compares each name
// it is given with it.
struct FaultPlan {
    uint32_t skip = 0;
    uint32_t count = 0;
};

std::mutex gFaultMutex;
FaultPlan gPlans[SM_FAULT_KIND_COUNT];
// Lets SMFaultHit return without the mutex while nothing is armed. It stays true after the plans
// run out, until SMFaultDisarm.
std::atomic<bool> gArmed{false};

}  // namespace

std::atomic<int64_t> gSMLiveObjects{0};

extern "C" void SMFaultArm(SMFaultKind kind, uint32_t skip, uint32_t count)
{
    if (kind < 0 || kind >= SM_FAULT_KIND_COUNT)
        return;
    std::lock_guard<std::mutex> lock(gFaultMutex);
    gPlans[kind] = FaultPlan{skip, count};
    gArmed.store(true, std::memory_order_release);
}

extern "C" void SMFaultDisarm(void)
{
    std::lock_guard<std::mutex> lock(gFaultMutex);
    for (auto &plan : gPlans)
        plan = FaultPlan{};
    gArmed.store(false, std::memory_order_release);
}

extern "C" int SMFaultHit(SMFaultKind kind)
{
    if (!gArmed.load(std::memory_order_acquire) || kind < 0 || kind >= SM_FAULT_KIND_COUNT)
        return 0;
    std::lock_guard<std::mutex> lock(gFaultMutex);
    FaultPlan &plan = gPlans[kind];
    if (plan.count == 0)
        return 0;
    // Skips are used up before failures: with skip 2 and count 1, calls one and two return 0, the
    // third returns 1 and later ones 0.
    if (plan.skip > 0) {
        plan.skip--;
        return 0;
    }
    plan.count--;
    return 1;
}

namespace {

// The armed step from KQL_FAULT_POINT, read once.
struct CrashPoint {
    std::string name;
    uint64_t hits = 1;
};

const CrashPoint &crashPoint()
{
    static const CrashPoint point = [] {
        CrashPoint p;
        const char *value = std::getenv("KQL_FAULT_POINT");
        if (value == nullptr)
            return p;
        p.name = value;
        // "step:3" gives name "step" and hits 3; a missing, zero or non-numeric count ends up as
        // 1.
        auto colon = p.name.find(':');
        if (colon != std::string::npos) {
            p.hits = std::strtoull(p.name.c_str() + colon + 1, nullptr, 10);
            p.name.resize(colon);
        }
        if (p.hits == 0)
            p.hits = 1;
        return p;
    }();
    return point;
}

std::atomic<uint64_t> gCrashPointHits{0};

}  // namespace

extern "C" void SMFaultPoint(const char *name)
{
    const CrashPoint &point = crashPoint();
    if (name == nullptr || point.name.empty() || point.name != name)
        return;
    // Only the armed name gets here, so other steps don't advance the count. SIGKILL cannot be
    // caught: no destructors or exit handlers run.
    if (gCrashPointHits.fetch_add(1) + 1 == point.hits)
        ::raise(SIGKILL);
}

extern "C" int64_t SMLiveObjectCount(void)
{
    return gSMLiveObjects.load();
}
