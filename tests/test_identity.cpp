// The system's identity: the service tag from its provider on the bus, the
// host name, and the system-information object.
#include <gtest/gtest.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "platform/cfgstore.h"
#include "platform/hostinfo.h"
#include "platform/sm.h"
#include "side/kqlidentity.h"
#include "tests/support/private_bus.hpp"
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

}  // namespace

using Identity = kqltest::KqlTest;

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
