/*
 * Drives the daemon over sd-bus and observes what it does: events are submitted as asynchronous
 * calls, announcements are counted from signals, all bus traffic can be monitored, and property
 * reads are timed. The submitter and the three observers each open their own connection, because a
 * connection must not be used by two threads at once. An observer sets up its connection in the
 * constructor, hands it to a worker thread as the last step, and joins that thread before closing
 * it. The submitter runs in its caller's thread and looks at a signal counter only through its
 * atomics. Times come from the steady Clock, kept as integer nanoseconds where threads share them.
 */
#include "bench/targets/busclient.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>

namespace kqlbench {

namespace {

constexpr uint32_t kQueueFull = 11268;
// Two minutes. A call that runs into it still reaches onReply, as an error message made by sd-bus,
// so `outstanding` falls back to 0 and the submit loop can end.
constexpr uint64_t kCallTimeoutUs = 120ull * 1000 * 1000;

// A plain integer, so that it fits a std::atomic<int64_t>; fromNs turns it back into a time point.
int64_t nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

Clock::time_point fromNs(int64_t ns)
{
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns)));
}

// Runs sd-bus work until `stop` is set; one wait is at most 50 ms.
void serveUntil(sd_bus *bus, const std::atomic<bool> &stop)
{
    while (!stop.load()) {
        int r = sd_bus_process(bus, nullptr);
        // A broken connection ends the thread and the counts freeze; waitForEvents then gives up
        // through its idle limit.
        if (r < 0)
            return;
        // A positive result means more may already be queued, so the wait is only for 0. Its 50 ms
        // bound is what lets the loop notice `stop`.
        if (r == 0)
            sd_bus_wait(bus, 50000);
    }
}

// The SubmitKQLog arguments of event `index`: the header fields with the
// record's size and item count as a client computes them, then the items.
int appendEvent(sd_bus_message *m, EventKind kind, uint64_t index)
{
    const std::string number = std::to_string(index);
    const char *key1, *key2;
    std::string value1, value2;
    uint16_t category, severity;
    const char *messageID;
    if (kind == EventKind::Fan) {
        messageID = kFanMessageID;
        category = 1;
        severity = 2;
        key1 = "FQDD";
        value1 = "Fan.Embedded.2";
        key2 = "MessageArguments";
        value2 = "[\"FAN2\",\"" + number + "\",\"3000\"]";
    } else {
        messageID = kJobMessageID;
        category = 4;
        severity = 3;
        key1 = "JobID";
        value1 = kJobID;
        key2 = "MessageArguments";
        value2 = "[\"collection-" + number + "\"]";
    }
    // Item headers of 4 bytes; texts with their NUL.
    const auto size = static_cast<uint16_t>(36 + 4 + value1.size() + 1 + 4 + value2.size() + 1);
    // The arguments are variadic, so each must have the width of its type letter; 't' takes 64
    // bits, hence the cast of time(). For fan event 7 the texts have 14 and 19 characters, and
    // size is 36 + (4 + 14 + 1) + (4 + 19 + 1) = 79.
    int r = sd_bus_message_append(m, "qqquqqtsq", uint16_t{0}, size, category, uint32_t{0},
                                  uint16_t{66}, severity, static_cast<uint64_t>(std::time(nullptr)),
                                  messageID, uint16_t{2});
    if (r < 0)
        return r;
    // The 2 is the number of array entries that follow and has to agree with the item count that
    // ends the header.
    return sd_bus_message_append(m, "a{ss}", 2, key1, value1.c_str(), key2, value2.c_str());
}

// State of one submitEvents run, passed to onReply as userdata. Replies are dispatched by
// sd_bus_process in the same thread, so nothing here needs a lock, but it must outlive the
// connection's pending calls.
struct Submission {
    sd_bus *bus = nullptr;
    const Target *target = nullptr;
    EventKind kind = EventKind::Fan;
    uint64_t count = 0;
    unsigned inFlight = 1;
    Until until = Until::Sent;
    unsigned outstanding = 0;
    SubmitCounts counts;

    bool wantMore() const
    {
        // Bounds a run against a target that answers with errors only; in Accepted mode it would
        // otherwise go on forever. Refusals do not count towards this limit.
        if (counts.failed >= count)
            return false;
        if (until == Until::Sent)
            return counts.sent < count;
        // Calls in flight are taken as accepted until they answer. With count 100, 98 accepted and
        // 2 outstanding nothing is sent; if one of the two is refused, 99 < 100 and a replacement
        // goes out.
        return counts.accepted + outstanding < count;
    }
};

int onReply(sd_bus_message *m, void *userdata, sd_bus_error *)
{
    auto &s = *static_cast<Submission *>(userdata);
    s.outstanding--;
    s.counts.end = Clock::now();
    int32_t status = -1;
    if (sd_bus_message_is_method_error(m, nullptr) || sd_bus_message_read(m, "i", &status) < 0)
        s.counts.failed++;
    else if (status == 0)
        s.counts.accepted++;
    else if (static_cast<uint32_t>(status) == kQueueFull)
        s.counts.refused++;
    else
        s.counts.failed++;
    return 0;
}

// Uses `sent` as the event's index, so it is raised only after the message is built. A call that
// could not be built or queued counts as sent and failed but not as outstanding, since no reply
// will come for it.
void sendOne(Submission &s)
{
    sd_bus_message *m = nullptr;
    int r = sd_bus_message_new_method_call(s.bus, &m, s.target->service, s.target->path,
                                           s.target->interface, "SubmitKQLog");
    if (r >= 0)
        r = appendEvent(m, s.kind, s.counts.sent);
    // Without a slot the callback belongs to the connection; the bus also holds its own reference
    // to the message, so ours is dropped below.
    if (r >= 0)
        r = sd_bus_call_async(s.bus, nullptr, m, onReply, &s, kCallTimeoutUs);
    sd_bus_message_unref(m);
    s.counts.sent++;
    if (r < 0)
        s.counts.failed++;
    else
        s.outstanding++;
}

}  // namespace

// Takes a copy because it sorts. For 3, 1, 2, 10 the middle pair is 2 and 3, and the result 2.5.
double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

sd_bus *openBus()
{
    sd_bus *bus = nullptr;
    int r = sd_bus_open_system(&bus);
    if (r < 0)
        throw std::runtime_error(std::string("cannot connect to the bus: ") + std::strerror(-r));
    return bus;
}

std::optional<uint32_t> readSeqProperty(sd_bus *bus, const char *property)
{
    sd_bus_error error = SD_BUS_ERROR_NULL;
    uint32_t value = 0;
    int r = sd_bus_get_property_trivial(bus, kManager.service, kManager.path, kManager.interface,
                                        property, &error, 'u', &value);
    // Needed on success and failure alike, as a failed read allocates the error's texts.
    sd_bus_error_free(&error);
    if (r < 0)
        return std::nullopt;
    return value;
}

// Fills the window, lets sd-bus dispatch replies, and repeats until nothing is outstanding and no
// more is wanted. If the connection breaks it returns the counts so far, and calls still in flight
// appear in `sent` alone.
SubmitCounts submitEvents(const Target &target, EventKind kind, uint64_t count, unsigned inFlight,
                          Until until, const SignalCounter *pace)
{
    Submission s;
    s.bus = openBus();
    s.target = &target;
    s.kind = kind;
    s.count = count;
    // A window of 0 would never send and never finish.
    s.inFlight = std::max(1u, inFlight);
    s.until = until;
    s.counts.start = Clock::now();
    // Without a reply the span stays zero instead of reaching back to the clock's epoch.
    s.counts.end = s.counts.start;
    // With 5 accepted and 4 announced the next call is held back. A signal may overtake its reply,
    // hence >=.
    auto paced = [&] { return pace == nullptr || pace->events() >= s.counts.accepted; };
    for (;;) {
        while (s.outstanding < s.inFlight && s.wantMore() && paced())
            sendOne(s);
        if (s.outstanding == 0 && !s.wantMore())
            break;
        int r = sd_bus_process(s.bus, nullptr);
        if (r < 0)
            break;
        // A reply wakes this wait, but the announcement that pacing waits for arrives on the
        // counter's connection and does not, so a paced-out loop polls every 100 us.
        if (r == 0)
            sd_bus_wait(s.bus, paced() ? 1000000 : 100);
    }
    sd_bus_flush_close_unref(s.bus);
    return s.counts;
}

// ---- SignalCounter ----

SignalCounter::SignalCounter() : bus_(openBus())
{
    // Until an event arrives, lastEvent() gives the time of construction.
    lastEventNs_ = nowNs();
    // Returns once the bus has confirmed the match, so signals sent after construction are
    // counted.
    int r = sd_bus_add_match(bus_, nullptr,
                             "type='signal',path='/com/zarvane/tamrel/kqlmanager/KQL',"
                             "interface='com.zarvane.tamrel.kqlmanager.KQL'",
                             onSignal, this);
    if (r < 0) {
        // The destructor does not run when a constructor throws, so the connection is closed here.
        sd_bus_flush_close_unref(bus_);
        throw std::runtime_error("cannot subscribe to the manager's signals");
    }
    thread_ = std::thread([this] { serveUntil(bus_, stop_); });
}

SignalCounter::~SignalCounter()
{
    stop_ = true;
    thread_.join();
    sd_bus_flush_close_unref(bus_);
}

int SignalCounter::onSignal(sd_bus_message *m, void *userdata, sd_bus_error *)
{
    auto &self = *static_cast<SignalCounter *>(userdata);
    if (sd_bus_message_is_signal(m, nullptr, "KQLEventArchiveAdded")) {
        self.archives_++;
        return 0;
    }
    if (!sd_bus_message_is_signal(m, nullptr, "KQLEntryEventAdded"))
        return 0;
    uint16_t filterActions, eventID, size, category, agentID, severity;
    uint64_t timezone, timestamp;
    uint32_t seqNumber;
    const char *messageID = nullptr;
    // Reads only the leading fields up to the message ID, whose text lives inside the message and
    // is valid only during this callback.
    if (sd_bus_message_read(m, "qqtqquqqts", &filterActions, &eventID, &timezone, &size, &category,
                            &seqNumber, &agentID, &severity, &timestamp, &messageID) < 0 ||
        messageID == nullptr)
        return 0;
    // Other message IDs leave the time stamp alone too, so they do not prolong waitForEvents.
    if (std::strcmp(messageID, kFanMessageID) == 0 || std::strcmp(messageID, kJobMessageID) == 0) {
        self.events_++;
        self.lastEventNs_ = nowNs();
    }
    return 0;
}

Clock::time_point SignalCounter::lastEvent() const
{
    return fromNs(lastEventNs_.load());
}

bool SignalCounter::waitForEvents(uint64_t count, std::chrono::milliseconds idle) const
{
    // Starting from the call keeps an old last event from ending the wait at once. With a 15 s
    // idle limit and the last event 9 s into the wait, it gives up after 24 s.
    const int64_t since = nowNs();
    while (events_.load() < count) {
        const int64_t last = std::max(since, lastEventNs_.load());
        if (nowNs() - last > std::chrono::duration_cast<std::chrono::nanoseconds>(idle).count())
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// ---- BusMonitor ----

BusMonitor::BusMonitor()
{
    const char *address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int r = sd_bus_new(&bus_);
    // Monitor mode, address and bus-client mode must be set before sd_bus_start.
    if (r >= 0)
        r = sd_bus_set_monitor(bus_, 1);
    if (r >= 0)
        r = sd_bus_set_address(bus_, address != nullptr ? address : "");
    if (r >= 0)
        r = sd_bus_set_bus_client(bus_, 1);
    if (r >= 0)
        r = sd_bus_start(bus_);
    // An empty rule array selects every message. After this call the connection may only receive.
    if (r >= 0)
        r = sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus.Monitoring", "BecomeMonitor", &error, nullptr,
                               "asu", 0, uint32_t{0});
    sd_bus_error_free(&error);
    if (r < 0) {
        sd_bus_flush_close_unref(bus_);
        throw std::runtime_error("cannot become a monitor of the bus");
    }
    thread_ = std::thread([this] { serve(); });
}

BusMonitor::~BusMonitor()
{
    stop_ = true;
    thread_.join();
    sd_bus_flush_close_unref(bus_);
}

void BusMonitor::serve()
{
    while (!stop_.load()) {
        sd_bus_message *m = nullptr;
        int r = sd_bus_process(bus_, &m);
        if (r < 0)
            return;
        // A positive result without a message is internal progress, so the loop goes on without
        // waiting.
        if (m == nullptr) {
            if (r == 0)
                sd_bus_wait(bus_, 50000);
            continue;
        }
        uint8_t type = 0;
        sd_bus_message_get_type(m, &type);
        const char *member = sd_bus_message_get_member(m);
        std::string kind;
        switch (type) {
        case SD_BUS_MESSAGE_METHOD_CALL: kind = std::string("call ") + (member ? member : "?"); break;
        case SD_BUS_MESSAGE_METHOD_RETURN: kind = "method return"; break;
        case SD_BUS_MESSAGE_METHOD_ERROR: {
            const sd_bus_error *e = sd_bus_message_get_error(m);
            kind = std::string("error ") + (e != nullptr && e->name != nullptr ? e->name : "?");
            break;
        }
        default: kind = std::string("signal ") + (member ? member : "?"); break;
        }
        // Member and error name point into the message, so `kind` must be built before this.
        sd_bus_message_unref(m);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            kinds_[kind]++;
        }
        total_++;
        lastNs_ = nowNs();
    }
}

// Call it on a quiet bus: serve raises kinds_ under the lock and total_ after it, so a message in
// between could be cleared from one and counted in the other.
void BusMonitor::reset()
{
    std::lock_guard<std::mutex> lock(mutex_);
    kinds_.clear();
    total_ = 0;
}

// Takes at least `quiet`, even on a silent bus, and has no upper limit on a busy one.
void BusMonitor::waitQuiet(std::chrono::milliseconds quiet) const
{
    const int64_t quietNs = std::chrono::duration_cast<std::chrono::nanoseconds>(quiet).count();
    const int64_t since = nowNs();
    while (nowNs() - std::max(since, lastNs_.load()) < quietNs)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

std::map<std::string, uint64_t> BusMonitor::byKind() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return kinds_;
}

// ---- PropertyProber ----

PropertyProber::PropertyProber(std::chrono::microseconds interval) : bus_(openBus())
{
    thread_ = std::thread([this, interval] { serve(interval); });
}

PropertyProber::~PropertyProber()
{
    // stop() may have run already, and joining a second time would throw.
    if (thread_.joinable())
        stop();
    sd_bus_flush_close_unref(bus_);
}

void PropertyProber::serve(std::chrono::microseconds interval)
{
    while (!stop_.load()) {
        const auto start = Clock::now();
        const bool ok = readSeqProperty(bus_, "EndSeqNum").has_value();
        // Failed reads are recorded too, with the time they took. No lock is needed, because
        // stop() reads samples_ only after the join.
        samples_.emplace_back(start, millisecondsBetween(start, Clock::now()));
        if (!ok)
            failures_++;
        std::this_thread::sleep_for(interval);
    }
}

// To be called once. The join ends the worker's use of samples_, which is then moved into the
// result after the latencies were copied.
ProbeResult PropertyProber::stop()
{
    stop_ = true;
    thread_.join();
    ProbeResult result;
    std::vector<double> latencies;
    latencies.reserve(samples_.size());
    for (const auto &sample : samples_)
        latencies.push_back(sample.second);
    result.reads = latencies.size();
    result.failures = failures_;
    if (!latencies.empty())
        result.worstMs = *std::max_element(latencies.begin(), latencies.end());
    result.medianMs = median(latencies);
    result.samples = std::move(samples_);
    return result;
}

double ProbeResult::worstBetween(Clock::time_point from, Clock::time_point to) const
{
    double worst = 0;
    // A read belongs to the span in which it began, even if it ended later: one begun at 10 ms
    // that took 30 ms counts in full for [0, 20).
    for (const auto &[start, ms] : samples)
        if (start >= from && start < to)
            worst = std::max(worst, ms);
    return worst;
}

// Blocks its thread until the reply. The values after `signature` are read by its letters, so
// their types must match them.
double timedManagerCall(sd_bus *bus, const char *member, const char *signature, ...)
{
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message *reply = nullptr;
    va_list ap;
    va_start(ap, signature);
    const auto start = Clock::now();
    int r = sd_bus_call_methodv(bus, kManager.service, kManager.path, kManager.interface, member,
                                &error, &reply, signature, ap);
    const double ms = millisecondsBetween(start, Clock::now());
    va_end(ap);
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    return r < 0 ? -1.0 : ms;
}

}  // namespace kqlbench
