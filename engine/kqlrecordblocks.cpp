/*
 * Hands out event-size blocks from a small stack that each thread keeps, calling malloc only when
 * that stack is empty. Dropping a RecordBlock runs its deleter, which pushes the block back, or
 * frees it when four are already kept.
 */
#include "engine/kqlrecordblocks.hpp"

#include <cstdlib>

namespace kql {

namespace {

// Enough for an event and the events logged while it is stored.
constexpr int kKept = 4;

class Blocks {
public:
    Blocks() = default;
    Blocks(const Blocks &) = delete;
    Blocks &operator=(const Blocks &) = delete;
    ~Blocks()
    {
        for (int i = 0; i < count_; i++)
            std::free(kept_[i]);
    }

    void *take()
    {
        // The block given back last goes out first, with its old contents.
        if (count_ > 0)
            return kept_[--count_];
        return std::malloc(KQL_EVENT_BUF_SIZE);
    }

    void give(void *block)
    {
        if (count_ < kKept)
            kept_[count_++] = block;
        else
            std::free(block);
    }

private:
    void *kept_[kKept] = {};
    int count_ = 0;
};

thread_local Blocks tBlocks;

}  // namespace

void RecordBlockReturn::operator()(KQLogEventHeader *block) const noexcept
{
    if (block != nullptr)
        tBlocks.give(block);
}

RecordBlock takeRecordBlock()
{
    return RecordBlock(static_cast<KQLogEventHeader *>(tBlocks.take()));
}

}  // namespace kql
