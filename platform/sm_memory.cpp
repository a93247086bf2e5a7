// Memory blocks of the support runtime.
#include <cstdlib>

#include "platform/sm.h"
#include "platform/sm_internal.h"

extern "C" void *SMAllocMem(uint32_t size)
{
    if (smrt::creationFails())
        return nullptr;
    void *block = std::malloc(size == 0 ? 1 : size);
    if (block != nullptr)
        smrt::objectMade();
    return block;
}

extern "C" void SMFreeMem(void *block)
{
    if (block == nullptr)
        return;
    std::free(block);
    smrt::objectGone();
}

extern "C" void SMFreeGeneric(void *block)
{
    SMFreeMem(block);
}
