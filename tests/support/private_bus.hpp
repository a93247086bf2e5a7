// A private dbus-daemon of the system type for one test: started in a
// temporary directory, its address exported as DBUS_SYSTEM_BUS_ADDRESS, and
// stopped when the object goes. Every user may connect and call; the
// service's own privilege checks still apply.
#ifndef KQL_TESTS_SUPPORT_PRIVATE_BUS_HPP
#define KQL_TESTS_SUPPORT_PRIVATE_BUS_HPP

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace kqltest {

class ChildProcess;

class PrivateBus {
public:
    PrivateBus();
    ~PrivateBus();
    PrivateBus(const PrivateBus &) = delete;
    PrivateBus &operator=(const PrivateBus &) = delete;

    const std::string &address() const { return address_; }

    // Ends the bus daemon now (SIGKILL), as a crash would; its clients see
    // their connections close.
    void kill();

    // True once `name` has an owner on the bus (polls up to `timeout`).
    // With an owner given, false at once, and quietly, when it has exited.
    bool waitForName(const std::string &name,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10),
                     ChildProcess *owner = nullptr) const;

private:
    std::string dir_;
    std::string address_;
    pid_t pid_ = -1;
};

// A child process with its output captured to a file.
class ChildProcess {
public:
    // Starts argv with the given extra environment entries ("NAME=value").
    ChildProcess(const std::vector<std::string> &argv, const std::vector<std::string> &env = {},
                 const std::string &outputPath = "");
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    pid_t pid() const { return pid_; }
    bool running();
    void signal(int sig);
    // Waits for the exit; returns the exit status, 128 + signal, or -1 on timeout.
    int wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));

private:
    pid_t pid_ = -1;
    int status_ = -1;
    bool reaped_ = false;
};

// The emulator's words that a cross build starts its programs behind
// (qemu-user and its options); empty in a native build.
std::vector<std::string> emulatorCommand();

// argv as it is started: a program of the build behind the emulator when the
// build is a cross build (tests run under qemu-user without binfmt), anything
// else unchanged. ChildProcess and runCommand apply it themselves.
std::vector<std::string> targetCommand(const std::vector<std::string> &argv);

// A path that a shell can run as the program at `path`: `path` itself, or
// under a cross build a script in `dir` that starts it through the emulator
// (for scripts that run the program by its name alone, such as completions).
std::string shellRunnable(const std::string &path, const std::string &dir);

// Under a cross build a script in `dir` that runs its arguments (a program of
// the target and its arguments) through the emulator, for scripts that start
// the build's programs; "" in a native build.
std::string emulatorRunnable(const std::string &dir);

// Runs a command to completion; returns its exit status and fills output with
// standard output and standard error together.
int runCommand(const std::vector<std::string> &argv, std::string &output,
               const std::vector<std::string> &env = {});

// The build's kqlmanager binary.
std::string kqlmanagerPath();

}  // namespace kqltest

#endif
