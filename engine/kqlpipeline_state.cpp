// Process-wide state of event processing.
#include "engine/kqlpipeline.h"

extern "C" {
uint32_t geventseqnumber = 1;
}
