// Stand-ins for operations of the log engine that are not built yet. Each
// logs that it is missing and reports a failure; each disappears when the
// operation it stands for is built.
#include "archive/kqlarchive.h"
#include "archive/kqlexport.h"
#include "dbus/kqlentrytree.h"
#include "engine/ikqlthreads.h"
#include "engine/kqlpipeline.h"
#include "engine/kqlxmlinput.h"
#include "platform/dlog.h"
#include "records/kqlstatus.h"
#include "store/kqlappend.h"
#include "store/kqlfiles.h"
#include "store/kqlload.h"

namespace {

uint32_t notBuilt(const char *name)
{
    KQLLOG(DLOG_ERROR, "%s: not built yet", name);
    return KQL_STATUS_FAILURE;
}

}  // namespace

extern "C" uint32_t IKQLLoad(void) { return notBuilt(__func__); }
extern "C" uint32_t DeSerializeDMDownKQLog(void) { return notBuilt(__func__); }
extern "C" uint32_t RemoveTempExportFiles(void) { return notBuilt(__func__); }
extern "C" uint32_t ProcessKQLogEvent(KQLogEventHeader *) { return notBuilt(__func__); }
extern "C" uint32_t AddKQLogComment(KQLogEventHeader *) { return notBuilt(__func__); }
extern "C" uint32_t ProcessKQLEventXML(KQLogEventData *) { return notBuilt(__func__); }
extern "C" uint32_t ArchiveKQLog(uint32_t) { return notBuilt(__func__); }
extern "C" uint32_t RearrangeCacheOnArchiveFailure(void) { return notBuilt(__func__); }
extern "C" uint32_t IKQLAttachAttributeNotifyThread(void) { return notBuilt(__func__); }
extern "C" uint32_t IKQLDetachAttributeNotifyThreads(void) { return notBuilt(__func__); }

extern "C" uint32_t GetKQLSize(uint32_t *size)
{
    if (size != nullptr)
        *size = 0;
    return notBuilt(__func__);
}

extern "C" void setStartSequenceNumber(uint32_t) { notBuilt(__func__); }
extern "C" void setEndSequenceNumber(uint32_t) { notBuilt(__func__); }
