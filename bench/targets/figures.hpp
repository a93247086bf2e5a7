// The figures of the target table, each measured as the median of a few
// repetitions, each repetition on a fresh data root and a fresh daemon.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bench/targets/harness.hpp"

namespace kqlbench {

struct Row {
    std::string figure;
    std::string service;
    std::string reference;
    std::string ratio;
    std::string goal;
};

struct Report {
    std::vector<Row> rows;
    // Tables of their own (the latency table), printed after the rows.
    std::vector<std::string> tables;
    std::vector<std::string> notes;
};

// How much each figure does.
struct Sizes {
    uint64_t ingestEvents;      // figure 1, per run: past the 6144-event limit several times
    uint64_t echoPipelined;     // echo calls with 64 in flight
    uint64_t echoSequential;    // echo calls one at a time
    uint64_t countedEvents;     // figure 2: events under the monitor (no archive)
    uint64_t inProcessEvents;   // figures 3 and 4
    uint32_t sqliteInserts;     // figure 3's reference
    uint64_t refusalEvents;     // figure 5
    uint32_t idleProbeMs;       // figure 6: length of the idle probe
    double steadySeconds;       // figure 10: length of each steady load
};

Sizes quickSizes();
Sizes fullSizes();

struct Settings {
    Sizes sizes;
    unsigned reps = 3;
    std::string base;  // where data roots are made
    bool keep = false;
    bool verbose = false;
    Durability durability;
    pid_t busPid = -1;  // the dbus-daemon, for its CPU time
};

void figureIngest(const Settings &s, Report &report);      // 1a to 1e
void figureMessages(const Settings &s, Report &report);    // 2
void figureInProcess(const Settings &s, Report &report);   // 3a, 3b, 4
void figureRefusals(const Settings &s, Report &report);    // 5
void figureStalls(const Settings &s, Report &report);      // 6
void figureStartUp(const Settings &s, Report &report);     // 7, 8
void figureSubscribers(const Settings &s, Report &report); // 9
void figureLatency(const Settings &s, Report &report);     // 10
void figureDurable(const Settings &s, Report &report);     // 11a to 11c

// Rows of "n/a" for a figure that could not be measured.
void figureFailed(int figure, const std::string &why, Report &report);

}  // namespace kqlbench
