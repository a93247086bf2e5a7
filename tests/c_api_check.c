/* The public C headers compile as C and build a record through the library. */
#include <stdio.h>
#include <string.h>

#include "archive/kqlredfish.h"
#include "engine/ikqlglobals.h"
#include "engine/ikqlthreads.h"
#include "engine/kqlaggregation.h"
#include "engine/kqlownevents.h"
#include "platform/cfgstore.h"
#include "platform/ddsc.h"
#include "platform/dlog.h"
#include "platform/kqlpaths.h"
#include "platform/sm.h"
#include "platform/smfault.h"
#include "records/kqlogrecord.h"
#include "records/kqlogsupt.h"
#include "records/kqlstatus.h"

int main(void)
{
    unsigned char buffer[KQL_EVENT_BUF_SIZE + 1];
    KQLogEventHeader *record = (KQLogEventHeader *)(buffer + 1); /* deliberately unaligned */
    uint32_t status = KQLOGSUPTCreateEvent(66, 4, 3, "TST001", "hello", "Disk.Bay.1", NULL,
                                           record, KQL_EVENT_BUF_SIZE);
    if (status != KQL_STATUS_SUCCESS) {
        fprintf(stderr, "KQLOGSUPTCreateEvent returned %u\n", status);
        return 1;
    }
    if (KQLRecSize(record) != KQL_HDR_LEN + 4 + 6 + 4 + 11 || KQLRecTlvCount(record) != 2 ||
        strcmp(KQLRecMessageIDPtr(record), "TST001") != 0) {
        fprintf(stderr, "unexpected record: size %u, %u items\n", KQLRecSize(record),
                KQLRecTlvCount(record));
        return 1;
    }
    if (strcmp(tag_to_string(TLV_TAG_KQL_RedfishAlert), "RedfishAlert") != 0)
        return 1;
    {
        char *json = NULL;
        status = KQLRedfishRenderEntry(record, NULL, &json);
        if (status != KQL_STATUS_SUCCESS || json == NULL || strstr(json, "\"EntryType\":\"Event\"") == NULL) {
            fprintf(stderr, "KQLRedfishRenderEntry returned %u: %s\n", status, json ? json : "(null)");
            KQLRedfishFree(json);
            return 1;
        }
        KQLRedfishFree(json);
    }
    printf("C interface: record of %u bytes built\n", KQLRecSize(record));
    return 0;
}
