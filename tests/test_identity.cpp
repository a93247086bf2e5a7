// The system's identity: the service tag from its provider on the bus, the
// host name, and the system-information object.
#include <gtest/gtest.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "platform/cfgstore.h"
#include "platform/hostinfo.h"
#include "platform/sm.h"
#include "side/kqlidentity.h"
#include "tests/support/private_bus.hpp"
#include "tests/support/service_loop.hpp"
#include "tests/support/test_root.hpp"

namespace {

// A provider of the service tag on the private bus, served on its own thread.
class ServiceTagProvider {
public:
    explicit ServiceTagProvider(const char *tag) : tag_(tag)
    {
        sd_bus_open_system(&bus_);
        static const sd_bus_vtable vtable[] = {
            SD_BUS_VTABLE_START(0),
            SD_BUS_PROPERTY("ServiceTag", "s", getTag, 0, SD_BUS_VTABLE_PROPERTY_CONST),
            SD_BUS_VTABLE_END,
        };
        sd_bus_add_object_vtable(bus_, nullptr, "/xyz/openbmc_project/smad/oem",
                                 "xyz.openbmc_project.Inventory.Item.Oem", vtable, this);
        sd_bus_request_name(bus_, "com.zarvane.bmc.smad", 0);
        thread_ = std::thread([this] {
            while (!stop_) {
                if (sd_bus_process(bus_, nullptr) == 0)
                    sd_bus_wait(bus_, 20000);
            }
        });
    }
    ~ServiceTagProvider()
    {
        stop_ = true;
        thread_.join();
        sd_bus_flush_close_unref(bus_);
    }

private:
    static int getTag(sd_bus *, const char *, const char *, const char *, sd_bus_message *reply,
                      void *userdata, sd_bus_error *)
    {
        return sd_bus_message_append(reply, "s", static_cast<ServiceTagProvider *>(userdata)->tag_);
    }

    const char *tag_;
    sd_bus *bus_ = nullptr;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A provider that owns the service-tag name and never answers.
class HungProvider {
public:
    HungProvider()
    {
        sd_bus_open_system(&bus_);
        sd_bus_request_name(bus_, "com.zarvane.bmc.smad", 0);
    }
    ~HungProvider() { sd_bus_flush_close_unref(bus_); }

private:
    sd_bus *bus_ = nullptr;
};

// The unique names of the connections on the bus.
std::set<std::string> connections(sd_bus *bus)
{
    std::set<std::string> names;
    sd_bus_message *reply = nullptr;
    if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "ListNames", nullptr, &reply, "") < 0)
        return names;
    char **list = nullptr;
    if (sd_bus_message_read_strv(reply, &list) >= 0 && list != nullptr) {
        for (char **name = list; *name != nullptr; name++) {
            if ((*name)[0] == ':')
                names.insert(*name);
            free(*name);
        }
        free(list);
    }
    sd_bus_message_unref(reply);
    return names;
}

}  // namespace

using Identity = kqltest::KqlTest;

// Every lookup asks the provider, over one connection per thread that stays
// open: a connection per lookup would cost its authentication, Hello and two
// name-owner broadcasts on every forwarded event.
TEST_F(Identity, LookupsOfOneThreadShareOneConnectionThatStaysOpen)
{
    kqltest::PrivateBus bus;
    ServiceTagProvider provider("7XQ2K93");
    ASSERT_TRUE(bus.waitForName("com.zarvane.bmc.smad"));
    sd_bus *watcher = nullptr;
    ASSERT_GE(sd_bus_open_system(&watcher), 0);
    std::set<std::string> seen;
    std::thread forwarder([&] {
        const std::set<std::string> before = connections(watcher);
        for (int i = 0; i < 3; i++) {
            char *tag = nullptr;
            ASSERT_EQ(fetch_service_tag(&tag), 0) << "lookup " << i;
            EXPECT_STREQ(tag, "7XQ2K93");
            SMFreeGeneric(tag);
            for (const std::string &name : connections(watcher))
                if (before.count(name) == 0)
                    seen.insert(name);
            EXPECT_EQ(seen.size(), 1u) << "lookup " << i << ": one connection, kept open";
        }
    });
    forwarder.join();
    sd_bus_flush_close_unref(watcher);
}

// A provider that holds its name but never answers costs each lookup a short
// timeout (not the bus's default 25 s), and the lookup reports the failure.
TEST_F(Identity, AHungProviderFailsTheLookupWithinItsTimeout)
{
    kqltest::PrivateBus bus;
    HungProvider provider;
    ASSERT_TRUE(bus.waitForName("com.zarvane.bmc.smad"));
    auto lookup = std::async(std::launch::async, [] {
        char *tag = reinterpret_cast<char *>(0x1);
        int32_t status = fetch_service_tag(&tag);
        bool cleared = tag == nullptr;
        return std::make_pair(status, cleared);
    });
    ASSERT_EQ(lookup.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "the lookup waits on the hung provider";
    auto [status, cleared] = lookup.get();
    EXPECT_LT(status, 0);
    EXPECT_TRUE(cleared);
}

TEST_F(Identity, TheServiceTagComesFromItsProvider)
{
    kqltest::PrivateBus bus;
    char *tag = reinterpret_cast<char *>(0x1);
    EXPECT_LT(fetch_service_tag(&tag), 0) << "no provider on the bus";
    EXPECT_EQ(tag, nullptr);
    EXPECT_EQ(fetch_service_tag(nullptr), -1);

    ServiceTagProvider provider("7XQ2K93");
    ASSERT_TRUE(bus.waitForName("com.zarvane.bmc.smad"));
    ASSERT_EQ(fetch_service_tag(&tag), 0);
    EXPECT_STREQ(tag, "7XQ2K93");
    SMFreeGeneric(tag);
}

TEST_F(Identity, HostNameAndSystemInformation)
{
    char *fqdn = nullptr;
    ASSERT_EQ(fetch_fqdn(&fqdn), 0);
    char host[256] = "";
    gethostname(host, sizeof host);
    EXPECT_EQ(std::string(fqdn).rfind(host, 0), 0u) << fqdn;
    SMFreeMem(fqdn);
    EXPECT_EQ(fetch_fqdn(nullptr), -1);

    char *serviceTag = reinterpret_cast<char *>(0x1);
    char *hostName = nullptr;
    EXPECT_EQ(KQL_GetSystemInfo(&serviceTag, &hostName), 0u);
    EXPECT_EQ(serviceTag, nullptr) << "an empty service tag is no service tag";
    ASSERT_NE(hostName, nullptr);
    free(hostName);

    ASSERT_EQ(CfgSetAttribute(HWI_SERVICE_TAG_KEY, "7XQ2K93"), 0u);
    EXPECT_EQ(KQL_GetSystemInfo(&serviceTag, &hostName), 0u);
    ASSERT_NE(serviceTag, nullptr);
    EXPECT_STREQ(serviceTag, "7XQ2K93");
    free(serviceTag);
    free(hostName);
}

namespace {

// The Gets of the service-tag property that the bus routes, counted by a
// monitor connection (which never answers anything itself).
class GetCounter {
public:
    GetCounter()
    {
        const char *address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
        int r = sd_bus_new(&bus_);
        if (r >= 0)
            r = sd_bus_set_monitor(bus_, 1);
        if (r >= 0)
            r = sd_bus_set_address(bus_, address != nullptr ? address : "");
        if (r >= 0)
            r = sd_bus_set_bus_client(bus_, 1);
        if (r >= 0)
            r = sd_bus_start(bus_);
        if (r >= 0)
            r = sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                   "org.freedesktop.DBus.Monitoring", "BecomeMonitor", nullptr, nullptr,
                                   "asu", 1, "type='method_call',member='Get'", uint32_t{0});
        ok_ = r >= 0;
        thread_ = std::thread([this] {
            while (ok_ && !stop_) {
                sd_bus_message *m = nullptr;
                int got = sd_bus_process(bus_, &m);
                if (got < 0)
                    return;
                if (m != nullptr && sd_bus_message_is_method_call(m, nullptr, "Get"))
                    gets_++;
                sd_bus_message_unref(m);
                if (got == 0)
                    sd_bus_wait(bus_, 20000);
            }
        });
    }
    ~GetCounter()
    {
        stop_ = true;
        thread_.join();
        sd_bus_flush_close_unref(bus_);
    }
    bool ok() const { return ok_; }
    // Waits until the count reaches at least `expected` (or a while has
    // passed), then a little more for any that should not come.
    unsigned settled(unsigned expected)
    {
        for (int i = 0; i < 500 && gets_ < expected; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return gets_;
    }

private:
    bool ok_ = false;
    sd_bus *bus_ = nullptr;
    std::atomic<unsigned> gets_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace

// Lookups sent ahead (one per command of a drain pass): each later lookup on
// the thread takes one answer, so every forwarded event still has its own
// Get; only the missing ones are sent, and the ones not taken are dropped.
TEST_F(Identity, LookupsSentAheadAnswerTheNextLookupsOneEach)
{
    kqltest::PrivateBus bus;
    ServiceTagProvider provider("7XQ2K93");
    ASSERT_TRUE(bus.waitForName("com.zarvane.bmc.smad"));
    GetCounter counter;
    ASSERT_TRUE(counter.ok());
    std::thread forwarder([&] {
        ASSERT_EQ(KQLLookServiceTagAhead(3), 3u);
        EXPECT_EQ(KQLLookServiceTagAhead(2), 0u) << "enough are on their way";
        for (int i = 0; i < 2; i++) {
            char *tag = nullptr;
            ASSERT_EQ(fetch_service_tag(&tag), 0) << "lookup " << i;
            EXPECT_STREQ(tag, "7XQ2K93");
            SMFreeGeneric(tag);
        }
        EXPECT_EQ(KQLLookServiceTagAhead(2), 1u) << "one left, one more sent";
        KQLForgetLookupsAhead();
        // Nothing left ahead: this one asks on its own.
        char *tag = nullptr;
        ASSERT_EQ(fetch_service_tag(&tag), 0);
        EXPECT_STREQ(tag, "7XQ2K93");
        SMFreeGeneric(tag);
    });
    forwarder.join();
    EXPECT_EQ(counter.settled(5), 5u) << "four sent ahead, one asked alone";
    EXPECT_EQ(KQLLookServiceTagAhead(0), 0u);
}

// An answer sent ahead serves only the property it asked for, and a failure
// travels with the answer it belongs to.
TEST_F(Identity, AnAnswerSentAheadServesOnlyItsOwnProperty)
{
    kqltest::PrivateBus bus;
    std::thread forwarder([&] {
        // No provider yet: the answer ahead is the bus's error.
        ASSERT_EQ(KQLLookServiceTagAhead(1), 1u);
        char *tag = reinterpret_cast<char *>(0x1);
        EXPECT_LT(fetch_service_tag(&tag), 0);
        EXPECT_EQ(tag, nullptr);

        ServiceTagProvider provider("7XQ2K93");
        ASSERT_TRUE(bus.waitForName("com.zarvane.bmc.smad"));
        ASSERT_EQ(KQLLookServiceTagAhead(1), 1u);
        // Another property does not take the answer ahead.
        char *other = nullptr;
        EXPECT_LT(getDbusStringProperty("com.zarvane.bmc.smad", "/xyz/openbmc_project/smad/oem",
                                        "xyz.openbmc_project.Inventory.Item.Oem", "Model", &other),
                  0);
        EXPECT_EQ(other, nullptr);
        ASSERT_EQ(fetch_service_tag(&tag), 0);
        EXPECT_STREQ(tag, "7XQ2K93");
        SMFreeGeneric(tag);
        KQLForgetLookupsAhead();
    });
    forwarder.join();
}

// Lookups sent ahead to a provider that never answers are all on their way
// before the first is waited for, so they run out together: a pass of them
// costs one timeout, not one per event. Each lookup reports its failure.
TEST_F(Identity, LookupsSentAheadToAHungProviderAreAllOnTheirWayAtOnce)
{
    kqltest::PrivateBus bus;
    HungProvider provider;
    ASSERT_TRUE(bus.waitForName("com.zarvane.bmc.smad"));
    GetCounter counter;
    ASSERT_TRUE(counter.ok());
    std::promise<void> sent;
    std::promise<void> counted;
    auto lookups = std::async(std::launch::async, [&] {
        KQLLookServiceTagAhead(20);
        sent.set_value();
        counted.get_future().wait();
        int failed = 0;
        for (int i = 0; i < 20; i++) {
            char *tag = reinterpret_cast<char *>(0x1);
            if (fetch_service_tag(&tag) < 0 && tag == nullptr)
                failed++;
        }
        KQLForgetLookupsAhead();
        return failed;
    });
    sent.get_future().wait();
    EXPECT_EQ(counter.settled(20), 20u) << "every Get is out before any answer is awaited";
    counted.set_value();
    ASSERT_EQ(lookups.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "the lookups wait on the hung provider";
    EXPECT_EQ(lookups.get(), 20);
}

namespace {

// A connection of the test's that stands for the service loop: served on its
// own thread, so that the answers to what is sent on it arrive.
class LoopConnection {
public:
    LoopConnection()
    {
        sd_bus_open_system(&bus_);
        thread_ = std::thread([this] {
            while (!stop_) {
                std::lock_guard<std::mutex> lock(mutex_);
                if (sd_bus_process(bus_, nullptr) == 0)
                    sd_bus_wait(bus_, 2000);
            }
        });
    }
    ~LoopConnection()
    {
        stop_ = true;
        thread_.join();
        sd_bus_flush_close_unref(bus_);
    }
    // Runs fn with the connection, the serving thread held off meanwhile.
    template <typename Fn>
    void use(Fn fn)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        fn(bus_);
    }

private:
    sd_bus *bus_ = nullptr;
    std::mutex mutex_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace

// A lookup sent from the service loop for an event serves the next lookup
// of any thread, which counts it among those sent ahead: still one Get per
// lookup. One not taken within a second is dropped, and the lookup asks anew.
TEST_F(Identity, ALookupSentFromTheLoopServesTheNextLookupOfAnyThreadWhileFresh)
{
    kqltest::PrivateBus bus;
    ServiceTagProvider provider("7XQ2K93");
    ASSERT_TRUE(bus.waitForName("com.zarvane.bmc.smad"));
    GetCounter counter;
    ASSERT_TRUE(counter.ok());
    LoopConnection loop;
    auto lookUp = [] {
        char *tag = nullptr;
        EXPECT_EQ(fetch_service_tag(&tag), 0);
        EXPECT_STREQ(tag, "7XQ2K93");
        SMFreeGeneric(tag);
    };
    loop.use([](sd_bus *b) { KQLPrefetchServiceTag(b); });
    std::thread([&] {
        EXPECT_EQ(KQLLookServiceTagAhead(2), 1u) << "the loop's stands for one";
        lookUp();
        lookUp();
        KQLForgetLookupsAhead();
    }).join();
    EXPECT_EQ(counter.settled(2), 2u);

    loop.use([](sd_bus *b) { KQLPrefetchServiceTag(b); });
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    std::thread([&] {
        EXPECT_EQ(KQLLookServiceTagAhead(1), 1u) << "a stale answer stands for none";
        lookUp();
        KQLForgetLookupsAhead();
    }).join();
    EXPECT_EQ(counter.settled(4), 4u);
}

// Through the daemon: an event that finds the worker idle has its lookup
// sent from the loop, events that come in a burst have theirs sent ahead by
// the worker; either way one Get per stored event, and each signal carries
// the tag.
TEST_F(Identity, EveryForwardedEventHasOneLookupWhetherItFindsTheWorkerIdleOrBusy)
{
    kqltest::PrivateBus bus;
    ServiceTagProvider provider("7XQ2K93");
    ASSERT_TRUE(bus.waitForName("com.zarvane.bmc.smad"));
    kqltest::BusClient client;
    client.subscribe(std::string("type='signal',member='KQLEntryEventAdded',path='") + KQL_MANAGER_PATH + "'");
    kqltest::ChildProcess daemon({kqltest::kqlmanagerPath()},
                                 {"KQL_ROOT=" + root().path(), "KQL_DEBUG_LOG=" + root().path() + "/kqlmanager.log",
                                  "DBUS_SYSTEM_BUS_ADDRESS=" + bus.address()});
    ASSERT_TRUE(bus.waitForName(KQL_SERVICE_NAME));
    ASSERT_TRUE(client.waitFor([&] {
        auto r = client.call(KQL_MANAGER_PATH, "org.freedesktop.DBus.Properties", "Get", "ss", KQL_MANAGER_INTERFACE,
                             "EndSeqNum");
        return r.result >= 0;
    }));
    GetCounter counter;
    ASSERT_TRUE(counter.ok());
    auto submit = [&](int n) {
        const std::string args = "[\"fan " + std::to_string(n) + "\"]";
        auto r = client.callManager("SubmitKQLog", "qqquqqtsqa{ss}", uint16_t{0}, uint16_t{0}, uint16_t{4},
                                    uint32_t{0}, uint16_t{66}, uint16_t{3}, uint64_t{1700000000}, "TST001",
                                    uint16_t{1}, 1, "MessageArguments", args.c_str());
        int32_t status = -1;
        EXPECT_GE(r.result, 0) << r.errorName;
        sd_bus_message_read(r.message.get(), "i", &status);
        EXPECT_EQ(status, 0);
    };
    for (int n = 0; n < 5; n++) {
        submit(n);
        ASSERT_TRUE(client.waitFor([&] { return client.named("KQLEntryEventAdded").size() == size_t(n + 1); }));
    }
    for (int n = 5; n < 45; n++)
        submit(n);
    ASSERT_TRUE(client.waitFor([&] { return client.named("KQLEntryEventAdded").size() == 45u; }));
    EXPECT_EQ(counter.settled(45), 45u);
    for (const auto &signal : client.named("KQLEntryEventAdded")) {
        auto event = kqltest::readEventSignal(signal.message.get(), true);
        ASSERT_EQ(event.items.count("ServiceTag"), 1u);
        EXPECT_EQ(std::get<std::string>(event.items.at("ServiceTag")), "7XQ2K93");
    }
}
