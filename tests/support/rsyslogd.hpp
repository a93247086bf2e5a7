// Debian's rsyslogd for the forwarding tests: unprivileged instances on
// loopback, each with its own folder (configuration, work folder, pid file,
// output), and the helpers their tests share.
#ifndef KQL_TESTS_SUPPORT_RSYSLOGD_HPP
#define KQL_TESTS_SUPPORT_RSYSLOGD_HPP

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/private_bus.hpp"

namespace kqltest {

constexpr const char *kRsyslogd = "/usr/sbin/rsyslogd";

// Polls cond every 50 ms until it holds (true) or the time is up (false).
bool waitUntil(const std::function<bool()> &cond, std::chrono::milliseconds timeout);

// A file's text ("" when it cannot be read), and its lines.
std::string readText(const std::string &path);
std::vector<std::string> linesOf(const std::string &path);

// A loopback TCP port that nothing listens on now; a collector binds it again
// after a restart, so it is chosen here rather than by the collector.
int freeLoopbackPort();

// A folder under the temporary directory that an unprivileged rsyslogd may
// enter (a test's data root is private to root); removed with the object.
class OpenTempDir {
public:
    OpenTempDir();
    ~OpenTempDir();
    OpenTempDir(const OpenTempDir &) = delete;
    OpenTempDir &operator=(const OpenTempDir &) = delete;
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// The shipped file data/NAME with every match of `pattern` replaced; a
// pattern that matches nothing fails the test, so that a changed snippet is
// noticed rather than tested unchanged.
std::string shippedWith(const std::string &name, const std::string &pattern, const std::string &replacement);

// The input of a relay that takes a service's lines on `socket`: the special
// parser of the local log socket for the C library's form, or for RFC 5424
// messages the regular parsers, host names included, as the forwarding
// snippet advises.
std::string relayInput(const std::string &socket, bool rfc5424);

// The start of a collector's configuration: its work folder under `dir` and
// imtcp on 127.0.0.1:port, where the relays forward to.
std::string collectorInput(const std::string &dir, int port);

// One rsyslogd with its folder. Run by root, it runs as nobody: nothing of it
// needs privileges.
class Rsyslogd {
public:
    Rsyslogd(const std::string &dir, const std::string &config);
    ~Rsyslogd();
    Rsyslogd(const Rsyslogd &) = delete;
    Rsyslogd &operator=(const Rsyslogd &) = delete;

    void start();
    // SIGTERM and the wait: rsyslogd saves its queues on the way out.
    int stop();
    bool running();
    const std::string &dir() const { return dir_; }
    // What every start of it printed.
    std::string output() const;

private:
    std::string dir_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    int starts_ = 0;
    std::unique_ptr<ChildProcess> process_;
};

}  // namespace kqltest

#endif
