// The message-ID filter cache in memory.
#include "engine/kqlalert.h"

extern "C" {
MsgIDEventFilterItem *pgMsgIDEventFiltersCache = nullptr;
uint32_t msgIDEventFiltersCount = 0;
}

static_assert(sizeof(MsgIDEventFilterItem) == 24);
