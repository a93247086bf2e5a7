// The events the service announces: every KQLEntryEventAdded, watched on a
// bus connection and a thread of its own, with the event's EventSeqNumber,
// its identity as tests/support/store_scan.hpp names it, and when it came.
#ifndef KQL_TESTS_SUPPORT_ANNOUNCEMENTS_HPP
#define KQL_TESTS_SUPPORT_ANNOUNCEMENTS_HPP

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <systemd/sd-bus.h>

namespace kqltest {

class Announcements {
public:
    struct Announced {
        uint32_t eventSeqNumber = 0;  // 0: the signal carried none
        uint32_t seq = 0;             // the log sequence number
        std::string id;
        std::chrono::steady_clock::time_point at;
    };

    // Watching has begun when the constructor returns.
    Announcements(const std::string &address, std::string tag);
    ~Announcements();
    Announcements(const Announcements &) = delete;
    Announcements &operator=(const Announcements &) = delete;

    void stop();
    std::vector<Announced> seen() const;
    // The highest EventSeqNumber announced so far (0 for none).
    uint32_t highest() const;

private:
    void run(const std::string &address);
    void take(sd_bus_message *m);
    static int onSignal(sd_bus_message *m, void *userdata, sd_bus_error *);

    const std::string tag_;
    std::atomic<bool> stop_{false};
    std::atomic<int> ready_{0};  // 1 watching, -1 failed
    mutable std::mutex mutex_;
    std::vector<Announced> seen_;
    std::thread thread_;
};

}  // namespace kqltest

#endif
