// Waiting on the bus: the loop of follow, watch and submit --wait, ended by
// SIGINT or SIGTERM, by a deadline, or when the service leaves the bus.
#pragma once

#include <signal.h>
#include <systemd/sd-bus.h>

#include <cstdint>
#include <functional>

namespace kqllog {

// 1 after SIGINT or SIGTERM, 2 when the service left the bus.
extern volatile sig_atomic_t gStop;

// Blocks SIGINT and SIGTERM, which are then taken only while waiting, so
// that none is missed between a check and the wait. Returns the mask to wait
// with.
sigset_t blockStopSignals();

uint64_t monotonicUsec();

// Waits for bus traffic until deadline (0: none); false on a bus failure.
// Returns with `timedOut` set when the deadline passed.
bool waitBus(const char *what, sd_bus *bus, const sigset_t *mask, uint64_t deadline, bool &timedOut);

// A match callback that ends the loop when the service leaves the bus.
int onNameLost(sd_bus_message *m, void *, sd_bus_error *);

// Subscribes `slot` to the service leaving the bus.
int watchNameLost(sd_bus *bus, sd_bus_slot **slot);

// Processes bus traffic until `done`, a stop signal, the service's leave or
// the deadline (monotonic microseconds; 0: none). `idle`, when given, runs
// each time the traffic is all handled, before the wait.
int runLoop(const char *what, sd_bus *bus, const sigset_t &mask, const std::function<bool()> &done,
            uint64_t deadline = 0, const std::function<void()> &idle = {});

}  // namespace kqllog
