// The worker of the manager's long calls.
#include "dbus/kqlcallworker.hpp"

#include <systemd/sd-bus.h>

#include <exception>
#include <vector>
#include <utility>

#include "platform/dlog.h"

namespace kqldbusmodel {

KQLCallWorker::KQLCallWorker(const char *name, std::function<void()> notify)
    : name_(name), notify_(std::move(notify))
{
    // The thread starts in the body, once every member is built, because run() uses the mutex, the
    // queues and notify_ at once.
    thread_ = std::thread([this] { run(); });
}

KQLCallWorker::~KQLCallWorker()
{
    stop();
}

// Held calls include finished ones still awaiting their reply, since forget() lowers the counts
// only then. A connection holding 7 calls may add an eighth; with 8 held, the next is refused.
bool KQLCallWorker::admit(DeferredReply &reply, const Caller &caller)
{
    const size_t &lane = caller.privileged ? privilegedCalls_ : otherCalls_;
    const auto held = perConnection_.find(caller.connection);
    // A lookup with find() keeps a refused call from leaving an empty entry in perConnection_.
    const size_t mine = held != perConnection_.end() ? held->second : 0;
    if (mine < kPerConnection && lane < kPerLane)
        return true;
    const char *member = sd_bus_message_get_member(reply.call());
    KQLLOG(DLOG_PROGRESS, "%s: %s of %s refused: %zu calls of the connection and %zu of its lane held",
           name_, member != nullptr ? member : "?", caller.connection.c_str(), mine, lane);
    reply.error(SD_BUS_ERROR_LIMITS_EXCEEDED,
                mine >= kPerConnection
                    ? "too many calls of this connection are waiting; try again when one is answered"
                    : "too many calls are waiting; try again later");
    return false;
}

bool KQLCallWorker::start(DeferredReply &reply, const Caller &caller, Work work)
{
    if (!admit(reply, caller))
        return false;
    const uint64_t id = nextId_++;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // stop() sets stopping_ under the same mutex, so no job can enter a lane after the worker
        // has seen it empty and ended. The reply has not been moved yet and still belongs to the
        // caller.
        if (stopping_)
            return false;  // the reply stays unanswered here: the caller's error reply
        Job job{id, std::move(work), caller.connection, caller.runsWhenGone};
        (caller.privileged ? privilegedJobs_ : otherJobs_).push_back(std::move(job));
    }
    // The worker may already have finished the job by now. That is harmless, because finishDone()
    // runs on this same loop thread and so cannot look for the call before it is entered here.
    calls_.emplace(id, Call{std::move(reply), caller.connection, caller.privileged});
    perConnection_[caller.connection]++;
    (caller.privileged ? privilegedCalls_ : otherCalls_)++;
    wake_.notify_one();
    return true;
}

void KQLCallWorker::forget(std::map<uint64_t, Call>::iterator it)
{
    auto held = perConnection_.find(it->second.connection);
    // Entries at zero are removed, so a connection is in the map exactly while it holds calls;
    // connectionClosed() relies on this to return early.
    if (held != perConnection_.end() && --held->second == 0)
        perConnection_.erase(held);
    (it->second.privileged ? privilegedCalls_ : otherCalls_)--;
    calls_.erase(it);
}

void KQLCallWorker::finishDone()
{
    std::deque<Done> done;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Taking the whole queue at once lets the answers run without the mutex, so the worker can
        // go on posting results.
        done.swap(done_);
    }
    for (Done &d : done) {
        auto it = calls_.find(d.id);
        if (it == calls_.end())
            continue;
        try {
            d.finish(it->second.reply);
        } catch (...) {
            it->second.reply.failure(std::current_exception());
        }
        forget(it);
    }
}

void KQLCallWorker::connectionClosed(const std::string &connection)
{
    if (perConnection_.find(connection) == perConnection_.end())
        return;
    std::vector<uint64_t> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Only waiting jobs are in the lanes. A job that is already running keeps its call and is
        // answered through finishDone().
        for (std::deque<Job> *lane : {&privilegedJobs_, &otherJobs_}) {
            std::erase_if(*lane, [&](const Job &job) {
                if (job.connection != connection || job.runsWhenGone)
                    return false;
                dropped.push_back(job.id);
                return true;
            });
        }
    }
    for (uint64_t id : dropped) {
        auto it = calls_.find(id);
        if (it == calls_.end())
            continue;
        // Must come before forget(): a reply that is merely destroyed reports that its work never
        // ran, as stop() makes use of.
        it->second.reply.abandon();
        forget(it);
    }
    if (!dropped.empty())
        KQLLOG(DLOG_RESULT, "%s: %s has gone; %zu of its waiting calls dropped", name_,
               connection.c_str(), dropped.size());
}

void KQLCallWorker::stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    // The join lasts until both lanes are drained. A second stop(), such as the destructor's after
    // an explicit one, finds nothing to join.
    if (thread_.joinable())
        thread_.join();
    finishDone();
    // Calls whose work never ran: their replies say so when dropped.
    calls_.clear();
    perConnection_.clear();
    privilegedCalls_ = 0;
    otherCalls_ = 0;
}

// Worker thread: the next job, privileged callers' first; false when the
// worker is to end.
bool KQLCallWorker::takeJob(Job &job)
{
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait(lock, [this] { return stopping_ || !privilegedJobs_.empty() || !otherJobs_.empty(); });
    std::deque<Job> &lane = !privilegedJobs_.empty() ? privilegedJobs_ : otherJobs_;
    // Reached with an empty lane only when stopping, so queued work is still handed out after
    // stopping_ is set.
    if (lane.empty())
        return false;
    job = std::move(lane.front());
    lane.pop_front();
    return true;
}

void KQLCallWorker::run()
{
    Job job;
    while (takeJob(job)) {
        Finish finish;
        try {
            finish = job.work();
        } catch (...) {
            std::exception_ptr error = std::current_exception();
            // The error travels as a Finish, because replies may be touched only on the loop
            // thread.
            finish = [error](DeferredReply &reply) { reply.failure(error); };
        }
        // Frees what the work captured now, rather than when the next job overwrites it.
        job.work = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Queued before notify_(), so that the finishDone() it triggers finds the result. If
            // notify_() throws, the result waits here for the next finishDone() or stop().
            done_.push_back(Done{job.id, std::move(finish)});
        }
        try {
            notify_();
        } catch (const std::exception &e) {
            KQLLOG(DLOG_ERROR, "KQLCallWorker: %s", e.what());
        }
    }
}

}  // namespace kqldbusmodel
