// The manager's long calls (export, clear, the job query, the export size)
// run here, on a thread of their own, one at a time and in the order they
// were made, so that the service loop keeps serving meanwhile. When one is
// done, the worker tells the loop through the one-way channel, and the loop
// sends its reply.
#ifndef KQL_DBUS_KQLCALLWORKER_HPP
#define KQL_DBUS_KQLCALLWORKER_HPP

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "dbus/com/zarvane/tamrel/kqlmanager/KQL/server.hpp"

namespace kqldbusmodel {

class KQLCallWorker {
public:
    using DeferredReply = sdbusplus::server::com::zarvane::tamrel::kqlmanager::DeferredReply;
    // Answers a call on the loop thread, with what the work produced.
    using Finish = std::function<void(DeferredReply &)>;
    // The long work, off the loop; returns how to answer.
    using Work = std::function<Finish()>;

    // notify runs on the worker after each call's work, to have the loop run
    // finishDone; it must only post.
    explicit KQLCallWorker(std::function<void()> notify);
    // Runs the work still queued, then answers every call (stop).
    ~KQLCallWorker();
    KQLCallWorker(const KQLCallWorker &) = delete;
    KQLCallWorker &operator=(const KQLCallWorker &) = delete;

    // Loop thread: takes the call over and queues its work.
    void start(DeferredReply &reply, Work work);
    // Loop thread: answers the calls whose work is done, in order.
    void finishDone();
    // Loop thread: waits for the work still queued, then answers all calls.
    void stop();

private:
    struct Job {
        uint64_t id = 0;
        Work work;
    };
    struct Done {
        uint64_t id = 0;
        Finish finish;
    };

    void run();

    std::function<void()> notify_;
    // Loop thread only.
    std::map<uint64_t, DeferredReply> calls_;
    uint64_t nextId_ = 1;
    // Shared with the worker.
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> todo_;
    std::deque<Done> done_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace kqldbusmodel

#endif
