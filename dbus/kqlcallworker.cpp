// The worker of the manager's long calls.
#include "dbus/kqlcallworker.hpp"

#include <exception>
#include <utility>

#include "platform/dlog.h"

namespace kqldbusmodel {

KQLCallWorker::KQLCallWorker(std::function<void()> notify) : notify_(std::move(notify))
{
    // Started in the body, once every member is constructed, because run uses the mutex, the
    // condition variable and both queues from its first step.
    thread_ = std::thread([this] { run(); });
}

KQLCallWorker::~KQLCallWorker()
{
    stop();
}

void KQLCallWorker::start(DeferredReply &reply, Work work)
{
    const uint64_t id = nextId_++;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_)
            return;  // the reply stays unanswered here: the caller's error reply
        todo_.push_back(Job{id, std::move(work)});
    }
    // The worker may finish this job before the emplace, but its result is matched only in
    // finishDone, which runs on this same loop thread and so comes later.
    calls_.emplace(id, std::move(reply));
    wake_.notify_one();
}

void KQLCallWorker::finishDone()
{
    std::deque<Done> done;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The swap empties the shared queue under the lock, so the replies below go out without
        // holding up the worker.
        done.swap(done_);
    }
    for (Done &d : done) {
        auto it = calls_.find(d.id);
        if (it == calls_.end())
            continue;
        try {
            d.finish(it->second);
        } catch (...) {
            it->second.failure(std::current_exception());
        }
        calls_.erase(it);
    }
}

void KQLCallWorker::stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable())
        thread_.join();
    // Jobs that finished during the join may have had no loop turn to answer them, so their
    // results are delivered here, before the calls left over are dropped.
    finishDone();
    // Calls whose work never ran: their replies say so when dropped.
    calls_.clear();
}

void KQLCallWorker::run()
{
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !todo_.empty(); });
            // Tested instead of stopping_, so a stop still drains the queue before the thread
            // ends.
            if (todo_.empty())
                return;
            job = std::move(todo_.front());
            todo_.pop_front();
        }
        Finish finish;
        try {
            finish = job.work();
        } catch (...) {
            // The exception travels to the loop thread inside the finish function, since replies
            // are touched only there.
            std::exception_ptr error = std::current_exception();
            finish = [error](DeferredReply &reply) { reply.failure(error); };
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_.push_back(Done{job.id, std::move(finish)});
        }
        try {
            notify_();
        } catch (const std::exception &e) {
            // A failed notice loses no result: it stays in done_ until the next finishDone.
            KQLLOG(DLOG_ERROR, "KQLCallWorker: %s", e.what());
        }
    }
}

}  // namespace kqldbusmodel
