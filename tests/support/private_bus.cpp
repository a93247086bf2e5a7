/*
 * Starts programs for tests as child processes and gives a test its own D-Bus system bus.
 * Processes begin in spawn, which runs argv through targetCommand to put the emulator in front of
 * the build's programs, merges the environment and forks. PrivateBus keeps the daemon's pid
 * itself, while ChildProcess adds output capture, reaping and an exit status, and runCommand wraps
 * one ChildProcess. The parent's environment is shared state: PrivateBus exports its address
 * there, so the bus must exist before the children that are to inherit it.
 */
#include "tests/support/private_bus.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <systemd/sd-bus.h>

#include "tests/support/test_root.hpp"

extern char **environ;

namespace kqltest {

namespace {

// PrivateBus replaces @SOCKET@ with a path in its own directory. The policy opens names, calls and
// signals to every user, so a service under test needs no policy file.
const char *kConfig = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=@SOCKET@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow send_type="signal"/>
    <allow receive_sender="*"/>
    <allow receive_type="signal"/>
    <allow eavesdrop="true"/>
  </policy>
</busconfig>
)";

// The result points into the given strings, so these must outlive it and stay unmodified. The
// closing nullptr is the end mark that execve requires.
std::vector<char *> pointers(std::vector<std::string> &strings)
{
    std::vector<char *> out;
    for (auto &s : strings)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// An entry in extra displaces the inherited one of the same name: with A=0 and B=2 inherited and
// A=1 in extra, the result is B=2, A=1.
std::vector<std::string> environmentWith(const std::vector<std::string> &extra)
{
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; e++) {
        std::string entry(*e);
        std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto &x : extra)
            replaced = replaced || x.substr(0, x.find('=')) == name;
        if (!replaced)
            env.push_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

pid_t spawn(const std::vector<std::string> &argv, const std::vector<std::string> &extraEnv,
            int stdoutFd, int stderrFd)
{
    // Everything that allocates is done before the fork. In a child of a threaded process another
    // thread may have held the heap lock, and an allocation there could hang.
    std::vector<std::string> args = targetCommand(argv);
    std::vector<std::string> env = environmentWith(extraEnv);
    auto argp = pointers(args);
    auto envp = pointers(env);
    pid_t pid = ::fork();
    if (pid == 0) {
        // A negative descriptor leaves the parent's stream in place. dup2 clears close-on-exec on
        // the copy, so a file opened with O_CLOEXEC still survives as 1 or 2.
        if (stdoutFd >= 0)
            ::dup2(stdoutFd, 1);
        if (stderrFd >= 0)
            ::dup2(stderrFd, 2);
        // The signal mask is kept across execve, so a signal blocked in the calling thread would
        // stay blocked in the program.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(argp[0], argp.data(), envp.data());
        ::_exit(127);
    }
    // A failed fork returns -1, which the callers treat as having no child. A failed execve shows
    // up later as exit status 127.
    return pid;
}

}  // namespace

std::vector<std::string> emulatorCommand()
{
    const std::string emulator = KQL_TEST_EMULATOR;
    std::vector<std::string> out;
    size_t start = 0;
    // Splits at '|' and drops empty words: "a||b" gives "a" at 0, skips the empty piece at 2 and
    // takes "b" at 3.
    while (start < emulator.size()) {
        size_t end = emulator.find('|', start);
        if (end == std::string::npos)
            end = emulator.size();
        if (end > start)
            out.push_back(emulator.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::vector<std::string> targetCommand(const std::vector<std::string> &argv)
{
    const std::string buildDir = std::string(KQL_TEST_BINARY_DIR) + "/";
    std::vector<std::string> out = emulatorCommand();
    // The slash at the end of buildDir keeps siblings out: with /b as the build directory, /b/x
    // matches but /b2/x does not.
    if (out.empty() || argv.empty() || argv[0].compare(0, buildDir.size(), buildDir) != 0)
        return argv;
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

namespace {

// A shell script at `path` that runs `command` with the script's arguments.
void writeWrapper(const std::string &path, const std::vector<std::string> &command)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    {
        std::ofstream out(path);
        // exec replaces the shell, so signals and the exit status are the program's own. Words a
        // and b give: exec 'a' 'b' "$@".
        out << "#!/bin/sh\nexec";
        for (const auto &word : command)
            out << " '" << word << "'";
        out << " \"$@\"\n";
    }
    ::chmod(path.c_str(), 0755);
}

}  // namespace

std::string shellRunnable(const std::string &path, const std::string &dir)
{
    const auto command = targetCommand({path});
    // A single word means that targetCommand added no emulator.
    if (command.size() == 1)
        return path;
    const std::string wrapper = dir + "/" + std::filesystem::path(path).filename().string();
    writeWrapper(wrapper, command);
    return wrapper;
}

std::string emulatorRunnable(const std::string &dir)
{
    const auto command = emulatorCommand();
    if (command.empty())
        return "";
    const std::string wrapper = dir + "/emulator";
    writeWrapper(wrapper, command);
    return wrapper;
}

PrivateBus::PrivateBus()
{
    // A directory every user can enter, so clients under other uids connect.
    std::string pattern = (std::filesystem::temp_directory_path() / "kqlbus.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    ::chmod(dir_.c_str(), 0755);
    const std::string socket = dir_ + "/system_bus_socket";
    std::string config = kConfig;
    // 8 is the length of "@SOCKET@".
    config.replace(config.find("@SOCKET@"), 8, socket);
    {
        std::ofstream out(dir_ + "/system.conf");
        out << config;
    }
    // The daemon writes its address to this pipe. The write end has no close-on-exec flag, so it
    // keeps the number passed in --print-address.
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        throw std::runtime_error("pipe failed");
    pid_ = spawn({"/usr/bin/dbus-daemon", "--config-file=" + dir_ + "/system.conf", "--nofork",
                  "--nopidfile", "--print-address=" + std::to_string(pipeFds[1])},
                 {}, -1, -1);
    ::close(pipeFds[1]);
    // With the parent's write end closed, a daemon that dies early ends the read with end of file
    // instead of blocking it forever.
    std::string line;
    char c;
    while (::read(pipeFds[0], &c, 1) == 1 && c != '\n')
        line.push_back(c);
    ::close(pipeFds[0]);
    if (line.empty())
        throw std::runtime_error("dbus-daemon did not start");
    address_ = line;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
}

PrivateBus::~PrivateBus()
{
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    // After kill() pid_ is -1 and there is nothing left to stop. The wait keeps a zombie from
    // staying behind.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

void PrivateBus::kill()
{
    // The pid is reaped and forgotten here, so that neither a second call nor the destructor
    // signals a number the system may have reused.
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

bool PrivateBus::waitForName(const std::string &name, std::chrono::milliseconds timeout,
                             ChildProcess *owner) const
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    sd_bus *bus = nullptr;
    if (sd_bus_new(&bus) < 0)
        return false;
    sd_bus_set_address(bus, address_.c_str());
    // Makes the start send the Hello call, which a message bus demands before any other call.
    sd_bus_set_bus_client(bus, 1);
    if (sd_bus_start(bus) < 0) {
        sd_bus_unref(bus);
        return false;
    }
    bool found = false;
    bool exited = false;
    while (!found && !exited && std::chrono::steady_clock::now() < deadline) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message *reply = nullptr;
        if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "NameHasOwner", &error, &reply, "s",
                               name.c_str()) >= 0) {
            // sd-bus stores a "b" as an int, so a bool here would be overrun.
            int has = 0;
            sd_bus_message_read(reply, "b", &has);
            found = has != 0;
        }
        sd_bus_error_free(&error);
        sd_bus_message_unref(reply);
        // The owner is checked only while the name is missing. running() also reaps it, and its
        // status stays available from wait().
        exited = !found && owner != nullptr && !owner->running();
        if (!found && !exited)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    sd_bus_flush_close_unref(bus);
    if (!found && !exited)
        reportWait("the bus name " + name + " has no owner after " + std::to_string(timeout.count()) +
                   " ms");
    return found;
}

ChildProcess::ChildProcess(const std::vector<std::string> &argv,
                           const std::vector<std::string> &env, const std::string &outputPath)
{
    int fd = -1;
    if (!outputPath.empty())
        fd = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // Both streams share one descriptor and so one file offset, which keeps their output in the
    // order written.
    pid_ = spawn(argv, env, fd, fd);
    if (fd >= 0)
        ::close(fd);
}

ChildProcess::~ChildProcess()
{
    if (running()) {
        ::kill(pid_, SIGKILL);
        wait();
    }
}

// Not a plain query: the call that notices the exit also reaps the child and stores its status.
// reaped_ then prevents a second waitpid on a pid that may be in use again.
bool ChildProcess::running()
{
    if (pid_ <= 0 || reaped_)
        return false;
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        reaped_ = true;
        // Exit code 3 gives 3; death by SIGKILL (9) gives 137.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
    }
    return true;
}

void ChildProcess::signal(int sig)
{
    if (running())
        ::kill(pid_, sig);
}

// A timeout leaves the child running, so the caller may wait again or signal it. A child that
// never started gives the initial -1 at once.
int ChildProcess::wait(std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (running()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
}

int runCommand(const std::vector<std::string> &argv, std::string &output,
               const std::vector<std::string> &env)
{
    // The pid and the address of output keep the files of concurrent calls apart, as long as each
    // has its own output string.
    std::string path = (std::filesystem::temp_directory_path() /
                        ("kqlcmd." + std::to_string(::getpid()) + "." +
                         std::to_string(reinterpret_cast<uintptr_t>(&output)) + ".out"))
                           .string();
    int status;
    {
        // The inner scope matters: its end kills a child that outlasted the 60 seconds, before the
        // file is read and removed.
        ChildProcess child(argv, env, path);
        status = child.wait(std::chrono::seconds(60));
    }
    std::ifstream in(path);
    output.assign(std::istreambuf_iterator<char>(in), {});
    ::unlink(path.c_str());
    return status;
}

std::string kqlmanagerPath()
{
    return std::string(KQL_TEST_BINARY_DIR) + "/daemon/kqlmanager";
}

}  // namespace kqltest
