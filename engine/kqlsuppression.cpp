// The suppression list: message IDs that are never logged, read once from the
// OEM configuration file into a sorted table of 12-byte entries.
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>

#include <cstdlib>
#include <cstring>

#include "engine/kqlpipeline.h"
#include "platform/kqltrim.h"
#include "platform/dlog.h"
#include "platform/kqlpaths.h"
#include "platform/sm.h"
#include "records/kqlstatus.h"

extern "C" {
// Entries of 12 bytes each; null with a count of 0 when nothing is suppressed, so the two must
// change together.
char (*pgSupressableMessageIDs)[12] = nullptr;
uint32_t gSupressableMessageIDCount = 0;
}

namespace {

constexpr const char *kIDPath = "/IDAttributes/EventList/MessageGroup/ConfigItem/ID";

// Compares all 12 bytes, zero padding included, so an ID sorts before a longer one that begins
// with it.
int compareEntries(const void *a, const void *b) { return std::memcmp(a, b, 12); }

void dropTable()
{
    SMFreeMem(pgSupressableMessageIDs);
    pgSupressableMessageIDs = nullptr;
    gSupressableMessageIDCount = 0;
}

// Fills the table from the node set; 0 or 272.
uint32_t fillTable(xmlNodeSetPtr nodes)
{
    uint32_t count = static_cast<uint32_t>(nodes->nodeNr);
    if (count > KQL_MAX_SUPPRESSED_IDS) {
        KQLLOG(DLOG_PROGRESS, "CreateEventSuppressionList: %u IDs, only the first %u are kept",
               count, KQL_MAX_SUPPRESSED_IDS);
        count = KQL_MAX_SUPPRESSED_IDS;
    }
    auto *table = static_cast<char(*)[12]>(SMAllocMem(count * 12));
    if (table == nullptr) {
        KQLLOG(DLOG_ERROR, "CreateEventSuppressionList: failed to allocate %u entries", count);
        return KQL_STATUS_NO_MEMORY;
    }
    // The zeros pad short IDs so that whole entries compare alike. A node skipped in the loop
    // leaves an all-zero entry, which sorts to the front and is still counted.
    std::memset(table, 0, count * 12);
    for (uint32_t i = 0; i < count; i++) {
        xmlNodePtr node = nodes->nodeTab[i];
        if (node == nullptr)
            continue;
        xmlChar *text = xmlNodeGetContent(node);
        if (text == nullptr)
            continue;
        const char *id = reinterpret_cast<const char *>(text);
        // At most 11 bytes are copied, so the last byte stays NUL: a 13-character ID keeps its
        // first 11, and a 7-character one is followed by 5 zeros.
        std::memcpy(table[i], id, strnlen(id, 11));
        xmlFree(text);
    }
    std::qsort(table, count, 12, compareEntries);
    // Set only after the sort, so the globals never point to a half-filled table.
    pgSupressableMessageIDs = table;
    gSupressableMessageIDCount = count;
    return KQL_STATUS_SUCCESS;
}

}  // namespace

// An unresolved path, a file that does not parse and a file without IDs all give success with an
// empty list; the one failure is a table that cannot be allocated. The old table is dropped first,
// so it does not outlive a failed reload.
extern "C" uint32_t CreateEventSuppressionList(void)
{
    KQLLOG(DLOG_TRACE, "CreateEventSuppressionList: Enter");
    dropTable();
    char path[KQL_PATH_MAX];
    if (KQLResolvePath(KQL_SUPPRESSION_FILE, path, sizeof path) != 0)
        return KQL_STATUS_SUCCESS;
    xmlDocPtr document =
        xmlReadFile(path, nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (document == nullptr) {
        KQLLOG(DLOG_PROGRESS, "CreateEventSuppressionList: cannot parse %s; nothing is suppressed",
               path);
        return KQL_STATUS_SUCCESS;
    }
    uint32_t status = KQL_STATUS_SUCCESS;
    xmlXPathContextPtr context = xmlXPathNewContext(document);
    xmlXPathObjectPtr result =
        context != nullptr ? xmlXPathEvalExpression(BAD_CAST kIDPath, context) : nullptr;
    if (result == nullptr || result->nodesetval == nullptr || result->nodesetval->nodeNr <= 0)
        KQLLOG(DLOG_PROGRESS, "CreateEventSuppressionList: no suppressed IDs in %s", path);
    else
        status = fillTable(result->nodesetval);
    // The node set points into the document, so it is freed before the document. The table holds
    // copies and outlives both.
    if (result != nullptr)
        xmlXPathFreeObject(result);
    if (context != nullptr)
        xmlXPathFreeContext(context);
    xmlFreeDoc(document);
    KQLTrimHeapAfterBulk();
    KQLLOG(DLOG_RESULT, "CreateEventSuppressionList: %u suppressed IDs, status %u",
           gSupressableMessageIDCount, status);
    return status;
}
