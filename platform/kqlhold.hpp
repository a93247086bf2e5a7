// Scoped holders for the runtime's resources: memory blocks, item lists,
// FILE handles, descriptors and runtime mutexes. Every file uses these
// instead of keeping its own deleters, so each resource has one owner and
// every exit path releases it.
#ifndef KQL_PLATFORM_KQLHOLD_HPP
#define KQL_PLATFORM_KQLHOLD_HPP

#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

#include "platform/sm.h"

extern "C" {
struct _TLVList;
void KQLOGSUPTFreeTLVList(struct _TLVList *list);
void KQLOGSUPTFreeValue(void *value);
}

namespace kql {

// A block from SMAllocMem, freed with SMFreeMem.
struct SMMemFree {
    void operator()(void *block) const { SMFreeMem(block); }
};
template <typename T = uint8_t> using Mem = std::unique_ptr<T, SMMemFree>;
using Block = Mem<uint8_t>;

// Allocates a runtime block of `size` bytes as a T; empty when out of memory.
template <typename T = uint8_t> Mem<T> allocMem(uint32_t size)
{
    return Mem<T>(static_cast<T *>(SMAllocMem(size)));
}

// A text returned by the runtime (SMUTF8Strdup and the like).
struct SMGenericFree {
    void operator()(void *block) const { SMFreeGeneric(block); }
};
using RuntimeText = std::unique_ptr<char, SMGenericFree>;

// A C library allocation, freed with free().
struct CFree {
    void operator()(void *block) const { std::free(block); }
};
template <typename T = char> using CMem = std::unique_ptr<T, CFree>;

// An item list of the record builder.
struct ItemListFree {
    void operator()(struct _TLVList *list) const { KQLOGSUPTFreeTLVList(list); }
};
using ItemList = std::unique_ptr<struct _TLVList, ItemListFree>;

// An item value copied out of a record (KQLOGSUPTGetValueFromTag).
struct ItemValueFree {
    void operator()(void *value) const { KQLOGSUPTFreeValue(value); }
};
using ItemValue = std::unique_ptr<void, ItemValueFree>;

// A runtime list with the entries it still holds.
struct SMListFree {
    void operator()(SMSLList *list) const { SMSLListFree(list); }
};
using List = std::unique_ptr<SMSLList, SMListFree>;

// A stdio stream, closed without looking at the result. Code that must know
// whether buffered data reached the file calls close() and checks it.
struct FileClose {
    void operator()(std::FILE *file) const { std::fclose(file); }
};
class File : public std::unique_ptr<std::FILE, FileClose> {
public:
    using std::unique_ptr<std::FILE, FileClose>::unique_ptr;
    // Opens `path` with fopen's `mode`; empty when the open failed.
    File(const char *path, const char *mode) : File(std::fopen(path, mode)) {}
    // Writes all `size` bytes; false on a short write.
    bool write(const void *data, size_t size)
    {
        return size == 0 || std::fwrite(data, 1, size, get()) == size;
    }
    // Closes the stream; false when a write-back failed.
    bool close()
    {
        std::FILE *file = release();
        return file == nullptr || std::fclose(file) == 0;
    }
};

// A directory stream, closed when the holder goes.
struct DirClose {
    void operator()(DIR *dir) const { ::closedir(dir); }
};
using Dir = std::unique_ptr<DIR, DirClose>;

// A file descriptor, closed when the holder goes.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd &operator=(Fd &&other) noexcept
    {
        if (this != &other)
            reset(std::exchange(other.fd_, -1));
        return *this;
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }
    // Closes the descriptor; false when close reported an error.
    bool close() { return fd_ < 0 || ::close(std::exchange(fd_, -1)) == 0; }

private:
    int fd_ = -1;
};

// Holds a runtime mutex (SMMutexLock) for the scope; locked() says whether
// the lock was taken within the timeout.
class MutexGuard {
public:
    explicit MutexGuard(void *mutex, uint32_t timeoutMs = SM_INFINITE_TIMEOUT)
        : mutex_(mutex), held_(mutex != nullptr && SMMutexLock(mutex, timeoutMs) == 0)
    {
    }
    MutexGuard(const MutexGuard &) = delete;
    MutexGuard &operator=(const MutexGuard &) = delete;
    ~MutexGuard() { unlock(); }

    bool locked() const { return held_; }
    void unlock()
    {
        if (held_)
            SMMutexUnLock(mutex_);
        held_ = false;
    }

private:
    void *mutex_;
    bool held_;
};

} // namespace kql

#endif
