/*
 * Hands out one process-wide recursive mutex, built on first use.
 */
#include "store/kqlstorelock.hpp"

std::recursive_mutex &KQLStoreMutex()
{
    static std::recursive_mutex mutex;
    return mutex;
}
