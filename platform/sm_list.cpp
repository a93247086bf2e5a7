// Singly linked list of the support runtime. Each entry is one allocation:
// the entry header followed by its payload.
#include <cstdlib>

#include "platform/sm.h"
#include "platform/sm_internal.h"

// Makes and links the runtime's first-in, first-out lists. Entries join at the tail and leave at
// the head, both in constant time, and a linked entry belongs to its list until it is removed.
// List and entries are counted as separate live objects, so each needs its own free. There is no
// locking here: callers that share a list must serialise their calls.
extern "C" SMSLList *SMSLListAlloc(void)
{
    if (smrt::creationFails())
        return nullptr;
    auto *list = static_cast<SMSLList *>(std::calloc(1, sizeof(SMSLList)));
    if (list != nullptr)
        smrt::objectMade();
    return list;
}

extern "C" void SMSLListFree(SMSLList *list)
{
    if (list == nullptr)
        return;
    // Entries still linked are freed with the list, so the caller must keep no pointer to them.
    while (SMSLListEntry *entry = SMSLListRemoveEntryAtHead(list))
        SMSLListEntryFree(entry);
    std::free(list);
    smrt::objectGone();
}

extern "C" SMSLListEntry *SMSLListEntryAlloc(uint32_t dataSize)
{
    if (smrt::creationFails())
        return nullptr;
    auto *entry = static_cast<SMSLListEntry *>(std::malloc(sizeof(SMSLListEntry) + dataSize));
    if (entry == nullptr)
        return nullptr;
    entry->pNext = nullptr;
    entry->dataSize = dataSize;
    // The payload begins right behind the header, so one free releases both. Its bytes are left
    // uninitialised for the caller to fill.
    entry->pData = reinterpret_cast<uint8_t *>(entry + 1);
    smrt::objectMade();
    return entry;
}

extern "C" void SMSLListInsertEntryAtTail(SMSLList *list, SMSLListEntry *entry)
{
    if (list == nullptr || entry == nullptr)
        return;
    entry->pNext = nullptr;
    // A null tail means an empty list, where the new entry becomes the head as well.
    if (list->pTail != nullptr)
        list->pTail->pNext = entry;
    else
        list->pHead = entry;
    list->pTail = entry;
}

extern "C" SMSLListEntry *SMSLListRemoveEntryAtHead(SMSLList *list)
{
    if (list == nullptr || list->pHead == nullptr)
        return nullptr;
    SMSLListEntry *entry = list->pHead;
    list->pHead = entry->pNext;
    // Once the last entry is gone the tail must be cleared too, or the next insert would link
    // through an entry that the list no longer owns.
    if (list->pHead == nullptr)
        list->pTail = nullptr;
    entry->pNext = nullptr;
    return entry;
}

extern "C" void SMSLListEntryFree(SMSLListEntry *entry)
{
    if (entry == nullptr)
        return;
    std::free(entry);
    smrt::objectGone();
}
