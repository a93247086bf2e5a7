// A flood of events on a bus connection of its own: each call submits one
// event whose raw data starts with "TAG N;" (N counted from a shared
// counter), with up to inFlight calls awaiting their answer, until stopped
// or the service goes away. It keeps what each accepted call was told.
#ifndef KQL_TESTS_SUPPORT_FLOOD_HPP
#define KQL_TESTS_SUPPORT_FLOOD_HPP

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <systemd/sd-bus.h>

namespace kqltest {

class Flood {
public:
    // SubmitKQLog (the answer means queued) or SubmitKQLogDurable (stored on
    // storage, with the event's EventSeqNumber).
    enum class Method { Queued, Durable };
    struct Accepted {
        uint64_t n = 0;
        uint32_t eventSeqNumber = 0;  // the durable answer's number
        std::chrono::steady_clock::time_point at;    // answered
        std::chrono::steady_clock::time_point sent;  // called
    };

    Flood(const std::string &address, std::atomic<uint64_t> &next, std::string tag, size_t padding,
          Method method = Method::Queued, int inFlight = 1);
    ~Flood();
    Flood(const Flood &) = delete;
    Flood &operator=(const Flood &) = delete;

    void stop();
    uint64_t acceptedCount() const { return count_; }
    // The calls answered 0, in the order of their answers.
    std::vector<Accepted> accepted() const;

private:
    struct Call {
        Flood *self;
        uint64_t n;
        bool answered = false;
        std::chrono::steady_clock::time_point sent {};
    };
    void run(const std::string &address);
    bool send(sd_bus *bus, Call &call, const std::string &padding);
    static int onReply(sd_bus_message *reply, void *userdata, sd_bus_error *);

    std::atomic<uint64_t> &next_;
    const std::string tag_;
    const size_t padding_;
    const Method method_;
    const int inFlight_;
    int outstanding_ = 0;
    int failures_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> count_{0};
    mutable std::mutex mutex_;
    std::vector<Accepted> accepted_;
    std::thread thread_;
};

}  // namespace kqltest

#endif
