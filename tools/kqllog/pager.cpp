#include "tools/kqllog/pager.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace kqllog {
namespace {

// The pager's command: $KQL_PAGER, $PAGER or less; empty for none.
std::string pagerCommand()
{
    for (const char *name : {"KQL_PAGER", "PAGER"})
        if (const char *value = std::getenv(name))
            return value == std::string("cat") ? "" : value;
    return "less";
}

}  // namespace

Pager gPager;

void Pager::open(const Settings &settings)
{
    if (settings.noPager || settings.follow || isatty(STDOUT_FILENO) != 1)
        return;
    const std::string command = pagerCommand();
    if (command.empty())
        return;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return;
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return;
    }
    if (pid == 0) {
        dup2(fds[0], STDIN_FILENO);
        // Quit at once when everything fits, pass colour, keep the screen.
        setenv("LESS", "FRSXMK", 0);
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    ::close(fds[0]);
    savedStdout_ = dup(STDOUT_FILENO);
    dup2(fds[1], STDOUT_FILENO);
    ::close(fds[1]);
    pid_ = pid;
    // The pager may quit before all is written.
    signal(SIGPIPE, SIG_IGN);
}

void Pager::close()
{
    if (pid_ < 0)
        return;
    // An operator who leaves the pager early is no failure.
    if (std::fflush(stdout) != 0 && errno == EPIPE)
        std::clearerr(stdout);
    dup2(savedStdout_, STDOUT_FILENO);
    ::close(savedStdout_);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

}  // namespace kqllog
