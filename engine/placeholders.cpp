// Stand-ins for operations of the log engine that are not built yet. Each
// logs that it is missing and reports a failure; each disappears when the
// operation it stands for is built.
#include "archive/kqlarchive.h"
#include "archive/kqleventxml.hpp"
#include "archive/kqlexport.h"
#include "dbus/kqlentrytree.h"
#include "engine/ikqlthreads.h"
#include "engine/kqlaggregation.h"
#include "engine/kqlalertmask.hpp"
#include "engine/kqlduplicate.h"
#include "engine/kqlpipeline.h"
#include "engine/kqlxmlinput.h"
#include "platform/dlog.h"
#include "records/kqlstatus.h"
#include "side/kqldebuglog.h"
#include "side/kqleventdb.h"
#include "side/kqlidentity.h"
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

extern "C" uint32_t RemoveTempExportFiles(void) { return notBuilt(__func__); }
extern "C" uint32_t ProcessKQLEventXML(KQLogEventData *) { return notBuilt(__func__); }
extern "C" uint32_t ArchiveKQLog(uint32_t) { return notBuilt(__func__); }
extern "C" uint32_t RearrangeCacheOnArchiveFailure(void) { return notBuilt(__func__); }
extern "C" uint32_t IKQLAttachAttributeNotifyThread(void) { return notBuilt(__func__); }
extern "C" uint32_t IKQLDetachAttributeNotifyThreads(void) { return notBuilt(__func__); }


extern "C" uint32_t IKQLExportLog(char *, uint16_t, uint8_t) { return notBuilt(__func__); }

extern "C" uint32_t IKQLExportSize(uint32_t *size)
{
    if (size != nullptr)
        *size = 0;
    return notBuilt(__func__);
}

extern "C" uint32_t GetMatchingRowCount(const char *, uint32_t *outCount)
{
    if (outCount != nullptr)
        *outCount = 0;
    return notBuilt(__func__);
}


extern "C" int32_t fetch_service_tag(char **outText)
{
    if (outText != nullptr)
        *outText = nullptr;
    notBuilt(__func__);
    return -1;
}

extern "C" int32_t fetch_fqdn(char **outText)
{
    if (outText != nullptr)
        *outText = nullptr;
    notBuilt(__func__);
    return -1;
}




extern "C" uint32_t SerializeDebugLogs(const KQLogEventHeader *, const char *, const char *)
{
    return notBuilt(__func__);
}

extern "C" void SendEventToFeatureTracker(const KQLogEventHeader *, const char *)
{
    notBuilt(__func__);
}

extern "C" uint32_t ADD_Helvora_KQL_Into_DB(const char *, HelvoraKQLEvent)
{
    return notBuilt(__func__);
}

extern "C" uint32_t SerializePreviousSequenceLogs(const KQLogEventHeader *)
{
    return notBuilt(__func__);
}
