/*
 * Measures the benchmark's numbered figures and adds table rows and notes to a Report. A run sets
 * up a fresh data root, starts what it measures on it, attaches observers from the bus clients,
 * applies the load and collects counts; it is repeated `reps` times and the medians go into the
 * row beside a reference. Observers must be in place before the load starts, and the daemon must
 * be stopped before its files are counted. A daemon that does not come up ends the figure with an
 * exception, while progress goes to stderr and stays out of the report.
 */
#include "bench/targets/figures.hpp"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <thread>

#include "bench/targets/busclient.hpp"
#include "bench/targets/common.hpp"
#include "bench/targets/storefiles.hpp"

namespace kqlbench {

namespace {

constexpr uint32_t kFullStore = 6144;
constexpr uint32_t kMixStore = 6000;  // below the archive triggers, so that the idle probe is idle
constexpr uint64_t kMixEvents = 120;   // takes the mix store past the count trigger (6100)
// 6000 stored events and 101 new ones make 6101, the first count past 6100. The other 19 of the
// 120 are margin.
constexpr uint64_t kMixTrigger = 101;  // announced: the archive is due
// The longest silence accepted between two announcements, not a limit on the whole wait.
constexpr auto kAnnounceIdle = std::chrono::seconds(15);

std::string number(double value, int decimals = 0)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string ratio(double service, double reference, int decimals = 3)
{
    // Gives the table n/a instead of a division by zero; 5000 against 20000 gives 0.250.
    if (reference <= 0)
        return "n/a";
    return number(service / reference, decimals);
}

// The arguments go to snprintf unchanged, so a std::string must be passed as c_str(). Text beyond
// 511 characters is cut off.
template <typename... Args>
std::string format(const char *fmt, Args... args)
{
    char text[512];
    std::snprintf(text, sizeof text, fmt, args...);
    return text;
}

template <typename... Args>
void progress(const char *fmt, Args... args)
{
    std::fprintf(stderr, "  ");
    std::fprintf(stderr, fmt, args...);
    std::fprintf(stderr, "\n");
}

double perSecond(uint64_t count, Clock::time_point from, Clock::time_point to)
{
    const double seconds = secondsBetween(from, to);
    // The span is negative when no event was announced, because lastEvent() is then the counter's
    // construction, before the first send. The rate is 0 in that case.
    return seconds > 0 ? static_cast<double>(count) / seconds : 0;
}

double echoRate(const Settings &s, unsigned inFlight, uint64_t count)
{
    std::vector<double> rates;
    for (unsigned rep = 0; rep < s.reps; rep++) {
        // The echo does not refuse, so `count` calls sent are enough; the rate still uses the
        // accepted ones, leaving out failures.
        const SubmitCounts c = submitEvents(kEcho, EventKind::Fan, count, inFlight, Until::Sent);
        rates.push_back(perSecond(c.accepted, c.start, c.end));
        progress("echo, %u in flight, run %u: %.0f calls/s", inFlight, rep + 1, rates.back());
    }
    return median(rates);
}

// Result of one run on its own daemon. The CPU figures stay at -1 when a reading is missing or
// nothing was announced.
struct IngestRun {
    double rate = 0;
    SubmitCounts counts;
    uint64_t announced = 0;
    uint64_t archives = 0;
    StoredCount stored;
    double daemonCpuUs = -1;  // per stored event
    double busCpuUs = -1;
    uint64_t peakKb = 0;
};

// One load on a new, empty store. The data root is declared before the daemon, so it is destroyed
// after it.
IngestRun ingestOnce(const Settings &s, unsigned inFlight, uint64_t count)
{
    IngestRun run;
    DataRoot root(s.base, s.keep);
    Daemon daemon(root, s.durability.prepare(root.path(), true));
    if (!daemon.waitServing())
        throw std::runtime_error("the daemon did not start serving");
    {
        // Subscribed before the first submission, so that no announcement is missed.
        SignalCounter announced;
        const auto daemonCpu0 = processCpu(daemon.pid());
        const auto busCpu0 = processCpu(s.busPid);
        run.counts = submitEvents(kManager, EventKind::Fan, count, inFlight, Until::Accepted);
        // Status 0 does not mean that the event has been announced yet, so the run goes on until
        // the signals have caught up.
        announced.waitForEvents(run.counts.accepted, kAnnounceIdle);
        run.announced = announced.events();
        run.archives = announced.archives();
        // Measured from the first send to the last signal, not to the last reply: 20000 events
        // announced within 4 s are 5000 per second.
        run.rate = perSecond(run.announced, run.counts.start, announced.lastEvent());
        const auto daemonCpu1 = processCpu(daemon.pid());
        const auto busCpu1 = processCpu(s.busPid);
        // CPU time between the two readings, per announced event in microseconds: 2 s over 20000
        // events are 100 us.
        if (run.announced > 0 && daemonCpu0 && daemonCpu1)
            run.daemonCpuUs = (daemonCpu1->seconds - daemonCpu0->seconds) * 1e6 / run.announced;
        if (run.announced > 0 && busCpu0 && busCpu1)
            run.busCpuUs = (busCpu1->seconds - busCpu0->seconds) * 1e6 / run.announced;
        // Read while the daemon runs, since its /proc entry goes away with the process.
        run.peakKb = peakRssKb(daemon.pid()).value_or(0);
    }
    // Stopped first, so that the files are no longer changing when they are counted.
    daemon.stop();
    run.stored = countStored(root.path());
    return run;
}

// Runs the service and the echo with the same window, so that their ratio leaves out the cost of
// the bus round trip that both share.
void ingestFigure(const Settings &s, Report &report, unsigned inFlight, const char *label,
                  const char *goal)
{
    const uint64_t count = s.sizes.ingestEvents;
    std::vector<double> rates, daemonCpu, busCpu;
    std::vector<IngestRun> runs;
    for (unsigned rep = 0; rep < s.reps; rep++) {
        runs.push_back(ingestOnce(s, inFlight, count));
        const IngestRun &r = runs.back();
        rates.push_back(r.rate);
        daemonCpu.push_back(r.daemonCpuUs);
        busCpu.push_back(r.busCpuUs);
        progress("service, %u in flight, run %u: %.0f events/s stored and announced", inFlight,
                 rep + 1, r.rate);
    }
    const uint64_t echoCount = inFlight > 1 ? s.sizes.echoPipelined : s.sizes.echoSequential;
    const double echo = echoRate(s, inFlight, echoCount);
    const double service = median(rates);
    report.rows.push_back({label, number(service), number(echo), ratio(service, echo), goal});
    for (size_t i = 0; i < runs.size(); i++) {
        const IngestRun &r = runs[i];
        // An event is kept only if it was both announced and stored, so the smaller count decides.
        // With 20000 accepted, 19990 announced and 19995 stored, 10 are lost. The loss is compared
        // before subtracting because the counts are unsigned.
        const uint64_t kept = std::min(r.announced, r.stored.total());
        report.notes.push_back(format(
            "%s run %zu: %" PRIu64 " accepted (%" PRIu64 " refusals offered again, %" PRIu64
            " failed), %" PRIu64 " announced, %" PRIu64 " stored (%" PRIu64 " in event.log, %" PRIu64
            " in %u archives; %" PRIu64 " archive signals), lost %" PRIu64,
            label, i + 1, r.counts.accepted, r.counts.refused, r.counts.failed, r.announced,
            r.stored.total(), r.stored.inLog, r.stored.inArchives, r.stored.archiveFiles, r.archives,
            r.counts.accepted > kept ? r.counts.accepted - kept : 0));
    }
    // The CPU values are medians over the runs, the peak is that of the last run alone.
    report.notes.push_back(format("%s: CPU per stored event: kqlmanager %.0f us, dbus-daemon %.0f us; "
                                  "daemon VmHWM after the run %.1f MB",
                                  label, median(daemonCpu), median(busCpu),
                                  runs.empty() ? 0.0 : runs.back().peakKb / 1024.0));
}

}  // namespace

// The values are assigned by position, so they must follow the order of the fields in Sizes;
// moving a field there silently shifts them here and in fullSizes.
Sizes quickSizes()
{
    return {7000, 10000, 5000, 1000, 8000, 1000, 5000, 500};
}

Sizes fullSizes()
{
    return {20000, 50000, 20000, 3000, 30000, 5000, 50000, 1000};
}

// Keeps a line in the table for a figure that threw, with the reason among the notes.
void figureFailed(int figure, const std::string &why, Report &report)
{
    report.rows.push_back({format("%d  (not measured)", figure), "n/a", "n/a", "n/a", ""});
    report.notes.push_back(format("figure %d not measured: %s", figure, why.c_str()));
}

void figureIngest(const Settings &s, Report &report)
{
    ingestFigure(s, report, 64, "1a ev/s stored+announced, 64 in flight", ">= 0.25");
    ingestFigure(s, report, 1, "1b ev/s stored+announced, sequential", ">= 0.5");
}

// Divides the bus traffic of a run by the events announced in it, and does the same for the echo's
// calls.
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
        // Traffic from the daemon's start and from subscribing must die down before the reset, or
        // it would be counted as cost of the events.
        monitor.waitQuiet(std::chrono::milliseconds(200));
        monitor.reset();
        // Paced with one call in flight, so the queue does not fill and retries do not add
        // messages. The connection opened for the submission is counted, but its few messages
        // spread over all events.
        const SubmitCounts c = submitEvents(kManager, EventKind::Fan, count, 1, Until::Accepted, &announced);
        announced.waitForEvents(c.accepted, kAnnounceIdle);
        // Lets messages that trail the last announcement arrive before the total is read.
        monitor.waitQuiet(std::chrono::milliseconds(300));
        const uint64_t events = announced.events();
        perEvent.push_back(events > 0 ? static_cast<double>(monitor.total()) / events : 0);
        // Overwritten by each run, so the breakdown below describes the last one, with its own
        // event count as divisor.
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
        const SubmitCounts c = submitEvents(kEcho, EventKind::Fan, count, 1, Until::Sent);
        monitor.waitQuiet(std::chrono::milliseconds(300));
        // A call and its return make 2 messages, plus a small share for setting up the connection.
        echoPerCall.push_back(c.accepted > 0 ? static_cast<double>(monitor.total()) / c.accepted : 0);
    }
    const double service = median(perEvent);
    const double echo = median(echoPerCall);
    report.rows.push_back({"2  bus messages per stored event", number(service, 2), number(echo, 2),
                           ratio(service, echo, 2), "<= 5"});
    std::vector<std::pair<uint64_t, std::string>> sorted;
    for (const auto &[kind, n] : kinds)
        sorted.push_back({n, kind});
    // The count comes first in the pair, so sorting through reverse iterators lists the most
    // frequent kind first.
    std::sort(sorted.rbegin(), sorted.rend());
    std::string breakdown = "2 per stored event, last run (" + std::to_string(kindsEvents) +
                            " events, each announced before the next is sent, no archive):";
    for (const auto &[n, kind] : sorted)
        if (kindsEvents > 0)
            breakdown += format(" %s %.2f;", kind.c_str(), static_cast<double>(n) / kindsEvents);
    report.notes.push_back(breakdown);
}

void figureInProcess(const Settings &s, Report &report)
{
    std::vector<double> sqlite;
    for (unsigned rep = 0; rep < s.reps; rep++) {
        DataRoot dir(s.base, s.keep);
        sqlite.push_back(sqliteInsertRate(dir.path(), s.sizes.sqliteInserts));
        progress("SQLite, run %u: %.0f inserts/s", rep + 1, sqlite.back());
    }
    // Measures one durability mode and gives the median rate. Each run has its own data root and
    // child process, and one failed run gives up the whole figure.
    auto inProcess = [&](bool durable, const char *label) {
        std::vector<double> rates;
        for (unsigned rep = 0; rep < s.reps; rep++) {
            DataRoot root(s.base, s.keep);
            const InProcessResult r =
                runInProcessChild(root, s.sizes.inProcessEvents, s.durability.prepare(root.path(), durable));
            if (!r.ok)
                throw std::runtime_error("the in-process run failed (see its inprocess.out)");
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
    // Without a durability setting the first series runs as the service is configured by default,
    // and its label says so.
    const char *mode = s.durability.available() ? "durability on" : "default settings";
    const double on = inProcess(true, mode);
    const double reference = median(sqlite);
    report.rows.push_back({"3a in-process ev/s vs SQLite FULL, 1 txn/insert", number(on), number(reference),
                           ratio(on, reference, 2), ">= 2"});
    // The reference is a fixed goal, not a measurement: 30000 events/s would show as 1.50.
    report.rows.push_back({"3b in-process ev/s vs 20000/s", number(on), "20000", ratio(on, 20000, 2), ">= 1"});
    // With nothing to switch there is no second series to compare. The rows of figure 3 are
    // already in the report at this point.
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
        // Sent mode does not replace refused events, so the refusals are a share of exactly
        // `count` submissions. The window of 64 is there to put pressure on the queue.
        const SubmitCounts c = submitEvents(kManager, EventKind::Fan, count, 64, Until::Sent);
        // Refused events are not announced, so only the accepted ones are waited for.
        announced.waitForEvents(c.accepted, kAnnounceIdle);
        refusals.push_back(static_cast<double>(c.refused));
        storedRates.push_back(perSecond(announced.events(), c.start, announced.lastEvent()));
        progress("service, run %u: %" PRIu64 " of %" PRIu64 " refused (%" PRIu64 " other failures) in %.1f s",
                 rep + 1, c.refused, c.sent, c.failed, secondsBetween(c.start, c.end));
        report.notes.push_back(format("5 run %u: %" PRIu64 " accepted, %" PRIu64 " announced, %" PRIu64
                                      " failed otherwise; %.0f events/s stored and announced",
                                      rep + 1, c.accepted, announced.events(), c.failed, storedRates.back()));
    }
    const double service = median(refusals);
    // The last ratio is the refused share: 50 of 5000 would read 0.010 of all.
    report.rows.push_back({format("5  11268 refusals of %" PRIu64 " events, no retry", count), number(service),
                           "0", ratio(service, static_cast<double>(count), 3) + " of all", "0"});
}

// Times property reads while nothing else happens, then again during exports, job events, an
// archive and a clear. The difference shows how long the daemon keeps a simple read waiting behind
// other work.
void figureStalls(const Settings &s, Report &report)
{
    std::vector<double> idleWorst, busyWorst;
    std::vector<double> exportMs, clearMs, jobMs;
    // The worst read of each part of the mix, per run.
    constexpr const char *kParts[] = {"export", "jobs and archive", "clear", "after the clear"};
    std::vector<double> partWorst[4];
    for (unsigned rep = 0; rep < s.reps; rep++) {
        DataRoot root(s.base, s.keep);
        writeStore(root.path(), kMixStore, 10);
        Daemon daemon(root, s.durability.prepare(root.path(), true));
        if (!daemon.waitServing(kMixStore))
            throw std::runtime_error("the daemon did not load the store");
        // Lets work left over from the load settle, so that it does not show up in the idle
        // figure.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ProbeResult idle;
        {
            // In its own block, so that this prober's connection is closed before the busy part
            // begins.
            PropertyProber prober(std::chrono::milliseconds(1));
            std::this_thread::sleep_for(std::chrono::milliseconds(s.sizes.idleProbeMs));
            idle = prober.stop();
        }
        ProbeResult busy;
        uint64_t archives = 0;
        {
            SignalCounter signals;
            PropertyProber prober(std::chrono::milliseconds(1));
            // The calls of the mix block on this connection, while the prober reads on another one
            // and goes on during them.
            sd_bus *bus = daemon.bus();
            // Five marks bound four parts; part i is the span from marks[i] up to marks[i + 1] and
            // has its name in kParts[i].
            Clock::time_point marks[5];
            marks[0] = Clock::now();
            exportMs.push_back(timedManagerCall(bus, "ExportKQLog", "qb", 0, 0));
            marks[1] = Clock::now();
            // One at a time, so that none is refused; once the store is past
            // the count trigger the archive starts, and the calls below are
            // made while it runs.
            const SubmitCounts jobs = submitEvents(kManager, EventKind::Job, kMixEvents, 1, Until::Accepted);
            // Only noted, not thrown: the run still gives valid read times, but the reader should
            // know that the mix was smaller.
            if (jobs.accepted != kMixEvents)
                report.notes.push_back(format("6 run %u: %" PRIu64 " of %" PRIu64 " job events accepted (%" PRIu64
                                              " refused, %" PRIu64 " failed)",
                                              rep + 1, jobs.accepted, kMixEvents, jobs.refused, jobs.failed));
            // Makes sure the trigger count has been reached, so the job query below falls into the
            // time when the archive is due.
            signals.waitForEvents(kMixTrigger, kAnnounceIdle);
            jobMs.push_back(timedManagerCall(bus, "GetHelvoraKQLFromJobId", "s", kJobID));
            marks[2] = Clock::now();
            clearMs.push_back(timedManagerCall(bus, "ClearKQLog", ""));
            marks[3] = Clock::now();
            jobMs.push_back(timedManagerCall(bus, "GetHelvoraKQLFromJobId", "s", kJobID));
            exportMs.push_back(timedManagerCall(bus, "ExportKQLog", "qb", 0, 0));
            // Keeps the prober going a little longer, to catch stalls from work that outlasts the
            // last call.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            busy = prober.stop();
            // Set after the prober has stopped, so that its last read begins before this mark and
            // falls into the final part.
            marks[4] = Clock::now();
            archives = signals.archives();
            for (size_t part = 0; part < 4; part++)
                partWorst[part].push_back(busy.worstBetween(marks[part], marks[part + 1]));
        }
        idleWorst.push_back(idle.worstMs);
        // The worst over the whole probe; it can exceed all four parts if a read began before
        // marks[0].
        busyWorst.push_back(busy.worstMs);
        progress("service, run %u: worst Get %.2f ms busy (%" PRIu64 " reads, %" PRIu64
                 " archives), %.2f ms idle (%" PRIu64 " reads)",
                 rep + 1, busy.worstMs, busy.reads, archives, idle.worstMs, idle.reads);
        if (busy.failures + idle.failures != 0)
            report.notes.push_back(format("6 run %u: %" PRIu64 " property reads failed", rep + 1,
                                          busy.failures + idle.failures));
    }
    // Median of the worst value of each run, so that a single disturbed run does not decide the
    // figure.
    const double service = median(busyWorst);
    const double reference = median(idleWorst);
    report.rows.push_back({"6  worst Get EndSeqNum ms, mix vs idle", number(service, 2), number(reference, 2),
                           ratio(service, reference, 1), "<= 5 ms"});
    // Each run adds two export times and two job query times but one clear, so the first two
    // medians mix calls made before and after the clear.
    report.notes.push_back(format("6 mix on a store of %u events: export, %" PRIu64
                                  " SRV001 job events (archive), job query, clear, job query, export; "
                                  "median call ms: export %.1f, job query %.1f, clear %.1f",
                                  kMixStore, kMixEvents, median(exportMs), median(jobMs), median(clearMs)));
    std::string parts = "6 median of the worst Get ms in each part of the mix:";
    for (size_t part = 0; part < 4; part++)
        parts += format(" %s %.2f%s", kParts[part], median(partWorst[part]), part < 3 ? "," : "");
    report.notes.push_back(parts);
}

// Starts a daemon on a full and on an empty store in turn. Each has its own block, so the first
// daemon and its data are gone before the second starts.
void figureStartUp(const Settings &s, Report &report)
{
    std::vector<double> full, empty, peakMb;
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
                // A start above 1 shows that the oldest events have left the live log. The loop
                // polls for at least 10 s (500 times 20 ms), then goes on and takes the peak as it
                // is.
                const auto start = readSeqProperty(daemon.bus(), "StartSeqNum");
                if (start && *start > 1)
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            // VmHWM is a high-water mark, so memory released since then still counts. It comes in
            // kB; 18432 kB are 18.0 MB.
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
        progress("run %u: start-up %.1f ms full, %.1f ms empty; peak RSS %.1f MB", rep + 1, full.back(),
                 empty.back(), peakMb.back());
    }
    report.rows.push_back({"7  start-up ms to EndSeqNum, full vs empty", number(median(full), 1),
                           number(median(empty), 1), ratio(median(full), median(empty), 1), "<= 60 ms"});
    // Compared with a fixed bound of 20 MB: a median peak of 15 MB gives the ratio 0.75.
    report.rows.push_back({"8  peak RSS MB (VmHWM), full cache vs bound", number(median(peakMb), 1), "20",
                           ratio(median(peakMb), 20, 2), "<= 20 MB"});
    report.notes.push_back(format("7/8: store of %u events, each with a comment; the peak is read after "
                                  "the archive that follows the load",
                                  kFullStore));
}

}  // namespace kqlbench
