// The kqlmanager daemon on a private bus: readiness to systemd, an answer on
// the bus, and an orderly stop on SIGTERM.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/private_bus.hpp"
#include "tests/support/test_root.hpp"

namespace {

using namespace std::chrono_literals;

// A datagram socket that plays systemd's notification socket.
class NotifySocket {
public:
    explicit NotifySocket(const std::string &path) : path_(path)
    {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        ::bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    }
    ~NotifySocket()
    {
        ::close(fd_);
        ::unlink(path_.c_str());
    }

    // Collects messages until one contains `text` or the time is up.
    bool waitFor(const std::string &text, std::chrono::milliseconds timeout = 20s)
    {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (received_.find(text) == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                continue;
            char buffer[4096];
            ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n > 0)
                received_.append(buffer, static_cast<size_t>(n)).append("\n");
        }
        return true;
    }
    const std::string &received() const { return received_; }

private:
    std::string path_;
    int fd_ = -1;
    std::string received_;
};

std::string readAll(const std::string &path)
{
    auto bytes = kqltest::readFile(path);
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace

using Daemon = kqltest::KqlTest;

TEST_F(Daemon, ServesUntilSigtermAndStopsInOrder)
{
    kqltest::PrivateBus bus;
    const std::string notifyPath = root().path() + "/notify";
    NotifySocket notify(notifyPath);
    const std::string log = root().path() + "/kqlmanager.log";

    kqltest::ChildProcess daemon({kqltest::kqlmanagerPath()},
                                 {"KQL_ROOT=" + root().path(), "NOTIFY_SOCKET=" + notifyPath,
                                  "KQL_DEBUG_LEVEL=9", "KQL_DEBUG_LOG=" + log,
                                  "DBUS_SYSTEM_BUS_ADDRESS=" + bus.address()},
                                 root().path() + "/kqlmanager.out");
    ASSERT_TRUE(notify.waitFor("READY=1")) << readAll(log);
    EXPECT_TRUE(notify.waitFor("STATUS=kqlmanager is processing messages."));
    ASSERT_TRUE(bus.waitForName("com.zarvane.tamrel.kqlmanager"));

    std::string output;
    ASSERT_EQ(kqltest::runCommand({"/usr/bin/busctl", "--address=" + bus.address(), "get-property",
                                   "com.zarvane.tamrel.kqlmanager",
                                   "/com/zarvane/tamrel/kqlmanager/KQL",
                                   "com.zarvane.tamrel.kqlmanager.KQL", "StartSeqNum"},
                                  output),
              0)
        << output;
    EXPECT_EQ(output, "u 0\n");

    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait(30s), 0);
    EXPECT_TRUE(notify.waitFor("STOPPING=1"));
    EXPECT_TRUE(notify.waitFor("STATUS=kqlmanager is exiting."));
    const std::string text = readAll(log);
    EXPECT_NE(text.find("Received signal 15, initiating graceful shutdown"), std::string::npos);
    EXPECT_NE(text.find("KQL_dbus_main_loop: exit"), std::string::npos);
    EXPECT_NE(text.find("kqlmanager: stopped"), std::string::npos);
}

TEST_F(Daemon, RefusesUnknownOptions)
{
    std::string output;
    EXPECT_EQ(kqltest::runCommand({kqltest::kqlmanagerPath(), "--bogus"}, output), 2);
    EXPECT_NE(output.find("usage: kqlmanager"), std::string::npos);
}
