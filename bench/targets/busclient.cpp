/*
 * Puts load on the manager over D-Bus and measures how it answers: submitters send events as
 * method calls, while listeners count or time the signals, messages and property reads that
 * result. Each measuring class opens its own bus connection and serves it on its own thread,
 * because an sd-bus connection must not be used from two threads at once. Constructors subscribe
 * before that thread starts, and destructors stop and join it before closing the connection. Times
 * cross threads as nanosecond integers or under a mutex. Submitters instead run on the caller's
 * thread, with callbacks running inside sd_bus_process.
 */
#include "bench/targets/busclient.hpp"

#include <poll.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>

namespace kqlbench {

namespace {

constexpr uint32_t kQueueFull = 11268;
// Two minutes, above sd-bus's usual 25 s, so that a slow reply is measured as slow instead of
// turning into a timeout error.
constexpr uint64_t kCallTimeoutUs = 120ull * 1000 * 1000;

// Clock time as a plain integer, so that it can sit in an atomic shared between threads; fromNs
// turns it back into a time point.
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
        // A positive result means that something was handled and more may be queued, so the loop
        // comes straight back; only 0 leads to the wait. An error ends the serving thread, after
        // which its owner's counts stand still.
        int r = sd_bus_process(bus, nullptr);
        if (r < 0)
            return;
        if (r == 0)
            sd_bus_wait(bus, 50000);
    }
}

// The SubmitKQLog arguments of event `index`: the header fields with the
// record's size and item count as a client computes them, then the items.
int appendEvent(sd_bus_message *m, EventKind kind, uint64_t index)
{
    // The index goes into the message arguments, which makes each event's text different and lets
    // eventIndexOf match a signal to its call.
    const std::string number = std::to_string(index);
    const char *key1, *key2;
    std::string value1, value2;
    uint16_t category, severity;
    const char *messageID;
    // Mix turns indexes 9, 19, 29 and so on into Job events and the rest into Fan events, so the
    // kind follows from the index alone and a run can be repeated exactly.
    if (kind == EventKind::Mix)
        kind = index % 10 == 9 ? EventKind::Job : EventKind::Fan;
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
    // The last field is the item count and must agree with the two pairs appended to the a{ss} map
    // below.
    int r = sd_bus_message_append(m, "qqquqqtsq", uint16_t{0}, size, category, uint32_t{0},
                                  uint16_t{66}, severity, static_cast<uint64_t>(std::time(nullptr)),
                                  messageID, uint16_t{2});
    if (r < 0)
        return r;
    return sd_bus_message_append(m, "a{ss}", 2, key1, value1.c_str(), key2, value2.c_str());
}

// Whether a KQLEntryEventAdded signal announces one of the benchmark's own
// events; the service's notices (archive, export) carry other message IDs.
bool isBenchEventSignal(sd_bus_message *m)
{
    if (!sd_bus_message_is_signal(m, nullptr, "KQLEntryEventAdded"))
        return false;
    // Reading moves the message's cursor past the message ID, to the item map that follows.
    // eventIndexOf relies on that position, so the fields read here cannot be changed on their
    // own.
    uint16_t filterActions, eventID, size, category, agentID, severity;
    uint64_t timezone, timestamp;
    uint32_t seqNumber;
    const char *messageID = nullptr;
    if (sd_bus_message_read(m, "qqtqquqqts", &filterActions, &eventID, &timezone, &size, &category,
                            &seqNumber, &agentID, &severity, &timestamp, &messageID) < 0 ||
        messageID == nullptr)
        return false;
    return std::strcmp(messageID, kFanMessageID) == 0 || std::strcmp(messageID, kJobMessageID) == 0;
}

constexpr const char *kEventSignalMatch =
    "type='signal',path='/com/zarvane/tamrel/kqlmanager/KQL',"
    "interface='com.zarvane.tamrel.kqlmanager.KQL',member='KQLEntryEventAdded'";

// How long a paced caller waits for an event's signal before it goes on
// without it (an event the service dropped is never announced).
constexpr auto kPaceGiveUp = std::chrono::seconds(2);

// State of one submitEvents run, handed to the callbacks as userdata. It needs no lock, since
// callbacks run only while the submitting thread is inside sd_bus_process, but it must outlive the
// connection.
struct Submission {
    sd_bus *bus = nullptr;
    const Target *target = nullptr;
    EventKind kind = EventKind::Fan;
    uint64_t count = 0;
    unsigned inFlight = 1;
    Until until = Until::Sent;
    Pace pace = Pace::Reply;
    Method method = Method::Queued;
    std::map<uint64_t, Clock::time_point> sentAt;  // by the call's cookie
    uint64_t announced = 0;  // Pace::Signal: the events announced so far
    Clock::time_point waitingSince;
    unsigned outstanding = 0;
    SubmitCounts counts;

    // With Pace::Signal the next event waits until as many events were announced as were accepted.
    // Both start at 0, so the first one goes out at once. The signals are only counted, not
    // matched to particular events.
    bool paced() const { return pace == Pace::Reply || announced >= counts.accepted; }

    bool wantMore() const
    {
        // Ends a run against a service that fails every call; when counting accepted events it
        // would otherwise go on without end.
        if (counts.failed >= count)
            return false;
        if (until == Until::Sent)
            return counts.sent < count;
        // Calls still unanswered are taken as accepted for now, so the target is not overshot.
        // With count 100, 97 accepted and 2 outstanding, one more is sent; if a reply then comes
        // back refused, the sum drops and a replacement follows.
        return counts.accepted + outstanding < count;
    }
};

// Runs for each matched signal, whichever client submitted the event; returning 0 leaves the
// message to other handlers.
int onOwnSignal(sd_bus_message *m, void *userdata, sd_bus_error *)
{
    if (isBenchEventSignal(m))
        static_cast<Submission *>(userdata)->announced++;
    return 0;
}

// Settles one call of sendOne: frees its place in the window, finds its send time by cookie and
// sorts the outcome into accepted, refused or failed. Latency is kept for accepted events only, so
// quick refusals do not pull the figures down.
int onReply(sd_bus_message *m, void *userdata, sd_bus_error *)
{
    auto &s = *static_cast<Submission *>(userdata);
    s.outstanding--;
    // Overwritten by each reply, so in the end it holds the time of the last one.
    s.counts.end = Clock::now();
    uint64_t cookie = 0;
    // If the cookie is not found, the send time equals the end and the latency comes out as 0 ms.
    Clock::time_point sent = s.counts.end;
    if (sd_bus_message_get_reply_cookie(m, &cookie) >= 0) {
        auto it = s.sentAt.find(cookie);
        if (it != s.sentAt.end()) {
            sent = it->second;
            s.sentAt.erase(it);
        }
    }
    int32_t status = -1;
    uint32_t number = 0;
    // The durable method answers with a status and a number, the queued one with a status alone;
    // reading with the wrong signature would fail and count the event as failed.
    const bool read = !sd_bus_message_is_method_error(m, nullptr) &&
                      (s.method == Method::Durable ? sd_bus_message_read(m, "iu", &status, &number)
                                                   : sd_bus_message_read(m, "i", &status)) >= 0;
    if (!read) {
        s.counts.failed++;
    } else if (status == 0) {
        s.counts.accepted++;
        s.counts.replyMs.push_back(millisecondsBetween(sent, s.counts.end));
    } else if (static_cast<uint32_t>(status) == kQueueFull) {
        s.counts.refused++;
    } else {
        s.counts.failed++;
    }
    return 0;
}

// Sends one event without waiting for its reply. A local failure counts as both sent and failed
// and leaves outstanding alone, as no reply will come to lower it.
void sendOne(Submission &s)
{
    sd_bus_message *m = nullptr;
    int r = sd_bus_message_new_method_call(
        s.bus, &m, s.target->service, s.target->path, s.target->interface,
        s.method == Method::Durable ? "SubmitKQLogDurable" : "SubmitKQLog");
    // The number sent so far serves as the event's index, hence the increment only after the
    // message is built.
    if (r >= 0)
        r = appendEvent(m, s.kind, s.counts.sent);
    if (r >= 0)
        r = sd_bus_call_async(s.bus, nullptr, m, onReply, &s, kCallTimeoutUs);
    // The message gets its cookie when it is sent, so it can only be read after the call. The
    // reply cannot overtake this entry, because onReply runs only from a later sd_bus_process.
    uint64_t cookie = 0;
    if (r >= 0 && sd_bus_message_get_cookie(m, &cookie) >= 0)
        s.sentAt.emplace(cookie, Clock::now());
    sd_bus_message_unref(m);
    s.counts.sent++;
    if (r < 0)
        s.counts.failed++;
    else
        s.outstanding++;
}

}  // namespace

// Takes a copy, so the sort leaves the caller's order alone. An even count averages the middle
// two: 4, 1, 3, 2 gives (2 + 3) / 2 = 2.5. Empty input gives 0.
double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Opens a new connection on each call, not a shared one, so that every thread can have its own.
// The caller owns it and closes it with sd_bus_flush_close_unref. Throws when the bus cannot be
// reached.
sd_bus *openBus()
{
    sd_bus *bus = nullptr;
    int r = sd_bus_open_system(&bus);
    if (r < 0)
        throw std::runtime_error(std::string("cannot connect to the bus: ") + std::strerror(-r));
    return bus;
}

// Returns only when the connection fails, with 1 for use as an exit code.
int serveForever(sd_bus *bus)
{
    for (;;) {
        int r = sd_bus_process(bus, nullptr);
        if (r < 0)
            return 1;
        if (r == 0 && sd_bus_wait(bus, UINT64_MAX) < 0)
            return 1;
    }
}

// Gives nothing on any failure, be it a missing service, a missing property or another type than
// uint32, so callers can poll it while the service is still starting.
std::optional<uint32_t> readSeqProperty(sd_bus *bus, const char *property)
{
    sd_bus_error error = SD_BUS_ERROR_NULL;
    uint32_t value = 0;
    int r = sd_bus_get_property_trivial(bus, kManager.service, kManager.path, kManager.interface,
                                        property, &error, 'u', &value);
    sd_bus_error_free(&error);
    if (r < 0)
        return std::nullopt;
    return value;
}

// Closed-loop load: a new event goes out only when one of the inFlight places is free, so the
// service's own speed sets the rate. If the connection breaks, the counts so far are returned, and
// calls still unanswered appear only in sent.
SubmitCounts submitEvents(const Target &target, EventKind kind, uint64_t count, unsigned inFlight,
                          Until until, Pace pace, Method method)
{
    Submission s;
    s.method = method;
    s.bus = openBus();
    s.target = &target;
    s.kind = kind;
    s.count = count;
    // With a window of 0 nothing would be sent while wantMore stayed true, and the loop would not
    // end.
    s.inFlight = std::max(1u, inFlight);
    s.until = until;
    s.pace = pace;
    // Subscribed before the first event is sent, so that no announcement is missed.
    if (pace == Pace::Signal &&
        sd_bus_add_match(s.bus, nullptr, kEventSignalMatch, onOwnSignal, &s) < 0) {
        sd_bus_flush_close_unref(s.bus);
        throw std::runtime_error("cannot subscribe to the manager's event signals");
    }
    s.counts.start = Clock::now();
    s.counts.end = s.counts.start;
    s.waitingSince = s.counts.start;
    for (;;) {
        while (s.outstanding < s.inFlight && s.wantMore() && s.paced()) {
            sendOne(s);
            s.waitingSince = Clock::now();
        }
        // Leaves only when the last replies are in; until then a refusal can still make wantMore
        // true again.
        if (s.outstanding == 0 && !s.wantMore())
            break;
        int r = sd_bus_process(s.bus, nullptr);
        if (r < 0)
            break;
        // Handles everything already received before waiting, and tops up the window after each
        // message.
        if (r > 0)
            continue;
        // The two seconds count from the last send, and only once all replies are in, so a slow
        // reply is not taken for a dropped event.
        if (!s.paced() && s.outstanding == 0 && Clock::now() - s.waitingSince > kPaceGiveUp)
            s.announced = s.counts.accepted;  // not announced: go on without it
        sd_bus_wait(s.bus, 100000);
    }
    // Closed before s goes out of scope, as the callbacks still registered on the connection point
    // to it.
    sd_bus_flush_close_unref(s.bus);
    return s.counts;
}

namespace {

// The default values describe a call that was never answered: no reply time, and a status that
// counts as failed.
struct SteadyCall {
    int64_t sentNs = 0;
    int64_t replyNs = -1;
    int32_t status = -1;
};

struct SteadySender {
    std::vector<SteadyCall> calls;
    unsigned outstanding = 0;
};

// Allocated for each call and passed as its userdata. It names the call by index; onSteadyReply
// takes ownership and frees it.
struct SteadyReply {
    SteadySender *sender;
    size_t index;
};

int onSteadyReply(sd_bus_message *m, void *userdata, sd_bus_error *)
{
    // Frees the record on every path out of the callback.
    std::unique_ptr<SteadyReply> r(static_cast<SteadyReply *>(userdata));
    SteadyCall &call = r->sender->calls[r->index];
    // Taken before the message is read, so that decoding is not part of the latency.
    call.replyNs = nowNs();
    r->sender->outstanding--;
    int32_t status = -1;
    if (!sd_bus_message_is_method_error(m, nullptr) && sd_bus_message_read(m, "i", &status) >= 0)
        call.status = status;
    return 0;
}

// The index that appendEvent put into a FAN0001 event's arguments, read back
// from its signal's item map; false for any other signal.
bool eventIndexOf(sd_bus_message *m, uint64_t &index)
{
    // The check has already read the fixed fields, which leaves the item map as the next thing to
    // enter.
    if (!isBenchEventSignal(m) || sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "{sv}") < 0)
        return false;
    while (sd_bus_message_enter_container(m, SD_BUS_TYPE_DICT_ENTRY, "sv") > 0) {
        const char *key = nullptr;
        char type = 0;
        const char *contents = nullptr;
        if (sd_bus_message_read(m, "s", &key) < 0 || sd_bus_message_peek_type(m, &type, &contents) < 0)
            return false;
        // Only a value holding an array of strings can be the message arguments; values of other
        // types are skipped whole so that the dictionary entry can be left cleanly.
        if (std::strcmp(contents, "as") == 0) {
            std::vector<std::string> args;
            if (sd_bus_message_enter_container(m, SD_BUS_TYPE_VARIANT, "as") < 0 ||
                sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "s") < 0)
                return false;
            const char *arg = nullptr;
            while (sd_bus_message_read(m, "s", &arg) > 0)
                args.emplace_back(arg);
            sd_bus_message_exit_container(m);
            sd_bus_message_exit_container(m);
            // An event sent with index 7 carries FAN2, 7, 3000 and gives index 7. A Job event has
            // a single argument and does not match.
            if (args.size() == 3 && args[0] == "FAN2") {
                index = std::strtoull(args[1].c_str(), nullptr, 10);
                return true;
            }
        } else if (sd_bus_message_skip(m, "v") < 0) {
            return false;
        }
        if (sd_bus_message_exit_container(m) < 0)
            return false;
    }
    return false;
}

// Takes the event signals on a connection of its own and notes when each
// event, by its index, was announced.
class IndexedSignals {
public:
    // One slot per expected event, with -1 for not announced yet. Construct it before the first
    // event is sent, or early announcements are lost.
    explicit IndexedSignals(uint64_t count) : bus_(openBus()), at_(count, -1)
    {
        if (sd_bus_add_match(bus_, nullptr, kEventSignalMatch, onSignal, this) < 0) {
            // The destructor does not run when a constructor throws, so the connection is closed
            // here.
            sd_bus_flush_close_unref(bus_);
            throw std::runtime_error("cannot subscribe to the manager's event signals");
        }
        thread_ = std::thread([this] { serveUntil(bus_, stop_); });
    }
    ~IndexedSignals()
    {
        stop_ = true;
        thread_.join();
        sd_bus_flush_close_unref(bus_);
    }
    IndexedSignals(const IndexedSignals &) = delete;
    IndexedSignals &operator=(const IndexedSignals &) = delete;

    uint64_t seen() const { return seen_.load(); }
    // Waits until `count` were seen, or none came for `idle`.
    void waitFor(uint64_t count, std::chrono::milliseconds idle) const
    {
        // The idle period starts again with each new signal, so a slow but steady stream is waited
        // for in full, while a stalled one ends after idle.
        uint64_t last = seen_.load();
        auto since = Clock::now();
        while (seen_.load() < count && Clock::now() - since < idle) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            if (seen_.load() != last) {
                last = seen_.load();
                since = Clock::now();
            }
        }
    }
    // After the thread has stopped (the destructor) or while it waits.
    std::vector<int64_t> times()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return at_;
    }

private:
    static int onSignal(sd_bus_message *m, void *userdata, sd_bus_error *)
    {
        auto &self = *static_cast<IndexedSignals *>(userdata);
        uint64_t index = 0;
        // Noted before the signal is decoded, which keeps the parsing out of the measured delay.
        const int64_t now = nowNs();
        if (!eventIndexOf(m, index))
            return 0;
        std::lock_guard<std::mutex> lock(self.mutex_);
        // Keeps the first announcement only and ignores an index outside this run, so seen_ equals
        // the number of filled slots.
        if (index < self.at_.size() && self.at_[index] < 0) {
            self.at_[index] = now;
            self.seen_++;
        }
        return 0;
    }

    sd_bus *bus_;
    std::mutex mutex_;
    std::vector<int64_t> at_;
    std::atomic<uint64_t> seen_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Waits until one of the connections has something to do, or `us` passed.
void waitForAny(sd_bus *const *buses, unsigned n, uint64_t us)
{
    // Room for eight connections; n must not be larger.
    pollfd fds[8];
    for (unsigned i = 0; i < n; i++) {
        fds[i].fd = sd_bus_get_fd(buses[i]);
        // If sd-bus names no events or reports an error, input is still watched for.
        const int events = sd_bus_get_events(buses[i]);
        fds[i].events = static_cast<short>(events > 0 ? events : POLLIN);
        fds[i].revents = 0;
        uint64_t until = 0;
        // sd-bus gives its next deadline as absolute CLOCK_MONOTONIC microseconds, with UINT64_MAX
        // for none. It is turned into a remaining time and shortens the wait, so that call
        // timeouts fire on time; a deadline already past makes the poll return at once.
        if (sd_bus_get_timeout(buses[i], &until) > 0 && until != UINT64_MAX) {
            timespec ts{};
            clock_gettime(CLOCK_MONOTONIC, &ts);
            const uint64_t now = static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
            us = std::min(us, until > now ? until - now : 0);
        }
    }
    // Splits microseconds into seconds and nanoseconds: 1500 becomes 0 s and 1,500,000 ns.
    const timespec timeout{static_cast<time_t>(us / 1000000u), static_cast<long>(us % 1000000u) * 1000};
    ::ppoll(fds, n, &timeout, nullptr);
}

// Connections the steady load spreads its calls over, as many producers do;
// the bus also bounds the calls one connection may have unanswered.
constexpr unsigned kSteadyConnections = 4;

}  // namespace

// Open-loop load: events leave on a fixed timetable whether or not earlier ones were answered, so
// a slow service shows up as growing latency and not as a lower rate. The rate must be above 0.
// Both result lists have one entry per event, in index order.
SteadyLoad submitAtRate(double rate, uint64_t count)
{
    SteadyLoad load;
    IndexedSignals announced(count);
    SteadySender sender;
    sender.calls.resize(count);
    sd_bus *buses[kSteadyConnections];
    for (sd_bus *&bus : buses)
        bus = openBus();
    const int64_t start = nowNs();
    const double intervalNs = 1e9 / rate;
    uint64_t sent = 0;
    while (sent < count || sender.outstanding > 0) {
        // Counted from the start, not from the previous send, so delays do not add up: at 200 per
        // second event 3 is due 15 ms after the start, and events that fall behind are sent back
        // to back until the timetable is met.
        const int64_t due = start + static_cast<int64_t>(static_cast<double>(sent) * intervalNs);
        if (sent < count && nowNs() >= due) {
            sd_bus *bus = buses[sent % kSteadyConnections];
            sd_bus_message *m = nullptr;
            int r = sd_bus_message_new_method_call(bus, &m, kManager.service, kManager.path,
                                                   kManager.interface, "SubmitKQLog");
            if (r >= 0)
                r = appendEvent(m, EventKind::Fan, sent);
            auto *reply = new SteadyReply{&sender, static_cast<size_t>(sent)};
            sender.calls[sent].sentNs = nowNs();
            if (r >= 0)
                r = sd_bus_call_async(bus, nullptr, m, onSteadyReply, reply, kCallTimeoutUs);
            sd_bus_message_unref(m);
            // No callback will run for a call that was not sent, so its record is freed here.
            if (r < 0)
                delete reply;
            else
                sender.outstanding++;
            sent++;
            continue;
        }
        bool busy = false;
        for (sd_bus *bus : buses) {
            int r = sd_bus_process(bus, nullptr);
            if (r < 0) {
                // A broken connection ends the whole run. Calls without a reply keep status -1 and
                // are counted as failed below.
                sent = count;
                sender.outstanding = 0;
            }
            busy = busy || r > 0;
        }
        if (busy)
            continue;
        // Sleeps until the next event is due, or up to 100 ms once only replies are awaited. Less
        // than a microsecond rounds to 0 and skips the poll.
        const int64_t waitUs = sent < count ? std::max<int64_t>(0, due - nowNs()) / 1000 : 100000;
        if (waitUs > 0)
            waitForAny(buses, kSteadyConnections, static_cast<uint64_t>(waitUs));
    }
    const int64_t lastSent = count > 0 ? sender.calls[count - 1].sentNs : start;
    for (sd_bus *bus : buses)
        sd_bus_flush_close_unref(bus);
    for (const SteadyCall &call : sender.calls) {
        if (call.status == 0)
            load.accepted++;
        else if (static_cast<uint32_t>(call.status) == kQueueFull)
            load.refused++;
        else
            load.failed++;
    }
    // Signals may trail the replies, so this waits until every accepted event was announced or 15
    // s pass without a new one.
    announced.waitFor(load.accepted, std::chrono::seconds(15));
    const std::vector<int64_t> times = announced.times();
    load.announced = announced.seen();
    for (size_t i = 0; i < sender.calls.size(); i++) {
        const SteadyCall &call = sender.calls[i];
        // A missing measurement is stored as -1 instead of being left out, which keeps position i
        // belonging to event i; leave these out before computing statistics.
        load.replyMs.push_back(call.replyNs >= 0 ? static_cast<double>(call.replyNs - call.sentNs) / 1e6 : -1);
        load.signalMs.push_back(call.status == 0 && times[i] >= 0
                                    ? static_cast<double>(times[i] - call.sentNs) / 1e6
                                    : -1);
    }
    // The first and last sends span count - 1 intervals: 1001 events over 5 s make 1000 / 5 = 200
    // per second. A last event that was never sent has time 0 and leaves the rate unset.
    if (count > 1 && lastSent > start)
        load.achievedRate = static_cast<double>(count - 1) * 1e9 / static_cast<double>(lastSent - start);
    return load;
}

// ---- SignalCounter ----

SignalCounter::SignalCounter() : bus_(openBus())
{
    lastEventNs_ = nowNs();
    eventNs_.reserve(1u << 16);
    // The match names no member, because onSignal counts archive signals as well as events.
    int r = sd_bus_add_match(bus_, nullptr,
                             "type='signal',path='/com/zarvane/tamrel/kqlmanager/KQL',"
                             "interface='com.zarvane.tamrel.kqlmanager.KQL'",
                             onSignal, this);
    if (r < 0) {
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
    if (!isBenchEventSignal(m))
        return 0;
    const int64_t at = nowNs();
    {
        // The time is stored before events_ goes up, so whoever sees a count in waitForEvents
        // finds at least that many entries in eventTimes.
        std::lock_guard<std::mutex> lock(self.timesMutex_);
        self.eventNs_.push_back(at);
    }
    self.events_++;
    self.lastEventNs_ = at;
    return 0;
}

std::vector<Clock::time_point> SignalCounter::eventTimes() const
{
    std::lock_guard<std::mutex> lock(timesMutex_);
    std::vector<Clock::time_point> times;
    times.reserve(eventNs_.size());
    for (int64_t ns : eventNs_)
        times.push_back(fromNs(ns));
    return times;
}

Clock::time_point SignalCounter::lastEvent() const
{
    return fromNs(lastEventNs_.load());
}

bool SignalCounter::waitForEvents(uint64_t count, std::chrono::milliseconds idle) const
{
    const int64_t since = nowNs();
    while (events_.load() < count) {
        // Idle time runs from the later of this call and the last event, so an old last event does
        // not cause an immediate timeout.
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
    if (r >= 0)
        r = sd_bus_set_monitor(bus_, 1);
    // Set up by hand because monitor mode has to be chosen before the connection starts. Each step
    // runs only if the previous one succeeded, so r holds the first error.
    if (r >= 0)
        r = sd_bus_set_address(bus_, address != nullptr ? address : "");
    if (r >= 0)
        r = sd_bus_set_bus_client(bus_, 1);
    if (r >= 0)
        r = sd_bus_start(bus_);
    // An empty list of match rules asks the bus for all messages. From then on the connection may
    // only receive, not send.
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
        // No message with a positive result means sd-bus did some work of its own, so only a
        // result of 0 waits.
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
        // Released only after kind is built, since the member and error names point into the
        // message.
        sd_bus_message_unref(m);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            kinds_[kind]++;
        }
        total_++;
        lastNs_ = nowNs();
    }
}

void BusMonitor::reset()
{
    std::lock_guard<std::mutex> lock(mutex_);
    kinds_.clear();
    total_ = 0;
}

// Returns once no message has arrived for the whole quiet period, counted from this call at the
// earliest. There is no upper limit: traffic with shorter gaps keeps it waiting.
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
    if (thread_.joinable())
        stop();
    sd_bus_flush_close_unref(bus_);
}

void PropertyProber::serve(std::chrono::microseconds interval)
{
    while (!stop_.load()) {
        const auto start = Clock::now();
        const bool ok = readSeqProperty(bus_, "EndSeqNum").has_value();
        // Failed reads are recorded too, so reads includes them and their time counts towards the
        // worst and the median.
        samples_.emplace_back(start, millisecondsBetween(start, Clock::now()));
        if (!ok)
            failures_++;
        // The pause follows the reply, so the time between reads is the interval plus the latency.
        std::this_thread::sleep_for(interval);
    }
}

// The join comes first because the thread writes samples_ and failures_ without a lock. Call it
// once at most: it moves the samples out and the thread cannot be joined again. The destructor
// calls it only if nobody has.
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
    // A read belongs to the window in which it started, with the end excluded, so adjoining
    // windows do not count it twice.
    for (const auto &[start, ms] : samples)
        if (start >= from && start < to)
            worst = std::max(worst, ms);
    return worst;
}

// Asks the bus every 20 ms whether the name has an owner. A failed query counts as not owned, and
// false means that the timeout passed first.
bool waitForBusName(const char *name, std::chrono::milliseconds timeout)
{
    sd_bus *bus = openBus();
    const auto deadline = Clock::now() + timeout;
    bool owned = false;
    while (!owned && Clock::now() < deadline) {
        int has = 0;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message *reply = nullptr;
        if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "NameHasOwner", &error, &reply, "s", name) >= 0 &&
            sd_bus_message_read(reply, "b", &has) >= 0)
            owned = has != 0;
        sd_bus_message_unref(reply);
        sd_bus_error_free(&error);
        if (!owned)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    sd_bus_flush_close_unref(bus);
    return owned;
}

// Times only the call and its reply, not building the request or counting the objects. Returns -1
// on failure, with *objects set to 0.
double timedManagedObjects(sd_bus *bus, uint64_t *objects, const char *service)
{
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message *call = nullptr;
    sd_bus_message *reply = nullptr;
    int r = sd_bus_message_new_method_call(bus, &call, service, "/com/zarvane/tamrel/kqlmanager/kqlentry",
                                           "org.freedesktop.DBus.ObjectManager", "GetManagedObjects");
    const auto start = Clock::now();
    if (r >= 0)
        r = sd_bus_call(bus, call, kCallTimeoutUs, &error, &reply);
    const double ms = millisecondsBetween(start, Clock::now());
    uint64_t n = 0;
    // Each top-level dictionary entry is one object; it is skipped without decoding its
    // interfaces.
    if (r >= 0 && sd_bus_message_enter_container(reply, SD_BUS_TYPE_ARRAY, "{oa{sa{sv}}}") >= 0)
        while (sd_bus_message_skip(reply, "{oa{sa{sv}}}") > 0)
            n++;
    if (objects != nullptr)
        *objects = n;
    sd_bus_error_free(&error);
    sd_bus_message_unref(call);
    sd_bus_message_unref(reply);
    return r < 0 ? -1.0 : ms;
}

// Nearest-rank percentile, so the result is a value that really occurred: for p = 50 and 5 values
// the rank is 2.5 rounded up to 3, index 2. A p of 0 gives the smallest value, and empty input
// gives 0.
double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const double rank = std::ceil(p / 100.0 * static_cast<double>(values.size()));
    const size_t index = rank < 1 ? 0 : std::min(values.size() - 1, static_cast<size_t>(rank) - 1);
    return values[index];
}

// The arguments after signature must match it in type and number, as sd-bus reads them from the
// va_list by its letters. The reply's content is dropped; -1 means that the call failed.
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
