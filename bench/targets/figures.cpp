/*
 * Measures the KQL service under several loads and writes the results, each beside a reference,
 * into the rows, notes and tables of a Report. A run typically creates a data root, optionally
 * fills it with a store, starts a daemon on it, waits until that serves, subscribes to the
 * signals, sends the load and reads the counters. That order matters, since a late subscription
 * misses signals and an early reading misses work. Figures repeat their runs s.reps times and
 * report medians, or percentiles pooled over the runs. A set-up that fails throws
 * std::runtime_error, and figureFailed writes the placeholder row for a figure without a result.
 */
#include "bench/targets/figures.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>
#include <thread>

#include "bench/targets/busclient.hpp"
#include "bench/targets/common.hpp"
#include "bench/targets/harness.hpp"
#include "bench/targets/roles.hpp"
#include "bench/targets/storefiles.hpp"

namespace kqlbench {

namespace {

// Lies above the 6100 of kListStore, so loading such a store is followed by an archive;
// figureStartUp waits for that archive before it reads the peak.
constexpr uint32_t kFullStore = 6144;
constexpr uint32_t kListStore = 6100;  // the most the cache holds without an archive
constexpr uint32_t kMixStore = 6000;  // below the archive triggers, so that the idle probe is idle
constexpr uint64_t kMixEvents = 120;   // takes the mix store past the count trigger (6100)
// The mix store starts with 6000 events, so the 101st new one makes 6101, the first count past the
// trigger of 6100. The remaining 19 of kMixEvents arrive after the archive has become due.
constexpr uint64_t kMixTrigger = 101;  // announced: the archive is due
constexpr auto kAnnounceIdle = std::chrono::seconds(15);

// The precision is taken from the argument by "%.*f", so number(1234.6) gives "1235" and
// number(4.256, 2) gives "4.26".
std::string number(double value, int decimals = 0)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// A reference of zero or less gives "n/a" instead of a division by zero, so a reference that could
// not be measured still yields a printable cell. For example, 500 against 2000 gives "0.250".
std::string ratio(double service, double reference, int decimals = 3)
{
    if (reference <= 0)
        return "n/a";
    return number(service / reference, decimals);
}

// The arguments go straight into C varargs, so they must be plain types that match the format; a
// std::string has to be passed as c_str(). Text beyond 511 characters is cut off silently, so
// texts of open length are built by appending one result per item, as figureMessages does with its
// breakdown.
template <typename... Args>
std::string format(const char *fmt, Args... args)
{
    char text[512];
    std::snprintf(text, sizeof text, fmt, args...);
    return text;
}

// Writes to stderr at once, while the rows and notes are collected in the Report. The same rule as
// for format holds: plain C types only, matching the format.
template <typename... Args>
void progress(const char *fmt, Args... args)
{
    std::fprintf(stderr, "  ");
    std::fprintf(stderr, fmt, args...);
    std::fprintf(stderr, "\n");
}

// A span of zero or less gives 0 instead of an infinite or negative rate. For example, 5000 events
// over 2.5 s give 2000.
double perSecond(uint64_t count, Clock::time_point from, Clock::time_point to)
{
    const double seconds = secondsBetween(from, to);
    return seconds > 0 ? static_cast<double>(count) / seconds : 0;
}

// The rate counts the accepted calls only, over the span that submitEvents reports. The median
// over the runs keeps one slow run from setting the reference.
double echoRate(const Settings &s, unsigned inFlight, uint64_t count)
{
    std::vector<double> rates;
    for (unsigned rep = 0; rep < s.reps; rep++) {
        const SubmitCounts c = submitEvents(kEcho, EventKind::Fan, count, inFlight, Until::Sent);
        rates.push_back(perSecond(c.accepted, c.start, c.end));
        progress("echo, %u in flight, run %u: %.0f calls/s", inFlight, rep + 1, rates.back());
    }
    return median(rates);
}

struct IngestRun {
    double rate = 0;
    SubmitCounts counts;
    uint64_t announced = 0;
    uint64_t archives = 0;
    StoredCount stored;
    // Stays -1 when nothing was announced or when one of the two CPU readings is missing. The
    // divisor is the number of announced events.
    double daemonCpuUs = -1;  // per stored event
    double busCpuUs = -1;
    // Stays 0 when the peak cannot be read.
    uint64_t peakKb = 0;
};

// What one ingest run sends and how.
struct IngestLoad {
    // The figures fill this struct by position, as in {64, EventKind::Fan, Pace::Reply, 2}, so the
    // order of the members must not change without changing those calls. Members left out at the
    // end keep their defaults, which is how figure 1 gets Method::Queued.
    unsigned inFlight = 64;
    EventKind kind = EventKind::Fan;
    Pace pace = Pace::Reply;
    unsigned extraSubscribers = 0;  // connections that take the manager's signals too
    Method method = Method::Queued;
};

// Carries one load from start-up to the count of the files on disk. The rate runs from the start
// of sending to the last announcement, not to the last reply, so the work the service still does
// after accepting an event is part of it.
IngestRun ingestOnce(const Settings &s, const IngestLoad &load, uint64_t count)
{
    IngestRun run;
    DataRoot root(s.base, s.keep);
    // The daemon is declared after its root and is therefore destroyed first, so the directory
    // outlives the process that works in it, also when an exception leaves this function.
    Daemon daemon(root, s.durability.prepare(root.path(), true));
    if (!daemon.waitServing())
        throw std::runtime_error("the daemon did not start serving");
    {
        // These connections only listen and their counts are not read; they make the bus deliver
        // each signal more often. They live until the end of this block, so they are subscribed
        // for the whole load and gone before the daemon stops.
        std::vector<std::unique_ptr<SignalCounter>> subscribers;
        for (unsigned i = 0; i < load.extraSubscribers; i++)
            subscribers.push_back(std::make_unique<SignalCounter>());
        // This counter supplies the run's figures. It has to exist before the first event is sent,
        // or the earliest announcements would go uncounted.
        SignalCounter announced;
        // Read after the daemon serves and the subscribers exist, so that the CPU time of start-up
        // and subscribing stays out of the cost per event.
        const auto daemonCpu0 = processCpu(daemon.pid());
        const auto busCpu0 = processCpu(s.busPid);
        run.counts =
            submitEvents(kManager, load.kind, count, load.inFlight, Until::Accepted, load.pace, load.method);
        // A reply can come before the event's signal, so the run waits for as many announcements
        // as there were accepted events before it reads the counts and the CPU times.
        announced.waitForEvents(run.counts.accepted, kAnnounceIdle);
        run.announced = announced.events();
        run.archives = announced.archives();
        // With 7000 events announced and the last signal 3.5 s after the start, the rate is 2000
        // events/s.
        run.rate = perSecond(run.announced, run.counts.start, announced.lastEvent());
        const auto daemonCpu1 = processCpu(daemon.pid());
        const auto busCpu1 = processCpu(s.busPid);
        // Both readings are optional and the divisor must not be zero, hence the three conditions.
        // The factor 1e6 turns seconds into microseconds: 1.4 s of CPU time over 7000 events is
        // 200 us each.
        if (run.announced > 0 && daemonCpu0 && daemonCpu1)
            run.daemonCpuUs = (daemonCpu1->seconds - daemonCpu0->seconds) * 1e6 / run.announced;
        if (run.announced > 0 && busCpu0 && busCpu1)
            run.busCpuUs = (busCpu1->seconds - busCpu0->seconds) * 1e6 / run.announced;
        // The peak is looked up by process ID and so has to be read while the daemon still runs.
        run.peakKb = peakRssKb(daemon.pid()).value_or(0);
    }
    // The daemon is stopped before the count, so that the log and the archives no longer change
    // while they are read.
    daemon.stop();
    run.stored = countStored(root.path());
    return run;
}

// Runs the load s.reps times, each on a fresh daemon, with a progress line
// and a note per run and one on the CPU; the median rate.
double ingestRuns(const Settings &s, Report &report, const IngestLoad &load, uint64_t count,
                  const char *label, std::vector<double> *replyMs = nullptr)
{
    std::vector<double> rates, daemonCpu, busCpu;
    // The runs are kept whole because the notes are written in a second loop, after the last run,
    // where they need the signal counts and the stored counts side by side.
    std::vector<IngestRun> runs;
    for (unsigned rep = 0; rep < s.reps; rep++) {
        runs.push_back(ingestOnce(s, load, count));
        const IngestRun &r = runs.back();
        rates.push_back(r.rate);
        // The reply times of the runs are pooled into one vector for the callers that want
        // percentiles; the others leave the pointer null.
        if (replyMs != nullptr)
            replyMs->insert(replyMs->end(), r.counts.replyMs.begin(), r.counts.replyMs.end());
        daemonCpu.push_back(r.daemonCpuUs);
        busCpu.push_back(r.busCpuUs);
        progress("%s, run %u: %.0f events/s stored and announced", label, rep + 1, r.rate);
    }
    for (size_t i = 0; i < runs.size(); i++) {
        const IngestRun &r = runs[i];
        // An event counts as kept only if it was both announced and stored, so the smaller of the
        // two counts is used. With 7000 accepted, 7000 announced and 6990 stored, 10 are lost. The
        // counts are unsigned, so the difference is taken only when more were accepted than kept;
        // otherwise it would wrap to a huge number.
        const uint64_t kept = std::min(r.announced, r.stored.total());
        report.notes.push_back(format(
            "%s run %zu: %" PRIu64 " accepted (%" PRIu64 " refusals offered again, %" PRIu64
            " failed), %" PRIu64 " announced, %" PRIu64 " stored (%" PRIu64 " in event.log, %" PRIu64
            " in %u archives; %" PRIu64 " archive signals), lost %" PRIu64,
            label, i + 1, r.counts.accepted, r.counts.refused, r.counts.failed, r.announced,
            r.stored.total(), r.stored.inLog, r.stored.inArchives, r.stored.archiveFiles, r.archives,
            r.counts.accepted > kept ? r.counts.accepted - kept : 0));
    }
    // The CPU figures are medians over the runs, but the peak comes from the last run alone.
    // Dividing by 1024 turns its kB into MB.
    report.notes.push_back(format("%s: CPU per stored event: kqlmanager %.0f us, dbus-daemon %.0f us; "
                                  "daemon VmHWM after the run %.1f MB",
                                  label, median(daemonCpu), median(busCpu),
                                  runs.empty() ? 0.0 : runs.back().peakKb / 1024.0));
    return median(rates);
}

}  // namespace

// The numbers fill Sizes by position, here and in fullSizes. A member inserted or moved in that
// struct shifts the values without an error wherever the types still fit, so both lists must
// change with it.
Sizes quickSizes()
{
    return {7000, 10000, 5000, 1000, 8000, 1000, 5000, 500, 1.5};
}

Sizes fullSizes()
{
    return {20000, 50000, 20000, 3000, 30000, 5000, 50000, 1000, 4};
}

// A row has five cells by position: what is measured, the service's value, the reference, their
// ratio and the target. This one keeps that shape with "n/a" cells and an empty target, and the
// reason goes into a note.
void figureFailed(int figure, const std::string &why, Report &report)
{
    report.rows.push_back({format("%d  (not measured)", figure), "n/a", "n/a", "n/a", ""});
    report.notes.push_back(format("figure %d not measured: %s", figure, why.c_str()));
}

// The seven measurements come first and the rows last, since several results serve twice: the
// sequential echo rate is the reference of both 1b and 1c, and the rate of 1a is a row of its own
// and the reference of 1d and 1e. The target in a row is text for the reader; the ratio is not
// tested against it here.
void figureIngest(const Settings &s, Report &report)
{
    const uint64_t count = s.sizes.ingestEvents;
    const double pipelined = ingestRuns(s, report, {64, EventKind::Fan, Pace::Reply, 0}, count,
                                        "1a FAN0001, 64 in flight");
    const double echoPipelined = echoRate(s, 64, s.sizes.echoPipelined);
    const double afterReply = ingestRuns(s, report, {1, EventKind::Fan, Pace::Reply, 0}, count,
                                         "1b FAN0001, next call after the reply");
    const double afterSignal = ingestRuns(s, report, {1, EventKind::Fan, Pace::Signal, 0}, count,
                                          "1c FAN0001, next call after the signal");
    const double echoSequential = echoRate(s, 1, s.sizes.echoSequential);
    const double mix = ingestRuns(s, report, {64, EventKind::Mix, Pace::Reply, 0}, count,
                                  "1d one in ten SRV001, 64 in flight");
    const double jobs = ingestRuns(s, report, {64, EventKind::Job, Pace::Reply, 0}, count,
                                   "1e SRV001 alone, 64 in flight");
    report.rows.push_back({"1a ev/s stored+announced, 64 in flight", number(pipelined), number(echoPipelined),
                           ratio(pipelined, echoPipelined), ">= 0.25"});
    report.rows.push_back({"1b ev/s sequential, next call after the reply", number(afterReply),
                           number(echoSequential), ratio(afterReply, echoSequential), ">= 0.5"});
    report.rows.push_back({"1c ev/s sequential, next call after its signal", number(afterSignal),
                           number(echoSequential), ratio(afterSignal, echoSequential), ">= 0.4"});
    report.rows.push_back({"1d ev/s one in ten SRV001, 64 in flight, vs 1a", number(mix), number(pipelined),
                           ratio(mix, pipelined), ">= 0.8"});
    report.rows.push_back({"1e ev/s SRV001 alone, 64 in flight, vs 1a", number(jobs), number(pipelined),
                           ratio(jobs, pipelined), ">= 0.5"});
    report.notes.push_back("1: the references of 1a to 1c are the echo's calls/s with 64 in flight and one at "
                           "a time; 1d and 1e compare with the service's own FAN0001 rate of 1a");
}

// Even the run without extra subscribers has the one counter that ingestOnce needs for its
// figures. The row therefore compares three listening connections with one, not two with none.
void figureSubscribers(const Settings &s, Report &report)
{
    const uint64_t count = s.sizes.ingestEvents;
    const double plain = ingestRuns(s, report, {64, EventKind::Fan, Pace::Reply, 0}, count,
                                    "9 no other subscriber");
    const double watched = ingestRuns(s, report, {64, EventKind::Fan, Pace::Reply, 2}, count,
                                      "9 two more signal subscribers");
    report.rows.push_back({"9  ev/s 64 in flight, 2 more subscribers vs none", number(watched), number(plain),
                           ratio(watched, plain), "both shown"});
}

// The disk's own fdatasync, as a pass's sync makes it: n appends of an
// event's size to a file of a fresh data root, each forced to storage; the
// times in ms.
std::vector<double> syncTimes(const Settings &s, int n)
{
    // The probe file lies under the same base directory as the daemons' data roots, so its syncs
    // go to the storage that the daemon's own syncs use.
    DataRoot root(s.base, s.keep);
    const std::string path = root.path() + "/sync.probe";
    std::vector<double> times;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        throw std::runtime_error("cannot create " + path);
    const std::string record(400, 'x');
    // A failed or short write, or a failed sync, ends the loop, so the result can hold fewer than
    // n times. The caller prints the actual number in its note.
    for (int i = 0; i < n; i++) {
        if (::write(fd, record.data(), record.size()) != static_cast<ssize_t>(record.size()))
            break;
        // The clock starts after the write, so each time covers the fdatasync alone and not the
        // copy into the page cache.
        const auto start = Clock::now();
        if (::fdatasync(fd) != 0)
            break;
        times.push_back(millisecondsBetween(start, Clock::now()));
    }
    ::close(fd);
    return times;
}

// Runs the same load through both methods and takes the disk's own sync times as a second
// reference. Only the durable runs hand over their reply times, since 11b and 11c are about the
// wait for storage; 11a compares the two rates.
void figureDurable(const Settings &s, Report &report)
{
    const uint64_t count = s.sizes.ingestEvents;
    std::vector<double> replies;
    const double queued = ingestRuns(s, report, {64, EventKind::Fan, Pace::Reply, 0, Method::Queued}, count,
                                     "11 SubmitKQLog, 64 in flight");
    const double durable = ingestRuns(s, report, {64, EventKind::Fan, Pace::Reply, 0, Method::Durable}, count,
                                      "11 SubmitKQLogDurable, 64 in flight", &replies);
    const std::vector<double> syncs = syncTimes(s, 500);
    report.rows.push_back({"11a ev/s SubmitKQLogDurable vs SubmitKQLog, 64 in flight", number(durable),
                           number(queued), ratio(durable, queued), ">= 0.5"});
    // The percentiles are taken over the calls of all the runs together, not per run. A median
    // call of 6 ms against a sync of 2 ms shows as a ratio of "3.0".
    report.rows.push_back({"11b ms durable call p50, vs the disk's fdatasync p50", number(percentile(replies, 50), 2),
                           number(percentile(syncs, 50), 2), ratio(percentile(replies, 50), percentile(syncs, 50), 1),
                           "shown"});
    report.rows.push_back({"11c ms durable call p99, vs the disk's fdatasync p99", number(percentile(replies, 99), 2),
                           number(percentile(syncs, 99), 2), ratio(percentile(replies, 99), percentile(syncs, 99), 1),
                           "shown"});
    report.notes.push_back(format("11: the durable call's latency from its sending to its answer, %zu calls with 64 "
                                  "in flight, pooled over the runs; the reference is %zu appends of 400 bytes to a "
                                  "file of a data root, each followed by its own fdatasync",
                                  replies.size(), syncs.size()));
}

// Works in two stages: a short run at full speed finds the maximum rate, then fresh daemons get a
// steady 25, 50 and 90 percent of it. The result is a table of percentiles instead of rows,
// because each load has many values and no single reference.
void figureLatency(const Settings &s, Report &report)
{
    // Half the events of an ingest run are enough here, because the rate only sets the scale for
    // the loads below.
    const double maxRate = ingestRuns(s, report, {64, EventKind::Fan, Pace::Reply, 0}, s.sizes.ingestEvents / 2,
                                      "10 maximum rate, 64 in flight");
    // The loads are shares of this rate, so with 0 there would be no schedule to send on.
    if (maxRate <= 0)
        throw std::runtime_error("no maximum rate measured");
    std::string table = format("10 latency in ms at a steady share of the maximum rate (%.0f ev/s, 64 in flight)\n",
                               maxRate);
    // The column widths here have to match those of the data line appended at the end of the loop
    // below, or the table no longer lines up.
    table += format("   %-5s %8s %8s  %8s %8s %8s  %8s %8s %8s  %s\n", "load", "ev/s", "sent/s", "reply50",
                    "reply99", "replymax", "signal50", "signal99", "signalmx", "refused/lost");
    for (const double share : {0.25, 0.5, 0.9}) {
        const double rate = share * maxRate;
        // At 1000 events/s for 1.5 s this is 1500 events. A slow load is raised to 500, so that
        // the 99th percentile does not rest on a handful of samples; at 200 events/s the run then
        // lasts 2.5 s instead of 1.5 s.
        const uint64_t count = std::max<uint64_t>(500, static_cast<uint64_t>(rate * s.sizes.steadySeconds));
        std::vector<double> reply, signal, sentRates;
        uint64_t refused = 0, lost = 0;
        for (unsigned rep = 0; rep < s.reps; rep++) {
            DataRoot root(s.base, s.keep);
            Daemon daemon(root, s.durability.prepare(root.path(), true));
            if (!daemon.waitServing())
                throw std::runtime_error("the daemon did not start serving");
            const SteadyLoad load = submitAtRate(rate, count);
            daemon.stop();
            // The two vectors run in parallel, with one slot per event at the same index. A
            // negative time marks a reply or a signal that has no measured value; it is left out
            // of the pooled times, where it would pull the percentiles down.
            for (size_t i = 0; i < load.replyMs.size(); i++) {
                if (load.replyMs[i] >= 0)
                    reply.push_back(load.replyMs[i]);
                if (load.signalMs[i] >= 0)
                    signal.push_back(load.signalMs[i]);
            }
            // The column headed "refused" holds the other failures too.
            refused += load.refused + load.failed;
            // Announcements can be counted only up to what the bus delivered, so the shortfall
            // against the accepted events is the loss. The check keeps the unsigned difference
            // from wrapping.
            lost += load.accepted > load.announced ? load.accepted - load.announced : 0;
            sentRates.push_back(load.achievedRate);
            progress("10 %.0f%% (%.0f ev/s), run %u: reply p99 %.2f ms, signal p99 %.2f ms", share * 100, rate,
                     rep + 1, percentile(load.replyMs, 99), percentile(load.signalMs, 99));
        }
        // The 100th percentile is the largest value. The inner format makes the "25%" label, and
        // its temporary string lives until the end of the statement, long enough for the c_str()
        // taken from it.
        table += format("   %-5s %8.0f %8.0f  %8.2f %8.2f %8.2f  %8.2f %8.2f %8.2f  %" PRIu64 "/%" PRIu64 "\n",
                        format("%.0f%%", share * 100).c_str(), rate, median(sentRates), percentile(reply, 50),
                        percentile(reply, 99), percentile(reply, 100), percentile(signal, 50),
                        percentile(signal, 99), percentile(signal, 100), refused, lost);
    }
    report.tables.push_back(table);
    report.notes.push_back(format("10: each load sends FAN0001 events on a fixed schedule for %.1f s to a fresh "
                                  "daemon, %u runs pooled; reply: from the call to its reply, signal: from the "
                                  "call to its KQLEntryEventAdded",
                                  s.sizes.steadySeconds, s.reps));
}

// Counts the messages a monitor sees on the bus and divides them by the events announced, then
// does the same for the echo per accepted call. The monitor is not limited to the benchmark's
// traffic by anything in this function, so other activity on the bus during a run would raise the
// figure.
void figureMessages(const Settings &s, Report &report)
{
    const uint64_t count = s.sizes.countedEvents;
    std::vector<double> perEvent;
    std::map<std::string, uint64_t> kinds;
    uint64_t kindsEvents = 0;
    for (unsigned rep = 0; rep < s.reps; rep++) {
        DataRoot root(s.base, s.keep);
        Daemon daemon(root, s.durability.prepare(root.path(), true));
        if (!daemon.waitServing())
            throw std::runtime_error("the daemon did not start serving");
        SignalCounter announced;
        BusMonitor monitor;
        // The quiet wait lets the messages of start-up and subscribing pass, and the reset then
        // drops them from the count. Without this pair they would be charged to the events.
        monitor.waitQuiet(std::chrono::milliseconds(200));
        monitor.reset();
        const SubmitCounts c = submitEvents(kManager, EventKind::Fan, count, 1, Until::Accepted, Pace::Signal);
        announced.waitForEvents(c.accepted, kAnnounceIdle);
        // The count is read only after the bus has gone quiet again, so that messages trailing the
        // last signal are still included.
        monitor.waitQuiet(std::chrono::milliseconds(300));
        const uint64_t events = announced.events();
        // With 1000 events announced and 4500 messages seen, the result is 4.5. A run without any
        // announcement gives 0 instead of a division by zero.
        perEvent.push_back(events > 0 ? static_cast<double>(monitor.total()) / events : 0);
        // Overwritten by each run, so the breakdown below describes the last run only, whereas the
        // row shows the median of them all.
        kinds = monitor.byKind();
        kindsEvents = events;
        progress("service, run %u: %" PRIu64 " messages for %" PRIu64 " events", rep + 1,
                 monitor.total(), events);
    }
    std::vector<double> echoPerCall;
    for (unsigned rep = 0; rep < s.reps; rep++) {
        BusMonitor monitor;
        monitor.waitQuiet(std::chrono::milliseconds(200));
        monitor.reset();
        // A D-Bus method call with its reply already makes two messages, which is the least the
        // echo can come to per call.
        const SubmitCounts c = submitEvents(kEcho, EventKind::Fan, count, 1, Until::Sent);
        monitor.waitQuiet(std::chrono::milliseconds(300));
        echoPerCall.push_back(c.accepted > 0 ? static_cast<double>(monitor.total()) / c.accepted : 0);
    }
    const double service = median(perEvent);
    const double echo = median(echoPerCall);
    report.rows.push_back({"2  bus messages per stored event", number(service, 2), number(echo, 2),
                           ratio(service, echo, 2), "<= 5"});
    // The count comes first in the pair so that the sort goes by count. Sorting through the
    // reverse iterators puts the largest first; equal counts are ordered by kind, from the end of
    // the alphabet.
    std::vector<std::pair<uint64_t, std::string>> sorted;
    for (const auto &[kind, n] : kinds)
        sorted.push_back({n, kind});
    std::sort(sorted.rbegin(), sorted.rend());
    std::string breakdown = "2 per stored event, last run (" + std::to_string(kindsEvents) +
                            " events, each announced before the next is sent, no archive):";
    for (const auto &[n, kind] : sorted)
        if (kindsEvents > 0)
            breakdown += format(" %s %.2f;", kind.c_str(), static_cast<double>(n) / kindsEvents);
    report.notes.push_back(breakdown);
}

// Compares the service's code, run in a child process without the bus, with SQLite on the same
// kind of data root. The durable result is the numerator of rows 3a to 3c and again of row 4, so
// it is measured once and kept.
void figureInProcess(const Settings &s, Report &report)
{
    std::vector<double> sqlite, sqliteBatched;
    for (unsigned rep = 0; rep < s.reps; rep++) {
        // Each SQLite variant gets its own root, so the batched run does not start with the files
        // the first one left behind.
        DataRoot dir(s.base, s.keep);
        sqlite.push_back(sqliteInsertRate(dir.path(), s.sizes.sqliteInserts, 1));
        DataRoot batchedDir(s.base, s.keep);
        sqliteBatched.push_back(sqliteInsertRate(batchedDir.path(), s.sizes.inProcessEvents, 20));
        progress("SQLite, run %u: %.0f inserts/s one per transaction, %.0f inserts/s 20 per transaction",
                 rep + 1, sqlite.back(), sqliteBatched.back());
    }
    // Runs the child s.reps times with the durability setting on or off and returns the median
    // rate. It adds a note per run, so calling it a second time for row 4 also adds a second set
    // of notes to the report.
    auto inProcess = [&](bool durable, const char *label) {
        std::vector<double> rates;
        for (unsigned rep = 0; rep < s.reps; rep++) {
            DataRoot root(s.base, s.keep);
            // The setting is prepared for each root anew, since it takes the root's path; the flag
            // decides which side of the comparison the child runs.
            const InProcessResult r =
                runInProcessChild(root, s.sizes.inProcessEvents, s.durability.prepare(root.path(), durable));
            if (!r.ok)
                throw std::runtime_error("the in-process run failed (see its inprocess.out)");
            // The stored events are counted from the files in the root, independently of the
            // counts the child reports about itself.
            const StoredCount stored = countStored(root.path());
            rates.push_back(r.rate);
            progress("in process (%s), run %u: %.0f events/s", label, rep + 1, r.rate);
            report.notes.push_back(format(
                "3 in process (%s) run %u: %" PRIu64 " submitted, %" PRIu64 " refusals offered again, %" PRIu64
                " failed, %" PRIu64 " announced, %" PRIu64 " stored (%" PRIu64 " in %u archives)",
                label, rep + 1, s.sizes.inProcessEvents, r.refusals, r.failed, r.announced, stored.total(),
                stored.inArchives, stored.archiveFiles));
        }
        return median(rates);
    };
    const char *mode = s.durability.available() ? "durability on" : "default settings";
    const double on = inProcess(true, mode);
    const double reference = median(sqlite);
    report.rows.push_back({"3a in-process ev/s vs SQLite FULL, 1 txn/insert", number(on), number(reference),
                           ratio(on, reference, 2), ">= 2"});
    report.rows.push_back({"3b in-process ev/s vs 20000/s", number(on), "20000", ratio(on, 20000, 2), ">= 1"});
    const double batched = median(sqliteBatched);
    report.rows.push_back({"3c in-process ev/s vs SQLite FULL, 20 inserts/txn", number(on), number(batched),
                           ratio(on, batched, 2), "shown"});
    report.notes.push_back("3: SQLite references in WAL mode with synchronous=FULL, one fsync per commit; 3c "
                           "commits 20 inserts at a time, as the worker's pass of 20 commands forces its events "
                           "with one fdatasync");
    // Without a setting there is nothing to switch, so row 4 is filled with "n/a" and a second
    // series is not run. The return must stay behind the rows of figure 3, which do not need the
    // setting.
    if (!s.durability.available()) {
        report.rows.push_back({"4  in-process ev/s, durability on vs off", "n/a", "n/a", "n/a", "both shown"});
        report.notes.push_back("4: no durability setting given (--durability env:NAME or cfg:KEY)");
        return;
    }
    const double off = inProcess(false, "durability off");
    report.rows.push_back({"4  in-process ev/s, durability on vs off", number(on), number(off),
                           ratio(on, off, 2), "both shown"});
    report.notes.push_back("4: durability setting " + s.durability.describe());
}

// Offers each event once with 64 calls in flight and counts how many the service turns away.
// Unlike the ingest runs, which send until the events are accepted, it uses Until::Sent, so a
// refused event is not offered again and the accepted count can be lower than the sent one.
void figureRefusals(const Settings &s, Report &report)
{
    const uint64_t count = s.sizes.refusalEvents;
    std::vector<double> refusals, storedRates;
    for (unsigned rep = 0; rep < s.reps; rep++) {
        DataRoot root(s.base, s.keep);
        Daemon daemon(root, s.durability.prepare(root.path(), true));
        if (!daemon.waitServing())
            throw std::runtime_error("the daemon did not start serving");
        SignalCounter announced;
        const SubmitCounts c = submitEvents(kManager, EventKind::Fan, count, 64, Until::Sent);
        // Only accepted events can be announced, so the wait is for their number and not for the
        // number sent.
        announced.waitForEvents(c.accepted, kAnnounceIdle);
        refusals.push_back(static_cast<double>(c.refused));
        storedRates.push_back(perSecond(announced.events(), c.start, announced.lastEvent()));
        progress("service, run %u: %" PRIu64 " of %" PRIu64 " refused (%" PRIu64 " other failures) in %.1f s",
                 rep + 1, c.refused, c.sent, c.failed, secondsBetween(c.start, c.end));
        report.notes.push_back(format("5 run %u: %" PRIu64 " accepted, %" PRIu64 " announced, %" PRIu64
                                      " failed otherwise; %.0f events/s stored and announced",
                                      rep + 1, c.accepted, announced.events(), c.failed, storedRates.back()));
    }
    // The ratio cell is the refused share of the events, not a comparison with the "0" in the
    // reference cell: 400 refusals of 8000 events show as "0.050 of all".
    const double service = median(refusals);
    report.rows.push_back({format("5  11268 refusals of %" PRIu64 " events, no retry", count), number(service),
                           "0", ratio(service, static_cast<double>(count), 3) + " of all", "0"});
}

// The worst Get of the idle daemon while a bare process lists the same
// store's entries with the bus library's own object manager, twice: what the
// bus costs everyone while such a reply passes, with no listing of the
// daemon's own.
double referenceListingWorst(const Settings &s, sd_bus *bus)
{
    // A store of the same size as the daemon's, so that both listings carry the same number of
    // entries. The root is declared before the child process and so is removed after it.
    DataRoot root(s.base, s.keep);
    writeStore(root.path(), kMixStore, 10);
    // Starts this program again in the "tree" role, pointed at the new root through its
    // environment. The daemon of the calling figure keeps running beside it, idle.
    kqltest::ChildProcess tree({selfPath(), "--role", "tree"},
                               {"KQL_ROOT=" + root.path(), "KQL_DEBUG_LOG=" + root.path() + "/debug.log"},
                               root.path() + "/tree.out");
    if (!waitForBusName(kReferenceTreeName, std::chrono::seconds(30)))
        throw std::runtime_error("the reference tree did not start serving");
    // The prober reads from the daemon, not from the tree. The pauses of 50 ms before and after
    // the listings make sure that it is already reading when they begin and still reading when
    // they end.
    PropertyProber prober(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    uint64_t listed = 0;
    const bool ok = timedManagedObjects(bus, &listed, kReferenceTreeName) >= 0 &&
                    timedManagedObjects(bus, nullptr, kReferenceTreeName) >= 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const ProbeResult probe = prober.stop();
    // A listing that failed or came back short would put less load on the bus and make the
    // reference look better than it is, so it is an error and not a smaller value.
    if (!ok || listed != kMixStore)
        throw std::runtime_error("the reference tree's listing failed");
    return probe.worstMs;
}

// Has a prober read a property of the daemon at short intervals while the calls of the mix run one
// after the other, and reports the longest read. Each run takes three such values: the idle
// daemon, the idle daemon beside the reference listing, and the mix itself. Time marks between the
// calls allow the worst read to be traced to the part of the mix it fell in.
void figureStalls(const Settings &s, Report &report)
{
    std::vector<double> idleWorst, busyWorst, referenceWorst;
    std::vector<double> exportMs, clearMs, jobMs, listMs;
    std::vector<std::string> listWhere;
    uint64_t listed = 0;
    // The worst read of each part of the mix, per run.
    constexpr const char *kParts[] = {"GetManagedObjects", "export", "jobs and archive", "clear", "after the clear"};
    // Must equal the number of names in kParts. The marks array has one element more, because five
    // parts need six borders.
    constexpr size_t kPartCount = 5;
    std::vector<double> partWorst[kPartCount];
    for (unsigned rep = 0; rep < s.reps; rep++) {
        DataRoot root(s.base, s.keep);
        writeStore(root.path(), kMixStore, 10);
        Daemon daemon(root, s.durability.prepare(root.path(), true));
        if (!daemon.waitServing(kMixStore))
            throw std::runtime_error("the daemon did not load the store");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ProbeResult idle;
        {
            // The idle probe runs before any call of the mix and has its own scope, so its reads
            // do not overlap with those of the later probers.
            PropertyProber prober(std::chrono::milliseconds(1));
            std::this_thread::sleep_for(std::chrono::milliseconds(s.sizes.idleProbeMs));
            idle = prober.stop();
        }
        referenceWorst.push_back(referenceListingWorst(s, daemon.bus()));
        ProbeResult busy;
        uint64_t archives = 0;
        {
            // The counter has to subscribe before the job events are sent; its announcements show
            // when the archive is due, and its archive count goes into the progress line.
            SignalCounter signals;
            PropertyProber prober(std::chrono::milliseconds(1));
            sd_bus *bus = daemon.bus();
            Clock::time_point marks[kPartCount + 1];
            marks[0] = Clock::now();
            // What a listing tool asks for on every run: the whole entry tree.
            listMs.push_back(timedManagedObjects(bus, &listed));
            // The first part holds both listings. This extra mark separates the second one, so
            // that its worst read can be placed within the call further down.
            const Clock::time_point secondList = Clock::now();
            listMs.push_back(timedManagedObjects(bus));
            marks[1] = Clock::now();
            exportMs.push_back(timedManagerCall(bus, "ExportKQLog", "qb", 0, 0));
            marks[2] = Clock::now();
            // One at a time, so that none is refused; once the store is past
            // the count trigger the archive starts, and the calls below are
            // made while it runs.
            const SubmitCounts jobs = submitEvents(kManager, EventKind::Job, kMixEvents, 1, Until::Accepted);
            if (jobs.accepted != kMixEvents)
                report.notes.push_back(format("6 run %u: %" PRIu64 " of %" PRIu64 " job events accepted (%" PRIu64
                                              " refused, %" PRIu64 " failed)",
                                              rep + 1, jobs.accepted, kMixEvents, jobs.refused, jobs.failed));
            // Waits for the announcement that takes the store past the trigger, so that the job
            // query and the clear after it meet the daemon when the archive is due.
            signals.waitForEvents(kMixTrigger, kAnnounceIdle);
            jobMs.push_back(timedManagerCall(bus, "GetHelvoraKQLFromJobId", "s", kJobID));
            marks[3] = Clock::now();
            clearMs.push_back(timedManagerCall(bus, "ClearKQLog", ""));
            marks[4] = Clock::now();
            jobMs.push_back(timedManagerCall(bus, "GetHelvoraKQLFromJobId", "s", kJobID));
            exportMs.push_back(timedManagerCall(bus, "ExportKQLog", "qb", 0, 0));
            // Leaves the prober running a little longer, to catch a stall that comes after the
            // last call has been answered. This time belongs to the last part, "after the clear".
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            busy = prober.stop();
            marks[5] = Clock::now();
            archives = signals.archives();
            // Part i lies between marks i and i + 1. Part 2, for example, runs from the end of the
            // first export to the end of the first job query.
            for (size_t part = 0; part < kPartCount; part++)
                partWorst[part].push_back(busy.worstBetween(marks[part], marks[part + 1]));
            // Where in its call the worst Get of the second listing fell.
            double worst = 0, at = 0;
            // Keeps the longest read that began within the second listing, and how far into the
            // call it began: a listing started at 100 ms and a read at 112 ms give 12. Without
            // such a read both values stay 0.
            for (const auto &[start, ms] : busy.samples)
                if (start >= secondList && start < marks[1] && ms > worst) {
                    worst = ms;
                    at = millisecondsBetween(secondList, start);
                }
            // The second listing was the last to be added to listMs, so its back() is the length
            // of the call described here.
            listWhere.push_back(format("run %u: %.2f ms from %.1f ms into a %.1f ms call", rep + 1, worst, at,
                                       listMs.back()));
        }
        idleWorst.push_back(idle.worstMs);
        busyWorst.push_back(busy.worstMs);
        progress("service, run %u: worst Get %.2f ms busy (%" PRIu64 " reads, %" PRIu64
                 " archives), %.2f ms idle (%" PRIu64 " reads)",
                 rep + 1, busy.worstMs, busy.reads, archives, idle.worstMs, idle.reads);
        if (busy.failures + idle.failures != 0)
            report.notes.push_back(format("6 run %u: %" PRIu64 " property reads failed", rep + 1,
                                          busy.failures + idle.failures));
    }
    // Each value is the median over the runs of a run's single worst read. With worst reads of 3,
    // 4 and 9 ms the row shows 4.
    const double service = median(busyWorst);
    const double reference = median(idleWorst);
    report.rows.push_back({"6  worst Get EndSeqNum ms, mix vs idle", number(service, 2), number(reference, 2),
                           ratio(service, reference, 1), "<= 5 ms"});
    // Uses the first part only, which covers both listings. It is compared first with the idle
    // daemon and then, as 6c, with the bare process, which separates the daemon's own share from
    // the cost of the reply on the bus.
    const double listing = median(partWorst[0]);
    report.rows.push_back({format("6b worst Get ms in GetManagedObjects of %u", kMixStore), number(listing, 2),
                           number(reference, 2), ratio(listing, reference, 1), "<= 5 ms"});
    const double bare = median(referenceWorst);
    report.rows.push_back({"6c the same vs a bare process's listing", number(listing, 2), number(bare, 2),
                           ratio(listing, bare, 1), "shown"});
    report.notes.push_back(format("6c: worst Get of the idle daemon while a bare sd-bus process (the library's load, "
                                  "the bus library's own object manager) lists the same %u entries twice",
                                  kMixStore));
    report.notes.push_back(format("6 mix on a store of %u events: GetManagedObjects twice, export, %" PRIu64
                                  " SRV001 job events (archive), job query, clear, job query, export; "
                                  "median call ms: GetManagedObjects %.1f (%" PRIu64 " objects), export %.1f, "
                                  "job query %.1f, clear %.1f",
                                  kMixStore, kMixEvents, median(listMs), listed, median(exportMs), median(jobMs),
                                  median(clearMs)));
    for (const std::string &where : listWhere)
        report.notes.push_back("6b worst Get of the second GetManagedObjects, " + where);
    std::string parts = "6 median of the worst Get ms in each part of the mix:";
    for (size_t part = 0; part < kPartCount; part++)
        parts += format(" %s %.2f%s", kParts[part], median(partWorst[part]), part + 1 < kPartCount ? "," : "");
    report.notes.push_back(parts);
}

// The daemon's peak on the fullest cache that is not archived, after the
// calls a front end and the tools make of it: listings and exports of every
// kind, one after the other. The peak after the load alone is noted.
void peakAfterCalls(const Settings &s, std::vector<double> &loadMb, std::vector<double> &callsMb, std::string &steps)
{
    DataRoot root(s.base, s.keep);
    writeStore(root.path(), kListStore, 1);
    Daemon daemon(root, s.durability.prepare(root.path(), true));
    if (!daemon.waitServing(kListStore))
        throw std::runtime_error("the daemon did not load the store");
    // Gives the daemon time to settle after the load, so that the first reading covers what
    // loading itself took.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // A reading that is missing counts as 0 MB.
    auto mb = [](std::optional<uint64_t> kb) { return static_cast<double>(kb.value_or(0)) / 1024.0; };
    loadMb.push_back(mb(peakRssKb(daemon.pid())));
    // Each step is written as resident/peak. The assignment replaces the text of an earlier run,
    // so the caller ends up with the steps of the last one.
    steps = format("load %.1f/%.1f", mb(rssKb(daemon.pid())), loadMb.back());
    sd_bus *bus = daemon.bus();
    // The listing flag selects GetManagedObjects, the name "size" selects the size query, and the
    // remaining entries are exports with the two flags as arguments. The second flag is an int
    // because sd-bus reads a "b" argument from the varargs as an int.
    const struct {
        const char *name;
        bool listing;
        uint16_t cacheOnly;
        int legacy;
    } calls[] = {
        {"list", true, 0, 0},          {"export", false, 0, 0},        {"list", true, 0, 0},
        {"cache export", false, 1, 0}, {"legacy export", false, 0, 1}, {"size", false, 0, 0},
        {"list", true, 0, 0},
    };
    for (const auto &c : calls) {
        const double ms = c.listing                     ? timedManagedObjects(bus)
                          : std::string(c.name) == "size" ? timedManagerCall(bus, "GetKQLogFileSize", "")
                                                          : timedManagerCall(bus, "ExportKQLog", "qb", c.cacheOnly,
                                                                             c.legacy);
        // A negative time means that the call failed. The peak would then lack that step, so the
        // figure is given up.
        if (ms < 0)
            throw std::runtime_error(std::string("the ") + c.name + " call failed");
        // The peak never falls while the process lives, so the step at which it rises is the one
        // that needed the memory.
        steps += format(", %s %.1f/%.1f", c.name, mb(rssKb(daemon.pid())), mb(peakRssKb(daemon.pid())));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    callsMb.push_back(mb(peakRssKb(daemon.pid())));
}

void figureStartUp(const Settings &s, Report &report)
{
    std::vector<double> full, empty, peakMb, listLoadMb, listCallsMb;
    std::string steps;
    // Each run uses three daemons one after the other: a full store, an empty one and the store of
    // peakAfterCalls. The inner blocks end a daemon and remove its root before the next one
    // starts, so they do not share memory pressure or disk work.
    for (unsigned rep = 0; rep < s.reps; rep++) {
        {
            DataRoot root(s.base, s.keep);
            writeStore(root.path(), kFullStore, 1);
            Daemon daemon(root, s.durability.prepare(root.path(), true));
            const auto took = daemon.waitServing(kFullStore);
            if (!took)
                throw std::runtime_error("the daemon did not load the full store");
            full.push_back(*took);
            // The load is followed by the archive of the full store; the peak
            // is taken once that is done.
            for (int i = 0; i < 500; i++) {
                // A first sequence number above 1 shows that the oldest events have left the
                // cache. The loop asks up to 500 times with 20 ms between, about 10 s, and then
                // goes on even if the number has not moved.
                const auto start = readSeqProperty(daemon.bus(), "StartSeqNum");
                if (start && *start > 1)
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            // The sequence number can move before the work around the archive is over, so the peak
            // is read a little later.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            peakMb.push_back(static_cast<double>(peakRssKb(daemon.pid()).value_or(0)) / 1024.0);
        }
        {
            DataRoot root(s.base, s.keep);
            Daemon daemon(root, s.durability.prepare(root.path(), true));
            const auto took = daemon.waitServing();
            if (!took)
                throw std::runtime_error("the daemon did not start on an empty store");
            empty.push_back(*took);
        }
        peakAfterCalls(s, listLoadMb, listCallsMb, steps);
        progress("run %u: start-up %.1f ms full, %.1f ms empty; peak RSS %.1f MB, %.1f MB after exports and "
                 "listings",
                 rep + 1, full.back(), empty.back(), peakMb.back(), listCallsMb.back());
    }
    // Start-up is compared with an empty store, so the ratio shows what loading the events adds:
    // 48 ms against 12 ms gives "4.0". Rows 8a and 8b have no measured reference and use the fixed
    // bound of 20 MB.
    report.rows.push_back({"7  start-up ms to EndSeqNum, full vs empty", number(median(full), 1),
                           number(median(empty), 1), ratio(median(full), median(empty), 1), "<= 60 ms"});
    report.rows.push_back({"8a peak RSS MB (VmHWM), full cache vs bound", number(median(peakMb), 1), "20",
                           ratio(median(peakMb), 20, 2), "<= 20 MB"});
    report.rows.push_back({"8b peak RSS MB after exports and listings", number(median(listCallsMb), 1), "20",
                           ratio(median(listCallsMb), 20, 2), "<= 20 MB"});
    report.notes.push_back(format("7/8a: store of %u events, each with a comment; the peak is read after "
                                  "the archive that follows the load",
                                  kFullStore));
    report.notes.push_back(format("8b: store of %u events, each with a comment (held without an archive): "
                                  "GetManagedObjects, export, GetManagedObjects, cache-only export, legacy export, "
                                  "export size, GetManagedObjects; peak after the load alone %.1f MB",
                                  kListStore, median(listLoadMb)));
    report.notes.push_back("8b MB resident/peak after each step, last run: " + steps);
}

}  // namespace kqlbench
