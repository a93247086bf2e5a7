// One controller of a fleet for the forwarding tests.
#include "tests/support/syslog_controller.hpp"

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "engine/kqlalert.h"
#include "platform/kqlpaths.h"
#include "tests/support/filter_cache.hpp"
#include "tests/support/test_root.hpp"

namespace kqltest {

namespace {

using namespace std::chrono_literals;

// The tools are taken from the build tree, not from an installed copy.
std::string toolPath(const std::string &name)
{
    return std::string(KQL_TEST_BINARY_DIR) + "/tools/" + name;
}

// The event filters of the three message IDs ask for syslog (0x0100) besides
// storing, as an operator sets them; the filter cache permits it.
::testing::AssertionResult armSyslog(const std::string &root)
{
    // The numbers are the permitted actions. Each has 0x0100 and 0x0001 set, so the 0x0101 asked
    // for below passes whole: 0x3709 & 0x0101 is 0x0101.
    writeFile(root + KQL_MSGID_FILTER_FILE,
              filterCacheFile({{"TST001", 0x7FFF}, {"RAC0312", 0x3709}, {"PSU0001", 0x77FF}}));
    // A filter's key is the ID's prefix, the category and the severity. TST001 is therefore armed
    // for category 4 and severity 3 only, and PSU0001 for 1 and 1; an event submitted with other
    // values finds none of these filters.
    for (const char *tuple : {"TST_4_3", "RAC_4_3", "PSU_1_1"}) {
        std::string output;
        const int status = runCommand({toolPath("kqlcfg"), "--root", root, "set-prop",
                                       std::string(KQL_EVENT_FILTER_ROOT) + tuple, "FilterActions", "0x0101"},
                                      output);
        if (status != 0)
            return ::testing::AssertionFailure() << "kqlcfg set-prop " << tuple << ": " << output;
    }
    return ::testing::AssertionSuccess();
}

}  // namespace

// Writes the relay's configuration and prepares the relay, but starts nothing; start() or
// startRelay() does that.
SyslogController::SyslogController(const Options &options) : options_(options)
{
    // One path for both ends: the relay's input listens here and the daemon gets it as
    // --syslog-socket.
    socket_ = options_.relayDir + "/log";
    std::filesystem::create_directories(options_.relayDir);
    writeText(options_.relayDir + "/forward.conf",
              shippedWith("rsyslog-kqlmanager-forward.conf", R"(target="[^"]*" port="[0-9]*")",
                          "target=\"127.0.0.1\" port=\"" + std::to_string(options_.collectorPort) + "\""));
    // The parenthesis stays open so that the host name can be added; it is closed where the relay
    // is made.
    std::string global = "global(workDirectory=\"" + options_.relayDir + "/work\"";
    if (!options_.relayHostName.empty())
        global += " localHostname=\"" + options_.relayHostName + "\"";
    // SysSock.Use="off" keeps imuxsock away from the machine's own log socket, so the relay reads
    // only the input added here.
    relay_ = std::make_unique<Rsyslogd>(options_.relayDir,
                                        global + ")\n"
                                                 "module(load=\"imuxsock\" SysSock.Use=\"off\")\n" +
                                            relayInput(socket_, options_.rfc5424) + "include(file=\"" +
                                            options_.relayDir + "/forward.conf\")\n");
}

// The daemon is stopped while its bus and relay still exist, since the members are destroyed only
// after this body.
SyslogController::~SyslogController()
{
    stopDaemon();
}

::testing::AssertionResult SyslogController::startRelay()
{
    relay_->start();
    // The socket's appearance is the sign that the relay is ready to take lines.
    if (!waitUntil([&] { return fileExists(socket_); }, 30s))
        return ::testing::AssertionFailure() << "the relay made no socket:\n" << relay_->output();
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult SyslogController::start()
{
    ::testing::AssertionResult armed = armSyslog(options_.dataRoot);
    // The filters are set before the daemon is launched, so it finds them at its start, and the
    // relay follows so that the daemon's socket is already there.
    if (!armed)
        return armed;
    ::testing::AssertionResult relayUp = startRelay();
    if (!relayUp)
        return relayUp;
    // The bus has to exist first, because its address goes into the daemon's environment.
    bus_ = std::make_unique<PrivateBus>();
    std::vector<std::string> env = {"KQL_ROOT=" + options_.dataRoot, "KQL_DEBUG_LEVEL=4",
                                    "KQL_DEBUG_LOG=" + options_.dataRoot + "/kqlmanager.log",
                                    "DBUS_SYSTEM_BUS_ADDRESS=" + bus_->address()};
    if (options_.rfc5424)
        env.push_back("KQL_SYSLOG_FORMAT=rfc5424");
    daemon_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{kqlmanagerPath(), "--syslog-socket", socket_}, env,
        options_.dataRoot + "/kqlmanager.out");
    // Owning the bus name is taken as the sign that the daemon can answer calls.
    if (!bus_->waitForName("com.zarvane.tamrel.kqlmanager"))
        return ::testing::AssertionFailure() << "the daemon does not serve:\n" << daemonLog();
    return ::testing::AssertionSuccess();
}

// Returns what the wait for the ended process gives, or -1 when no daemon runs. The pointer is
// reset, so a second call, such as the destructor's after a test stopped the daemon itself, does
// nothing.
int SyslogController::stopDaemon()
{
    if (!daemon_)
        return -1;
    daemon_->signal(SIGTERM);
    const int status = daemon_->wait(30s);
    daemon_.reset();
    return status;
}

::testing::AssertionResult SyslogController::submit(const std::string &messageID, uint16_t category,
                                                    uint16_t severity, const std::string &marker,
                                                    const std::string &fqdd)
{
    std::vector<std::string> argv = {toolPath("kqllog"), "submit", messageID, "--category", std::to_string(category),
                                     "--severity", std::to_string(severity), "--arg", marker};
    if (!fqdd.empty()) {
        argv.push_back("--fqdd");
        argv.push_back(fqdd);
    }
    std::string output;
    // The private bus's address is what leads kqllog to this controller's daemon and not to
    // another's.
    const int status = runCommand(argv, output, {"DBUS_SYSTEM_BUS_ADDRESS=" + bus_->address(),
                                                 "KQL_ROOT=" + options_.dataRoot});
    if (status != 0)
        return ::testing::AssertionFailure() << "kqllog submit " << messageID << " " << marker << ": " << output;
    return ::testing::AssertionSuccess();
}

size_t SyslogController::endSeqNum()
{
    std::string output;
    runCommand({"/usr/bin/busctl", "--address=" + bus_->address(), "get-property", "com.zarvane.tamrel.kqlmanager",
                "/com/zarvane/tamrel/kqlmanager/KQL", "com.zarvane.tamrel.kqlmanager.KQL", "EndSeqNum"},
               output);
    // busctl prints the type and then the value, as in "u 12". rfind with position 0 tests only
    // the start of the output, so an error text gives 0 and a caller that polls simply tries
    // again.
    return output.rfind("u ", 0) == 0 ? std::stoul(output.substr(2)) : 0;
}

// count is compared with the store's last sequence number, not with the events of one batch: after
// two batches of five, the second wait needs 10. The extra second passes even when the wait timed
// out.
bool SyslogController::stored(size_t count)
{
    const bool all = waitUntil([&] { return endSeqNum() >= count; }, 30s);
    std::this_thread::sleep_for(1s);
    return all;
}

std::string SyslogController::daemonLog() const
{
    return readText(options_.dataRoot + "/kqlmanager.log");
}

std::string SyslogController::report() const
{
    return "relay:\n" + relay_->output() + "\ndaemon:\n" + daemonLog();
}

}  // namespace kqltest
