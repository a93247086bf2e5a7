// Stand-ins for operations of the log engine that are not built yet. Each
// logs that it is missing and reports a failure; each disappears when the
// operation it stands for is built.
#include "engine/ikqlthreads.h"
#include "engine/kqlaggregation.h"
#include "platform/dlog.h"
#include "records/kqlstatus.h"

namespace {

uint32_t notBuilt(const char *name)
{
    KQLLOG(DLOG_ERROR, "%s: not built yet", name);
    return KQL_STATUS_FAILURE;
}

}  // namespace

extern "C" uint32_t IKQLAttachAttributeNotifyThread(void) { return notBuilt(__func__); }
extern "C" uint32_t IKQLDetachAttributeNotifyThreads(void) { return notBuilt(__func__); }

extern "C" uint32_t SerializePreviousSequenceLogs(const KQLogEventHeader *)
{
    return notBuilt(__func__);
}

extern "C" uint32_t readPreviousSeqLogs(uint16_t)
{
    return notBuilt(__func__);
}
