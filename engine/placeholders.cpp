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

extern "C" uint32_t ProcessKQLogEvent(KQLogEventHeader *) { return notBuilt(__func__); }
extern "C" uint32_t CreateEventSuppressionList(void) { return notBuilt(__func__); }




extern "C" uint32_t GetMatchingRowCount(const char *, uint32_t *outCount)
{
    if (outCount != nullptr)
        *outCount = 0;
    return notBuilt(__func__);
}

int32_t GetAlertBitMaskForMessageID(const std::string &, uint16_t, uint16_t, uint32_t &mask)
{
    mask = 0;
    notBuilt(__func__);
    return -1;
}



extern "C" uint32_t CheckKQLDuplicateEventCounterFile(void)
{
    notBuilt(__func__);
    return 0;
}

extern "C" void LogDuplicateEvent(void) { notBuilt(__func__); }




extern "C" uint32_t ADD_Helvora_KQL_Into_DB(const char *, HelvoraKQLEvent)
{
    return notBuilt(__func__);
}
