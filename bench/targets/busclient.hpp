// Bus clients of the target benchmark: a SubmitKQLog caller that keeps a
// number of calls in flight, a counter of the service's event signals, a
// monitor that counts every message on the bus, and a prober that times
// property reads. Each owns its connection to the bus named by
// DBUS_SYSTEM_BUS_ADDRESS.
#pragma once

#include <systemd/sd-bus.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/targets/common.hpp"

namespace kqlbench {

// A started client connection to the system bus; throws when none.
sd_bus *openBus();

// Serves the connection until it fails (a role's life); 1.
int serveForever(sd_bus *bus);

// The manager's StartSeqNum or EndSeqNum, or nothing when the read fails.
std::optional<uint32_t> readSeqProperty(sd_bus *bus, const char *property);

// What the events of a submission look like.
enum class EventKind {
    Fan,  // FAN0001 with an FQDD and three message arguments, one of them the index
    Job,  // SRV001 with a job ID, so that it gets a remote-support row
    Mix,  // Fan, but every tenth event (index 9, 19, ...) a Job
};

struct SubmitCounts {
    uint64_t sent = 0;
    uint64_t accepted = 0;  // status 0
    uint64_t refused = 0;   // status 11268, queue full
    uint64_t failed = 0;    // any other status or an error reply
    Clock::time_point start;
    Clock::time_point end;  // the last reply
    std::vector<double> replyMs;  // each accepted call, from its sending to its reply
};

// The method that submits: SubmitKQLog (answers once queued) or
// SubmitKQLogDurable (once on storage).
enum class Method { Queued, Durable };

// When a submission stops sending.
enum class Until {
    Accepted,  // `count` calls answered 0: refused events are replaced by new ones
    Sent,      // `count` calls sent, whatever their answers
};

// When a call may follow the one before.
enum class Pace {
    Reply,   // once fewer than `inFlight` calls wait for their reply
    Signal,  // also once every event accepted before has been announced: the
             // caller's own connection takes the KQLEntryEventAdded signals,
             // as a producer that waits for its event does
};

// Calls SubmitKQLog on the target with up to `inFlight` calls outstanding
// (1: each call waits for the reply of the one before).
SubmitCounts submitEvents(const Target &target, EventKind kind, uint64_t count, unsigned inFlight,
                          Until until, Pace pace = Pace::Reply, Method method = Method::Queued);

// Latencies of calls sent at a steady rate, in ms, in the order sent: the
// reply, and the event's KQLEntryEventAdded (-1 for a call not accepted).
struct SteadyLoad {
    std::vector<double> replyMs;
    std::vector<double> signalMs;
    uint64_t accepted = 0;
    uint64_t refused = 0;
    uint64_t failed = 0;
    uint64_t announced = 0;
    double achievedRate = 0;  // calls per second actually sent
};

// Sends `count` FAN0001 events to the manager at `rate` calls per second,
// each at its own time whatever the replies, over a few connections, and
// times each reply and each event's signal (found by the index that the
// event carries in its arguments).
SteadyLoad submitAtRate(double rate, uint64_t count);

// Counts the manager's KQLEntryEventAdded signals of the benchmark's own
// events, and its archive signals, from construction on.
class SignalCounter {
public:
    SignalCounter();
    ~SignalCounter();
    SignalCounter(const SignalCounter &) = delete;
    SignalCounter &operator=(const SignalCounter &) = delete;

    uint64_t events() const { return events_.load(); }
    uint64_t archives() const { return archives_.load(); }
    Clock::time_point lastEvent() const;
    // When each counted event was announced, in order of arrival.
    std::vector<Clock::time_point> eventTimes() const;
    // Waits until `count` events were announced, or no new one came for `idle`.
    bool waitForEvents(uint64_t count, std::chrono::milliseconds idle) const;

private:
    static int onSignal(sd_bus_message *m, void *userdata, sd_bus_error *error);
    void serve();

    sd_bus *bus_ = nullptr;
    std::atomic<uint64_t> events_{0};
    std::atomic<uint64_t> archives_{0};
    std::atomic<int64_t> lastEventNs_{0};
    mutable std::mutex timesMutex_;
    std::vector<int64_t> eventNs_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A monitor connection (BecomeMonitor): counts every message the bus routes,
// by kind.
class BusMonitor {
public:
    BusMonitor();
    ~BusMonitor();
    BusMonitor(const BusMonitor &) = delete;
    BusMonitor &operator=(const BusMonitor &) = delete;

    void reset();
    uint64_t total() const { return total_.load(); }
    // Waits until no message came for `quiet`.
    void waitQuiet(std::chrono::milliseconds quiet) const;
    std::map<std::string, uint64_t> byKind() const;

private:
    void serve();

    sd_bus *bus_ = nullptr;
    std::atomic<uint64_t> total_{0};
    std::atomic<int64_t> lastNs_{0};
    mutable std::mutex mutex_;
    std::map<std::string, uint64_t> kinds_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct ProbeResult {
    uint64_t reads = 0;
    uint64_t failures = 0;
    double worstMs = 0;
    double medianMs = 0;
    // Every read: when it began and how long it took, in ms.
    std::vector<std::pair<Clock::time_point, double>> samples;
    // The worst read that began in [from, to); 0 when none did.
    double worstBetween(Clock::time_point from, Clock::time_point to) const;
};

// Reads the manager's EndSeqNum over and over (one read at a time, a pause
// of `interval` between reads) on its own thread until stopped.
class PropertyProber {
public:
    explicit PropertyProber(std::chrono::microseconds interval);
    ~PropertyProber();
    PropertyProber(const PropertyProber &) = delete;
    PropertyProber &operator=(const PropertyProber &) = delete;

    ProbeResult stop();

private:
    void serve(std::chrono::microseconds interval);

    sd_bus *bus_ = nullptr;
    std::vector<std::pair<Clock::time_point, double>> samples_;
    uint64_t failures_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A manager method call that waits for its reply; the time it took in ms,
// or a negative value when it failed.
double timedManagerCall(sd_bus *bus, const char *member, const char *signature, ...);

// GetManagedObjects of the entry tree of the service (the manager's by
// default), waiting for the reply; the time it took in ms (negative when it
// failed) and the number of objects listed.
double timedManagedObjects(sd_bus *bus, uint64_t *objects = nullptr, const char *service = kManager.service);

// Waits until the name has an owner on the bus; false on timeout.
bool waitForBusName(const char *name, std::chrono::milliseconds timeout);

// p-th percentile (0 to 100) of the values, nearest rank; 0 for none.
double percentile(std::vector<double> values, double p);

}  // namespace kqlbench
