// Safe creation of the service's files (see kqlsafefile.h).
#include "platform/kqlsafefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/kqlhold.hpp"

namespace {

// open(2) flags for an fopen-style mode; -1 for a mode this does not take.
int flagsOf(const char *mode)
{
    if (mode == nullptr)
        return -1;
    bool plus = std::strchr(mode, '+') != nullptr;
    switch (mode[0]) {
    case 'w':
        return (plus ? O_RDWR : O_WRONLY) | O_CREAT;
    case 'a':
        return (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
    case 'r':
        return plus ? O_RDWR : -1;
    default:
        return -1;
    }
}

// The file behind fd is a regular file of this process's user.
bool ownRegularFile(int fd)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return false;
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        errno = EPERM;
        return false;
    }
    return true;
}

} // namespace

extern "C" int KQLCreateWorkFile(const char *target, char *workPath, size_t workSize)
{
    if (target == nullptr || workPath == nullptr) {
        errno = EINVAL;
        return -1;
    }
    int n = std::snprintf(workPath, workSize, "%s.XXXXXX", target);
    if (n < 0 || static_cast<size_t>(n) >= workSize) {
        if (workSize > 0)
            workPath[0] = '\0';
        errno = ENAMETOOLONG;
        return -1;
    }
    // mkostemp creates with O_CREAT | O_EXCL and mode 0600: never an
    // existing file or link.
    return ::mkostemp(workPath, O_CLOEXEC);
}

extern "C" FILE *KQLCreateWorkStream(const char *target, char *workPath, size_t workSize)
{
    kql::Fd fd(KQLCreateWorkFile(target, workPath, workSize));
    if (!fd)
        return nullptr;
    FILE *file = ::fdopen(fd.get(), "wb");
    if (file == nullptr) {
        int saved = errno;
        fd.reset();
        ::unlink(workPath);
        errno = saved;
        return nullptr;
    }
    fd.release();
    return file;
}

extern "C" int KQLOpenFdForWrite(const char *path, const char *mode)
{
    int flags = flagsOf(mode);
    if (path == nullptr || flags < 0) {
        errno = EINVAL;
        return -1;
    }
    kql::Fd fd(::open(path, flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644));
    if (!fd || !ownRegularFile(fd.get()))
        return -1;
    // Blocking again now that the file is known to be regular.
    ::fcntl(fd.get(), F_SETFL, flags & O_APPEND);
    if (mode[0] == 'w' && ::ftruncate(fd.get(), 0) != 0)
        return -1;
    return fd.release();
}

extern "C" FILE *KQLOpenForWrite(const char *path, const char *mode)
{
    kql::Fd fd(KQLOpenFdForWrite(path, mode));
    if (!fd)
        return nullptr;
    const char *streamMode = mode[0] == 'w' ? (std::strchr(mode, '+') ? "w+" : "w")
                             : mode[0] == 'a' ? (std::strchr(mode, '+') ? "a+" : "a")
                                              : "r+";
    FILE *file = ::fdopen(fd.get(), streamMode);
    if (file != nullptr)
        fd.release();
    return file;
}
