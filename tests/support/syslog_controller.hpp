// One controller of a fleet, for the forwarding tests: the service on a data
// root and a private bus of its own, with the filter cache and event filters
// that give TST001, RAC0312 and PSU0001 the syslog action, and a relay
// rsyslogd that takes the service's lines on its own socket and forwards them
// with the shipped snippet (data/rsyslog-kqlmanager-forward.conf, only the
// collector's address put in). Events are submitted with kqllog, as an
// operator submits them.
#ifndef KQL_TESTS_SUPPORT_SYSLOG_CONTROLLER_HPP
#define KQL_TESTS_SUPPORT_SYSLOG_CONTROLLER_HPP

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "tests/support/private_bus.hpp"
#include "tests/support/rsyslogd.hpp"

namespace kqltest {

class SyslogController {
public:
    struct Options {
        std::string dataRoot;       // an existing folder
        std::string relayDir;       // a folder an unprivileged rsyslogd may enter
        int collectorPort = 0;      // the collector's TCP port on 127.0.0.1
        bool rfc5424 = false;       // KQL_SYSLOG_FORMAT=rfc5424, and a relay input that parses it
        std::string relayHostName;  // the relay's localHostname ("" its own)
    };
    explicit SyslogController(const Options &options);
    ~SyslogController();
    SyslogController(const SyslogController &) = delete;
    SyslogController &operator=(const SyslogController &) = delete;

    // The relay, then the daemon; a failure shows what they printed.
    ::testing::AssertionResult start();
    ::testing::AssertionResult startRelay();
    int stopRelay() { return relay_->stop(); }
    int stopDaemon();
    Rsyslogd &relay() { return *relay_; }

    // kqllog submit MSGID --category C --severity S --arg MARKER [--fqdd F].
    ::testing::AssertionResult submit(const std::string &messageID, uint16_t category, uint16_t severity,
                                      const std::string &marker, const std::string &fqdd = "");
    // The daemon's EndSeqNum, 0 when it cannot be read.
    size_t endSeqNum();
    // Waits until `count` events are stored (written to the relay's socket),
    // and a moment more for the relay to read them into its queue.
    bool stored(size_t count);
    // The relay's output and the daemon's debug log.
    std::string report() const;
    std::string daemonLog() const;

private:
    Options options_;
    std::string socket_;
    std::unique_ptr<Rsyslogd> relay_;
    std::unique_ptr<PrivateBus> bus_;
    std::unique_ptr<ChildProcess> daemon_;
};

}  // namespace kqltest

#endif
