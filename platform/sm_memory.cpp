// Memory blocks of the support runtime.
#include <malloc.h>

#include <cstddef>
#include <cstdlib>

#include "platform/sm.h"
#include "platform/sm_internal.h"

#if defined(__SANITIZE_ADDRESS__)
#define SM_KEEP_BLOCKS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SM_KEEP_BLOCKS 0
#endif
#endif
#ifndef SM_KEEP_BLOCKS
#define SM_KEEP_BLOCKS 1
#endif

namespace {

#if SM_KEEP_BLOCKS
// Blocks of 32 and 64 KiB (record buffers and item lists, several for every
// event) are kept by each thread for its next request of that size: the C
// library serves a request that large from its sorted free lists under the
// arena's lock, after merging its small free lists, which costs more than
// most uses of the block. At most two of each per thread, and none in
// sanitizer builds, so that a use after free is still caught there.
constexpr size_t kClassSize[] = {32768, 65536};
constexpr int kClasses = 2;
constexpr int kKept = 2;

// The size class that a request of size bytes is served from, or -1.
int classOfRequest(size_t size)
{
    if (size > kClassSize[0] / 2 && size <= kClassSize[0])
        return 0;
    if (size > kClassSize[0] && size <= kClassSize[1])
        return 1;
    return -1;
}

// The size class of a block being freed, by what it holds, or -1.
int classOfBlock(void *block)
{
    const size_t usable = malloc_usable_size(block);
    for (int c = 0; c < kClasses; c++)
        if (usable >= kClassSize[c] && usable < kClassSize[c] + 4096)
            return c;
    return -1;
}

// Set once the thread's kept blocks are gone (at its exit): a block freed by
// a later destructor on that thread is then simply freed.
thread_local bool tKeptGone = false;

class KeptBlocks {
public:
    KeptBlocks() = default;
    KeptBlocks(const KeptBlocks &) = delete;
    KeptBlocks &operator=(const KeptBlocks &) = delete;
    ~KeptBlocks()
    {
        tKeptGone = true;
        for (int c = 0; c < kClasses; c++)
            for (int i = 0; i < count_[c]; i++)
                std::free(blocks_[c][i]);
    }

    void *take(int c) { return count_[c] > 0 ? blocks_[c][--count_[c]] : nullptr; }

    bool keep(int c, void *block)
    {
        if (count_[c] >= kKept)
            return false;
        blocks_[c][count_[c]++] = block;
        return true;
    }

private:
    void *blocks_[kClasses][kKept] = {};
    int count_[kClasses] = {};
};

thread_local KeptBlocks tKept;
#endif

void *allocate(uint32_t size)
{
#if SM_KEEP_BLOCKS
    const int c = classOfRequest(size);
    if (c >= 0) {
        if (void *block = tKeptGone ? nullptr : tKept.take(c))
            return block;
        return std::malloc(kClassSize[c]);
    }
#endif
    return std::malloc(size == 0 ? 1 : size);
}

void release(void *block)
{
#if SM_KEEP_BLOCKS
    const int c = tKeptGone ? -1 : classOfBlock(block);
    if (c >= 0 && tKept.keep(c, block))
        return;
#endif
    std::free(block);
}

}  // namespace

extern "C" void *SMAllocMem(uint32_t size)
{
    if (smrt::creationFails())
        return nullptr;
    void *block = allocate(size);
    if (block != nullptr)
        smrt::objectMade();
    return block;
}

extern "C" void SMFreeMem(void *block)
{
    if (block == nullptr)
        return;
    release(block);
    smrt::objectGone();
}

extern "C" void SMFreeGeneric(void *block)
{
    SMFreeMem(block);
}
