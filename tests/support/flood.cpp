// The flood's calls.
#include "tests/support/flood.hpp"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <ctime>
#include <list>

namespace kqltest {

using namespace std::chrono_literals;

// Submits numbered events from a background thread, keeping up to inFlight_ calls open at once.
// run() fills the free places through send(), then processes the bus, which calls onReply() on the
// same thread; so outstanding_ and failures_ need no lock, while accepted_ is shared with callers
// under the mutex. The counter passed as next is held by reference and must outlive the object.
// The constructor does not wait for the connection.
Flood::Flood(const std::string &address, std::atomic<uint64_t> &next, std::string tag,
             size_t padding, Method method, int inFlight)
    : next_(next), tag_(std::move(tag)), padding_(padding), method_(method),
      inFlight_(inFlight < 1 ? 1 : inFlight)
{
    thread_ = std::thread([this, address] { run(address); });
}

Flood::~Flood() { stop(); }

void Flood::stop()
{
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
}

std::vector<Flood::Accepted> Flood::accepted() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return accepted_;
}

bool Flood::send(sd_bus *bus, Call &call, const std::string &padding)
{
    const std::string raw = tag_ + std::to_string(call.n) + ";" + padding;
    const std::string message = "flood event " + std::to_string(call.n);
    sd_bus_message *m = nullptr;
    int r = sd_bus_message_new_method_call(
        bus, &m, "com.zarvane.tamrel.kqlmanager", "/com/zarvane/tamrel/kqlmanager/KQL",
        "com.zarvane.tamrel.kqlmanager.KQL",
        method_ == Method::Durable ? "SubmitKQLogDurable" : "SubmitKQLog");
    // The arguments are variadic, so the 64-bit time needs its cast to match "t". The bare 2
    // before "Message" is the entry count of a{ss}.
    if (r >= 0)
        r = sd_bus_message_append(m, "qqquqqtsqa{ss}", uint16_t{0}, uint16_t{0}, uint16_t{5},
                                  uint32_t{0}, uint16_t{4}, uint16_t{3},
                                  static_cast<uint64_t>(std::time(nullptr)), "TST001", uint16_t{2},
                                  2, "Message", message.c_str(), "RawEventData", raw.c_str());
    // The timeout is in microseconds: after 30 s sd-bus calls onReply with an error reply, which
    // frees the place of a call never answered.
    if (r >= 0)
        r = sd_bus_call_async(bus, nullptr, m, onReply, &call, 30 * 1000 * 1000);
    sd_bus_message_unref(m);
    return r >= 0;
}

int Flood::onReply(sd_bus_message *reply, void *userdata, sd_bus_error *)
{
    auto &call = *static_cast<Call *>(userdata);
    Flood &self = *call.self;
    call.answered = true;
    self.outstanding_--;
    int32_t status = -1;
    uint32_t number = 0;
    const bool read = sd_bus_message_get_error(reply) == nullptr &&
                      (self.method_ == Method::Durable ? sd_bus_message_read(reply, "iu", &status, &number) >= 0
                                                       : sd_bus_message_read(reply, "i", &status) >= 0);
    // A nonzero status is neither kept nor counted as a failure. For Method::Queued, number stays
    // 0.
    if (read && status == 0) {
        std::lock_guard<std::mutex> lock(self.mutex_);
        self.accepted_.push_back(Accepted{call.n, number, std::chrono::steady_clock::now(), call.sent});
        self.count_++;
        self.failures_ = 0;
    } else if (!read) {
        self.failures_++;
    }
    return 0;
}

void Flood::run(const std::string &address)
{
    sd_bus *bus = nullptr;
    if (sd_bus_new(&bus) < 0)
        return;
    if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
        sd_bus_start(bus) < 0) {
        sd_bus_unref(bus);
        return;
    }
    const std::string padding(padding_, 'x');
    // The calls' records outlive their answers; the answers done are reused.
    std::list<Call> calls;
    // Fifty failures with no accepted call between them end the flood without stop().
    while (!stop_ && failures_ < 50) {
        while (outstanding_ < inFlight_ && !stop_) {
            // Growing a std::list leaves its elements in place, so the pointers that calls in
            // flight carry as userdata stay valid.
            auto free = std::find_if(calls.begin(), calls.end(), [](const Call &c) { return c.answered; });
            if (free == calls.end())
                free = calls.insert(calls.end(), Call{this, 0});
            *free = Call{this, next_.fetch_add(1), false, std::chrono::steady_clock::now()};
            // The number taken from next_ is not given back, so a failed send leaves a gap.
            // outstanding_ has not been raised yet and needs no undoing.
            if (!send(bus, *free, padding)) {
                free->answered = true;
                failures_++;
                std::this_thread::sleep_for(20ms);
                break;
            }
            outstanding_++;
        }
        int r = sd_bus_process(bus, nullptr);
        if (r < 0) {
            failures_++;
            std::this_thread::sleep_for(20ms);
        } else if (r == 0) {
            sd_bus_wait(bus, 50000);
        }
    }
    // The answers still on their way, for a while.
    const auto until = std::chrono::steady_clock::now() + 5s;
    // Answers arriving after stop() still enter accepted_; calls unanswered after about 5 s are
    // given up.
    while (outstanding_ > 0 && std::chrono::steady_clock::now() < until) {
        int r = sd_bus_process(bus, nullptr);
        if (r < 0)
            break;
        if (r == 0)
            sd_bus_wait(bus, 50000);
    }
    sd_bus_flush_close_unref(bus);
}

}  // namespace kqltest
