// Whole-file copies that replace the destination atomically: the data goes to
// a temporary file beside the destination, which is then renamed over it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/dlog.h"
#include "platform/kqlhold.hpp"
#include "platform/kqlpaths.h"
#include "platform/kqlsafefile.h"
#include "platform/sm.h"
#include "platform/smfault.h"

namespace {

// Copies a file into a temporary one beside the destination and renames it into place, so readers
// see either the old content or the complete new one. Both exported functions go through copyFile,
// which carries one status from step to step: the first failure skips the remaining steps and
// leads to the cleanup. Errors from writing are reduced to two statuses, no space or generic.
bool isNoSpace(int err) { return err == ENOSPC || err == EDQUOT; }

int32_t statusOf(int err) { return isNoSpace(err) ? SM_STATUS_NO_SPACE : SM_STATUS_GENERIC_ERROR; }

int32_t writeAll(int fd, const char *data, size_t size)
{
    while (size > 0) {
        // A write may accept fewer bytes than asked, so the loop moves past those taken and offers
        // the rest.
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return statusOf(errno);
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return SM_STATUS_SUCCESS;
}

int32_t copyContents(int in, int out)
{
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return SM_STATUS_GENERIC_ERROR;
        }
        if (n == 0)
            return SM_STATUS_SUCCESS;
        int32_t status = writeAll(out, buffer, static_cast<size_t>(n));
        if (status != SM_STATUS_SUCCESS)
            return status;
    }
}

// "/a/b" gives "/a", "/b" gives "/" and a bare "b" gives ".", so the result can always be opened
// as a directory.
std::string directoryOf(const std::string &path)
{
    auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

void syncDirectory(const std::string &dir)
{
    // A failure here is not reported, as the new file is already in place by then.
    kql::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0)
        ::fsync(fd.get());
}

int32_t copyFile(const char *source, const char *destination, int32_t overwrite, bool sync)
{
    if (source == nullptr || destination == nullptr)
        return SM_STATUS_GENERIC_ERROR;
    if (!overwrite && ::access(destination, F_OK) == 0)
        return SM_STATUS_GENERIC_ERROR;

    kql::Fd in(::open(source, O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (in.get() < 0 || ::fstat(in.get(), &st) != 0) {
        dlog_printf(DLOG_PROGRESS, DLOG_MODULE_KQL, "SMFileCopy: cannot read %s: %s", source,
                    std::strerror(errno));
        return SM_STATUS_GENERIC_ERROR;
    }

    // Exclusive, unpredictable and not inherited by programs started meanwhile.
    char temporary[KQL_PATH_MAX];
    kql::Fd out(KQLCreateWorkFile(destination, temporary, sizeof temporary));
    if (out.get() < 0)
        return statusOf(errno);
    ::fchmod(out.get(), st.st_mode & 0777);

    // An injected fault skips the copy but takes the same cleanup path as a full disk.
    int32_t status = SMFaultHit(SM_FAULT_NO_SPACE) ? SM_STATUS_NO_SPACE
                                                  : copyContents(in.get(), out.get());
    // The data must reach storage before the rename; otherwise a crash could leave the destination
    // name on incomplete content.
    if (status == SM_STATUS_SUCCESS && sync && ::fsync(out.get()) != 0)
        status = statusOf(errno);
    // Some file systems report a delayed write error only at close, so it is checked before the
    // old destination is replaced. release() gives up ownership, which prevents a second close.
    if (status == SM_STATUS_SUCCESS && ::close(out.release()) != 0)
        status = statusOf(errno);
    if (status == SM_STATUS_SUCCESS && ::rename(temporary, destination) != 0)
        status = statusOf(errno);

    if (status != SM_STATUS_SUCCESS) {
        // Closes the descriptor if an earlier step failed while it was still owned.
        out.reset();
        ::unlink(temporary);
        dlog_printf(DLOG_PROGRESS, DLOG_MODULE_KQL, "SMFileCopy: %s to %s failed, status %d",
                    source, destination, status);
        return status;
    }
    // The rename changes the directory, not the file, so the directory needs its own sync.
    if (sync)
        syncDirectory(directoryOf(destination));
    return SM_STATUS_SUCCESS;
}

}  // namespace

extern "C" int32_t SMFileCopy(const char *source, const char *destination, int32_t overwrite)
{
    return copyFile(source, destination, overwrite, false);
}

extern "C" int32_t SMFileCopyAndSync(const char *source, const char *destination,
                                     int32_t overwrite)
{
    return copyFile(source, destination, overwrite, true);
}
