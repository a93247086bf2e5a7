// Debian's rsyslogd for the forwarding tests.
#include "tests/support/rsyslogd.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

#include "tests/support/test_root.hpp"

namespace kqltest {

// The condition is tested before the clock, so it runs at least once even with a zero timeout, and
// once more after the last sleep.
bool waitUntil(const std::function<bool()> &cond, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

std::string readText(const std::string &path)
{
    if (!fileExists(path))
        return "";
    auto bytes = readFile(path);
    return std::string(bytes.begin(), bytes.end());
}

// A newline at the end adds no empty line: "a\nb\n" gives two lines. A last line still without its
// newline counts too.
std::vector<std::string> linesOf(const std::string &path)
{
    std::vector<std::string> lines;
    std::istringstream in(readText(path));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Port 0 in the zeroed address lets the kernel choose, and getsockname reads the choice back. The
// port is not reserved once the socket is closed.
int freeLoopbackPort()
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    socklen_t length = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &length);
    ::close(fd);
    return ntohs(addr.sin_port);
}

OpenTempDir::OpenTempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "kqlrsyslog.XXXXXX").string();
    // A failure is recorded for the test but does not throw; path_ stays empty, and the destructor
    // then removes nothing.
    if (::mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp " << pattern;
        return;
    }
    path_ = pattern;
    ::chmod(path_.c_str(), 0755);
}

OpenTempDir::~OpenTempDir()
{
    if (!path_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
}

// The replacement follows regex_replace's format, so $1 inserts a group and a literal dollar is
// written $$. Without a match the test is marked failed but continues with the unchanged text.
std::string shippedWith(const std::string &name, const std::string &pattern, const std::string &replacement)
{
    const std::string text = readText(std::string(KQL_SOURCE_DIR) + "/data/" + name);
    const std::regex re(pattern);
    EXPECT_TRUE(std::regex_search(text, re)) << name << " has no " << pattern;
    return std::regex_replace(text, re, replacement);
}

std::string relayInput(const std::string &socket, bool rfc5424)
{
    // An interval of 0 turns rate limiting off, so that a burst of test messages is not cut short.
    return "input(type=\"imuxsock\" Socket=\"" + socket + "\" RateLimit.Interval=\"0\"" +
           (rfc5424 ? " useSpecialParser=\"off\" parseHostname=\"on\" ignoreTimestamp=\"off\"" : "") + ")\n";
}

std::string collectorInput(const std::string &dir, int port)
{
    return "global(workDirectory=\"" + dir + "/work\")\n"
           "module(load=\"imtcp\")\n"
           "input(type=\"imtcp\" address=\"127.0.0.1\" port=\"" + std::to_string(port) + "\")\n";
}

Rsyslogd::Rsyslogd(const std::string &dir, const std::string &config) : dir_(dir)
{
    std::filesystem::create_directories(dir_ + "/work");
    writeText(dir_ + "/rsyslog.conf", config);
    // Both early returns leave uid_ at 0, which start() takes as the sign to launch rsyslogd
    // without setpriv.
    if (::geteuid() != 0)
        return;
    const passwd *nobody = ::getpwnam("nobody");
    if (nobody == nullptr)
        return;
    uid_ = nobody->pw_uid;
    gid_ = nobody->pw_gid;
    // Ownership is handed over after the folder is filled, so the configuration and work folder
    // are included. The iterator does not yield dir_ itself, hence the separate chown.
    for (const auto &entry : std::filesystem::recursive_directory_iterator(dir_))
        ::chown(entry.path().c_str(), uid_, gid_);
    ::chown(dir_.c_str(), uid_, gid_);
}

Rsyslogd::~Rsyslogd()
{
    stop();
}

void Rsyslogd::start()
{
    std::vector<std::string> argv;
    // setpriv executes rsyslogd in its own place, so the child's pid is rsyslogd's and stop()
    // signals the right process.
    if (uid_ != 0)
        argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(gid_),
                "--clear-groups", "--"};
    // -n keeps rsyslogd in the foreground; in the background it would leave the process that
    // ChildProcess watches.
    for (const std::string &a : {std::string(kRsyslogd), std::string("-n"), "-f" + dir_ + "/rsyslog.conf",
                                 "-i" + dir_ + "/rsyslogd.pid"})
        argv.push_back(a);
    // Each start gets its own file, from rsyslogd.out.0 on, because ChildProcess truncates its
    // output file. Call stop() before a restart: the new process starts before the assignment
    // kills an old one.
    process_ = std::make_unique<ChildProcess>(argv, std::vector<std::string>{},
                                              dir_ + "/rsyslogd.out." + std::to_string(starts_++));
}

int Rsyslogd::stop()
{
    if (!process_)
        return -1;
    // The reset below kills an instance that is still running after 60 seconds; the result is then
    // -1, as it is when nothing was started.
    process_->signal(SIGTERM);
    int status = process_->wait(std::chrono::seconds(60));
    process_.reset();
    return status;
}

bool Rsyslogd::running()
{
    return process_ && process_->running();
}

std::string Rsyslogd::output() const
{
    std::string all;
    for (int i = 0; i < starts_; i++)
        all += readText(dir_ + "/rsyslogd.out." + std::to_string(i));
    return all;
}

}  // namespace kqltest
