// Safe creation of the service's files (see kqlsafefile.h).
#include "platform/kqlsafefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/kqlhold.hpp"
#include "platform/kqlpaths.h"

namespace {

// open(2) flags for an fopen-style mode; -1 for a mode this does not take.
int flagsOf(const char *mode)
{
    if (mode == nullptr)
        return -1;
    bool plus = std::strchr(mode, '+') != nullptr;
    switch (mode[0]) {
    case 'w':
        // O_TRUNC is left out here because it would empty the file during the open, before
        // ownRegularFile has judged it; openForWriteAt truncates afterwards.
        return (plus ? O_RDWR : O_WRONLY) | O_CREAT;
    case 'a':
        return (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
    case 'r':
        // Without O_CREAT, "r+" fails on a missing file. Plain "r" is refused, as these opens are
        // for writing.
        return plus ? O_RDWR : -1;
    default:
        return -1;
    }
}

// The file behind fd is a regular file of this process's user.
bool ownRegularFile(int fd)
{
    // Asking the descriptor rather than the path ties the answer to the very file that will be
    // written, even if the name is replaced meanwhile.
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
        // A name that was cut short is wiped, so the caller cannot mistake it for a created file.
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
        // reset and unlink may both change errno, so the reason fdopen failed is kept across the
        // cleanup.
        int saved = errno;
        fd.reset();
        ::unlink(workPath);
        errno = saved;
        return nullptr;
    }
    // The stream owns the descriptor from here on; without the release, fd's destructor would
    // close it under the stream.
    fd.release();
    return file;
}

namespace {

// KQLOpenFdForWrite relative to dirFd (AT_FDCWD for a plain path).
int openForWriteAt(int dirFd, const char *path, const char *mode)
{
    int flags = flagsOf(mode);
    if (path == nullptr || flags < 0) {
        errno = EINVAL;
        return -1;
    }
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no reader, before the type check
    // can reject it. O_NOFOLLOW covers the last component only; links among the parent directories
    // are still followed.
    kql::Fd fd(::openat(dirFd, path, flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644));
    if (!fd || !ownRegularFile(fd.get()))
        return -1;
    // Blocking again now that the file is known to be regular.
    ::fcntl(fd.get(), F_SETFL, flags & O_APPEND);
    // Reading mode[0] needs no null check, since flagsOf has already turned a null mode into an
    // error.
    if (mode[0] == 'w' && ::ftruncate(fd.get(), 0) != 0)
        return -1;
    return fd.release();
}

// Takes over fd and wraps it in a stream; if fdopen fails, the holder closes the descriptor on
// return. A null mode never gets as far as mode[0], because the open has then failed and fd is
// empty. The stream mode is rebuilt from the first letter and the plus sign, so "wb+" becomes
// "w+".
FILE *streamOf(kql::Fd fd, const char *mode)
{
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

} // namespace

extern "C" int KQLOpenFdForWrite(const char *path, const char *mode)
{
    return openForWriteAt(AT_FDCWD, path, mode);
}

extern "C" FILE *KQLOpenForWrite(const char *path, const char *mode)
{
    return streamOf(kql::Fd(KQLOpenFdForWrite(path, mode)), mode);
}

extern "C" FILE *KQLOpenForWriteAt(int dirFd, const char *name, const char *mode)
{
    // A slash in the name could lead out of the directory that dirFd stands for. Refusing negative
    // descriptors also keeps out AT_FDCWD, which would mean the current directory.
    if (dirFd < 0 || name == nullptr || std::strchr(name, '/') != nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    return streamOf(kql::Fd(openForWriteAt(dirFd, name, mode)), mode);
}

extern "C" int KQLOpenOwnDir(const char *path, unsigned int mode)
{
    if (path == nullptr || *path == '\0') {
        errno = EINVAL;
        return -1;
    }
    // A trailing slash would make the open follow a link.
    std::string dir(path);
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    // Only the parents are made by KQLMakeDirs; the last component gets its own mkdir so that the
    // caller's mode applies to it. For "/a/b/c" the parent part is "/a/b".
    const size_t slash = dir.rfind('/');
    if (slash != std::string::npos && slash > 0 && KQLMakeDirs(dir.substr(0, slash).c_str()) != 0)
        return -1;
    // EEXIST proves only that something has this name; the open and the fstat below decide whether
    // it is acceptable.
    if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST)
        return -1;
    kql::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        // Linux reports ENOTDIR for a link opened with O_DIRECTORY and O_NOFOLLOW together, so a
        // link and a plain file both come back as ELOOP.
        if (errno == ENOTDIR)
            errno = ELOOP;
        return -1;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return -1;
    if (st.st_uid != ::geteuid()) {
        errno = EPERM;
        return -1;
    }
    return fd.release();
}
