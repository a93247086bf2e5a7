// Process-wide state of the log aggregation.
#include "engine/kqlaggregation.h"

extern "C" {
uint32_t gaggregateeventnumber = 0;
int32_t gtimerID = -1;
uint8_t isZloopRunning = 0;
}
