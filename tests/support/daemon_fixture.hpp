// A test that runs the built kqlmanager on a private system-type bus and a
// data root of its own, with a client watching its KQLEntryEventAdded
// signals. Each case starts (and may stop and start again) the daemon.
#ifndef KQL_TESTS_SUPPORT_DAEMON_FIXTURE_HPP
#define KQL_TESTS_SUPPORT_DAEMON_FIXTURE_HPP

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/private_bus.hpp"
#include "tests/support/service_loop.hpp"
#include "tests/support/test_root.hpp"

namespace kqltest {

class DaemonTest : public KqlTest {
protected:
    void SetUp() override
    {
        KqlTest::SetUp();
        bus_ = std::make_unique<PrivateBus>();
        client_ = std::make_unique<BusClient>();
        client_->subscribe(std::string("type='signal',member='KQLEntryEventAdded',path='") + KQL_MANAGER_PATH +
                           "'");
    }
    void TearDown() override
    {
        daemon_.reset();
        client_.reset();
        bus_.reset();
        KqlTest::TearDown();
    }

    // Starts the daemon on the test's data root, its debug log in the root,
    // with `env` besides; returns once it owns its name.
    void startDaemon(const std::vector<std::string> &env = {})
    {
        std::vector<std::string> all = {"KQL_ROOT=" + root().path(),
                                        "KQL_DEBUG_LOG=" + root().path() + "/kqlmanager.log",
                                        "DBUS_SYSTEM_BUS_ADDRESS=" + bus_->address()};
        all.insert(all.end(), env.begin(), env.end());
        daemon_ = std::make_unique<ChildProcess>(std::vector<std::string>{kqlmanagerPath()}, all);
        ASSERT_TRUE(bus_->waitForName(KQL_SERVICE_NAME));
    }
    // Stops it with SIGTERM; it must exit with 0.
    void stopDaemon()
    {
        daemon_->signal(SIGTERM);
        EXPECT_EQ(daemon_->wait(std::chrono::seconds(30)), 0);
        daemon_.reset();
    }

    std::unique_ptr<PrivateBus> bus_;
    std::unique_ptr<BusClient> client_;
    std::unique_ptr<ChildProcess> daemon_;
};

}  // namespace kqltest

#endif
