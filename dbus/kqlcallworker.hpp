// The manager's long calls (export, clear, the job query, the export size)
// run on workers of their own, one call at a time per worker, so that the
// service loop keeps serving meanwhile. When one is done, the worker tells
// the loop through the one-way channel, and the loop sends its reply.
//
// A worker takes its calls in two lanes: the calls of privileged callers
// first, then the others, each lane in the order the calls came. It holds a
// bounded number of calls (waiting or running) per caller's connection and
// in each lane; a call beyond a bound is refused at once with
// org.freedesktop.DBus.Error.LimitsExceeded. When a caller's connection
// closes, its waiting calls are dropped unless they must run anyway.
#ifndef KQL_DBUS_KQLCALLWORKER_HPP
#define KQL_DBUS_KQLCALLWORKER_HPP

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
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

    // Calls held at most, waiting or running: per caller's connection, and
    // in each lane.
    static constexpr size_t kPerConnection = 8;
    static constexpr size_t kPerLane = 32;

    // Who made a call: the unique name of its connection, whether the
    // caller is privileged, and whether the call runs even after its caller
    // has gone (work with an effect, such as a clear).
    struct Caller {
        std::string connection;
        bool privileged = false;
        bool runsWhenGone = false;
    };

    // name names the worker's calls in the log. notify runs on the worker
    // after each call's work, to have the loop run finishDone; it must only
    // post.
    KQLCallWorker(const char *name, std::function<void()> notify);
    // Runs the work still queued, then answers every call (stop).
    ~KQLCallWorker();
    KQLCallWorker(const KQLCallWorker &) = delete;
    KQLCallWorker &operator=(const KQLCallWorker &) = delete;

    // Loop thread: takes the call over and queues its work (true), or
    // refuses it at once with LimitsExceeded when a bound is reached, or
    // leaves it unanswered while the worker stops (false).
    bool start(DeferredReply &reply, const Caller &caller, Work work);
    // Loop thread: answers the calls whose work is done, in order.
    void finishDone();
    // Loop thread: the caller's connection has closed; its waiting calls
    // that need not run are dropped without an answer.
    void connectionClosed(const std::string &connection);
    // Loop thread: waits for the work still queued, then answers all calls.
    void stop();

private:
    struct Job {
        uint64_t id = 0;
        Work work;
        std::string connection;
        bool runsWhenGone = false;
    };
    struct Done {
        uint64_t id = 0;
        Finish finish;
    };
    struct Call {
        DeferredReply reply;
        std::string connection;
        bool privileged = false;
    };

    bool admit(DeferredReply &reply, const Caller &caller);
    void forget(std::map<uint64_t, Call>::iterator it);
    bool takeJob(Job &job);
    void run();

    const char *name_;
    std::function<void()> notify_;
    // Loop thread only.
    std::map<uint64_t, Call> calls_;
    std::map<std::string, size_t> perConnection_;
    size_t privilegedCalls_ = 0;
    size_t otherCalls_ = 0;
    uint64_t nextId_ = 1;
    // Shared with the worker.
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> privilegedJobs_;
    std::deque<Job> otherJobs_;
    std::deque<Done> done_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace kqldbusmodel

#endif
