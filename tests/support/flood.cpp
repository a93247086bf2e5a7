// The flood's calls.
#include "tests/support/flood.hpp"

#include <systemd/sd-bus.h>

#include <ctime>

namespace kqltest {

using namespace std::chrono_literals;

Flood::Flood(const std::string &address, std::atomic<uint64_t> &next, std::string tag,
             size_t padding, Method method)
    : next_(next), tag_(std::move(tag)), padding_(padding), method_(method)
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
    const char *member = method_ == Method::Durable ? "SubmitKQLogDurable" : "SubmitKQLog";
    int failures = 0;
    while (!stop_ && failures < 50) {
        const uint64_t n = next_.fetch_add(1);
        const std::string raw = tag_ + std::to_string(n) + ";" + padding;
        const std::string message = "flood event " + std::to_string(n);
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message *reply = nullptr;
        int rc = sd_bus_call_method(
            bus, "com.zarvane.tamrel.kqlmanager", "/com/zarvane/tamrel/kqlmanager/KQL",
            "com.zarvane.tamrel.kqlmanager.KQL", member, &error, &reply, "qqquqqtsqa{ss}",
            uint16_t{0}, uint16_t{0}, uint16_t{5}, uint32_t{0}, uint16_t{4}, uint16_t{3},
            static_cast<uint64_t>(std::time(nullptr)), "TST001", uint16_t{2}, 2, "Message",
            message.c_str(), "RawEventData", raw.c_str());
        int32_t status = -1;
        uint32_t number = 0;
        bool read = rc >= 0 && (method_ == Method::Durable
                                    ? sd_bus_message_read(reply, "iu", &status, &number) >= 0
                                    : sd_bus_message_read(reply, "i", &status) >= 0);
        if (read && status == 0) {
            std::lock_guard<std::mutex> lock(mutex_);
            accepted_.push_back(Accepted{n, number, std::chrono::steady_clock::now()});
            count_++;
            failures = 0;
        } else if (rc < 0) {
            failures++;
            std::this_thread::sleep_for(20ms);
        }
        sd_bus_message_unref(reply);
        sd_bus_error_free(&error);
    }
    sd_bus_flush_close_unref(bus);
}

}  // namespace kqltest
