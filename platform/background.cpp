// Background program start: the program runs in a grandchild process, so it
// is never waited for and leaves no zombie behind.
#include "platform/background.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <string>
#include <vector>

#include "platform/kqlpaths.h"

extern "C" int32_t utl_va_run_background(const char *program, ...)
{
    if (program == nullptr)
        return -1;
    char path[KQL_PATH_MAX];
    if (KQLResolvePath(program, path, sizeof path) != 0)
        return -1;
    std::vector<std::string> args = {path};
    va_list ap;
    va_start(ap, program);
    while (const char *arg = va_arg(ap, const char *))
        args.emplace_back(arg);
    va_end(ap);
    if (::access(path, X_OK) != 0)
        return -1;
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t child = ::fork();
    if (child < 0)
        return -1;
    if (child == 0) {
        if (::fork() == 0) {
            ::setsid();
            ::execv(argv[0], argv.data());
        }
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return 0;
}
