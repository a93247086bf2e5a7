// Test helpers for the D-Bus service: the service loop run in a thread of the
// test, and a client connection of the test's own on the private bus.
#ifndef KQL_TESTS_SUPPORT_SERVICE_LOOP_HPP
#define KQL_TESTS_SUPPORT_SERVICE_LOOP_HPP

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "dbus/kqlserviceloop.h"
#include "dbus/kqlserviceloop.hpp"
#include "dbus/sdbus/bus.hpp"
#include "tests/support/private_bus.hpp"
#include "tests/support/test_root.hpp"

namespace kqltest {

using namespace std::chrono_literals;

// Polls cond every 10 ms until it holds or timeout passes. A timeout is
// reported with the end of the debug log, which shows what happened instead.
inline bool eventually(const std::function<bool()> &cond, std::chrono::milliseconds timeout = 20s)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            reportWait("condition not met within " + std::to_string(timeout.count()) + " ms");
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// KQL_dbus_main_loop on a thread of its own, on the private bus.
class ServiceLoop {
public:
    ServiceLoop() : thread_([this] { KQL_dbus_main_loop(); done_ = true; }) {}
    ~ServiceLoop() { stop(); }
    ServiceLoop(const ServiceLoop &) = delete;
    ServiceLoop &operator=(const ServiceLoop &) = delete;

    // True once the loop owns the name and has its manager object.
    bool waitServing(const PrivateBus &bus)
    {
        return bus.waitForName(KQL_SERVICE_NAME, 20s) &&
               eventually([] { return KQLServiceManager() != nullptr; });
    }
    // True once KQL_dbus_main_loop has returned.
    bool waitDone(std::chrono::milliseconds timeout = 20s)
    {
        return eventually([this] { return done_.load(); }, timeout);
    }
    bool done() const { return done_; }
    void stop()
    {
        if (!thread_.joinable())
            return;
        if (!done_)
            KQL_stop_dbus_loop();
        thread_.join();
    }
    void join()
    {
        if (thread_.joinable())
            thread_.join();
    }

private:
    std::atomic<bool> done_{false};
    std::thread thread_;
};

using ItemValue = std::variant<std::string, std::vector<std::string>>;
using ItemMap = std::map<std::string, ItemValue>;

// One received signal, kept as a message reference.
struct Received {
    std::string path;
    std::string interface;
    std::string member;
    kqlbus::Message message;
};

// A client connection of the test (not the thread's default bus).
class BusClient {
public:
    BusClient()
    {
        sd_bus *bus = nullptr;
        kqlbus::check(sd_bus_open_system(&bus), "sd_bus_open_system");
        bus_ = kqlbus::Bus(bus);
    }
    sd_bus *get() const { return bus_.get(); }

    // Keeps every signal that matches the rule, in arrival order.
    void subscribe(const std::string &rule)
    {
        kqlbus::Slot slot;
        kqlbus::check(sd_bus_add_match(bus_.get(), slot.out(), rule.c_str(), onSignal, this),
                      "sd_bus_add_match");
        slots_.push_back(std::move(slot));
    }

    // Processes what has arrived.
    void drain()
    {
        while (sd_bus_process(bus_.get(), nullptr) > 0) {
        }
    }
    // Processes incoming messages until cond holds or timeout passes.
    bool waitFor(const std::function<bool()> &cond, std::chrono::milliseconds timeout = 20s)
    {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            drain();
            if (cond())
                return true;
            auto now = std::chrono::steady_clock::now();
            if (now >= deadline) {
                reportWait("condition not met within " + std::to_string(timeout.count()) +
                           " ms; signals received: " + describeReceived());
                return false;
            }
            auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now);
            sd_bus_wait(bus_.get(), static_cast<uint64_t>(std::min<int64_t>(left.count(), 100000)));
        }
    }
    std::vector<Received> named(const std::string &member) const
    {
        std::vector<Received> out;
        for (const auto &r : received)
            if (r.member == member)
                out.push_back(Received{r.path, r.interface, r.member,
                                       kqlbus::Message(sd_bus_message_ref(r.message.get()))});
        return out;
    }

    struct Reply {
        int result = 0;
        std::string errorName;
        kqlbus::Message message;
    };
    // A method call to the service; types and args as for sd_bus_call_method.
    template <typename... Args>
    Reply call(const char *path, const char *interface, const char *member, const char *types,
               Args... args)
    {
        Reply reply;
        kqlbus::ErrorHolder error;
        reply.result = sd_bus_call_method(bus_.get(), KQL_SERVICE_NAME, path, interface, member,
                                          error.get(), reply.message.out(), types, args...);
        if (sd_bus_error_is_set(error.get()))
            reply.errorName = error.get()->name;
        return reply;
    }
    Reply callManager(const char *member, const char *types = nullptr)
    {
        return call(KQL_MANAGER_PATH, KQL_MANAGER_INTERFACE, member, types);
    }
    template <typename... Args>
    Reply callManager(const char *member, const char *types, Args... args)
    {
        return call(KQL_MANAGER_PATH, KQL_MANAGER_INTERFACE, member, types, args...);
    }

    bool nameHasOwner(const char *name)
    {
        kqlbus::ErrorHolder error;
        kqlbus::Message reply;
        if (sd_bus_call_method(bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "NameHasOwner", error.get(), reply.out(),
                               "s", name) < 0)
            return false;
        int has = 0;
        sd_bus_message_read(reply.get(), "b", &has);
        return has != 0;
    }

    std::vector<Received> received;

    // The signals received so far, as "member path" lines.
    std::string describeReceived() const
    {
        std::string text = std::to_string(received.size());
        for (const auto &r : received)
            text += "\n  " + r.interface + "." + r.member + " " + r.path;
        return text;
    }

private:
    static int onSignal(sd_bus_message *m, void *userdata, sd_bus_error *)
    {
        auto *self = static_cast<BusClient *>(userdata);
        auto text = [](const char *s) { return std::string(s != nullptr ? s : ""); };
        self->received.push_back(Received{text(sd_bus_message_get_path(m)),
                                          text(sd_bus_message_get_interface(m)),
                                          text(sd_bus_message_get_member(m)),
                                          kqlbus::Message(sd_bus_message_ref(m))});
        return 0;
    }

    kqlbus::Bus bus_;
    std::vector<kqlbus::Slot> slots_;
};

// Reads an item map (a{sv} of "s" or "as") at the message's read position.
inline ItemMap readItemMap(sd_bus_message *m)
{
    ItemMap items;
    kqlbus::check(sd_bus_message_enter_container(m, 'a', "{sv}"), "enter a{sv}");
    while (kqlbus::check(sd_bus_message_enter_container(m, 'e', "sv"), "enter {sv}") > 0) {
        const char *key = nullptr;
        kqlbus::check(sd_bus_message_read(m, "s", &key), "read key");
        const char *contents = nullptr;
        kqlbus::check(sd_bus_message_peek_type(m, nullptr, &contents), "peek variant");
        if (std::string(contents) == "s") {
            const char *value = nullptr;
            kqlbus::check(sd_bus_message_read(m, "v", "s", &value), "read s");
            items[key] = std::string(value);
        } else {
            std::vector<std::string> list;
            kqlbus::check(sd_bus_message_enter_container(m, 'v', "as"), "enter v");
            kqlbus::check(sd_bus_message_enter_container(m, 'a', "s"), "enter as");
            const char *value = nullptr;
            while (kqlbus::check(sd_bus_message_read(m, "s", &value), "read as") > 0)
                list.emplace_back(value);
            kqlbus::check(sd_bus_message_exit_container(m), "exit as");
            kqlbus::check(sd_bus_message_exit_container(m), "exit v");
            items[key] = list;
        }
        kqlbus::check(sd_bus_message_exit_container(m), "exit {sv}");
    }
    kqlbus::check(sd_bus_message_exit_container(m), "exit a{sv}");
    return items;
}

// The arguments of an event signal (signature qqtqquqqtsa{sv}, or without
// the first three for the comment-shaped signals).
struct EventSignal {
    uint16_t filterActions = 0;
    uint16_t eventID = 0;
    uint64_t timezone = 0;
    uint16_t size = 0;
    uint16_t category = 0;
    uint32_t seqNumber = 0;
    uint16_t agentID = 0;
    uint16_t severity = 0;
    uint64_t timestamp = 0;
    std::string messageID;
    ItemMap items;
};

inline EventSignal readEventSignal(sd_bus_message *m, bool withFilter)
{
    EventSignal s;
    kqlbus::check(sd_bus_message_rewind(m, 1), "rewind");
    if (withFilter)
        kqlbus::check(sd_bus_message_read(m, "qqt", &s.filterActions, &s.eventID, &s.timezone),
                      "read qqt");
    const char *id = nullptr;
    kqlbus::check(sd_bus_message_read(m, "qquqqts", &s.size, &s.category, &s.seqNumber,
                                      &s.agentID, &s.severity, &s.timestamp, &id),
                  "read qquqqts");
    s.messageID = id;
    s.items = readItemMap(m);
    return s;
}

}  // namespace kqltest

#endif
