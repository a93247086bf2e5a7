// The held events as a load would make them, read-only: the load's own
// checks, numbering, archived-prefix cut and comment merge, applied to
// copies of the files in memory.
#include "store/kqlsnapshot.h"

#include <sys/stat.h>

#include <cerrno>
#include <map>

#include "archive/kqlarchiveread.hpp"
#include "platform/dlog.h"
#include "platform/kqlhold.hpp"
#include "records/kqlstatus.h"
#include "store/kqlfiles.h"
#include "store/kqlload.h"

namespace {

// A store file read whole from offset on; an empty block for a missing or
// shorter file.
uint32_t readStoreFile(const char *name, uint32_t offset, kql::Block &bytes, uint32_t &size)
{
    size = 0;
    char path[KQL_PATH_MAX];
    if (KQLStoreFileName(name, path) != 0)
        return KQL_STATUS_FAILURE;
    struct stat st {};
    if (::stat(path, &st) != 0)
        return errno == ENOENT ? KQL_STATUS_SUCCESS : KQL_STATUS_FAILURE;
    if (!S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(UINT32_MAX))
        return KQL_STATUS_FAILURE;
    const uint32_t fileSize = static_cast<uint32_t>(st.st_size);
    if (fileSize <= offset)
        return KQL_STATUS_SUCCESS;
    uint8_t *raw = nullptr;
    uint32_t status = LoadFileToMemory(path, fileSize - offset, &raw, offset);
    bytes.reset(raw);
    if (status == KQL_STATUS_SUCCESS)
        size = fileSize - offset;
    return status;
}

// The newest comment item of each event, pointing into comments.
uint32_t readComments(kql::Block &comments, std::map<uint32_t, const uint8_t *> &items)
{
    uint32_t size = 0;
    uint32_t status = readStoreFile(KQL_COMMENT_LOG_FILE, 0, comments, size);
    if (status != KQL_STATUS_SUCCESS || size == 0)
        return status;
    size = KQLKeepSoundComments(comments.get(), size);
    for (uint32_t offset = 0; size - offset >= KQL_COMMENT_FILE_HDR_LEN;) {
        const uint8_t *record = comments.get() + offset;
        items[kql_get_u32(record)] = record + 4;
        offset += KQL_COMMENT_FILE_HDR_LEN + kql_get_u16(record + 6);
    }
    return KQL_STATUS_SUCCESS;
}

// One held record with its comment, as the load adds it.
uint32_t visitRecord(const uint8_t *record, const uint8_t *comment, KQLStoreRecordVisit visit, void *context)
{
    if (comment == nullptr) {
        visit(context, reinterpret_cast<const KQLogEventHeader *>(record));
        return KQL_STATUS_SUCCESS;
    }
    if (!KQLRecordTakesComment(record))
        return KQL_STATUS_SUCCESS;  // the load leaves it out
    uint32_t status = KQL_STATUS_SUCCESS;
    kql::Block merged(KQLMergeComment(record, comment, &status));
    if (status != KQL_STATUS_SUCCESS)
        return status;
    visit(context, reinterpret_cast<const KQLogEventHeader *>(merged ? merged.get() : record));
    return KQL_STATUS_SUCCESS;
}

}  // namespace

extern "C" uint32_t KQLReadStoreEvents(KQLStoreRecordVisit visit, void *context)
{
    if (visit == nullptr)
        return KQL_STATUS_FAILURE;
    kql::Block events;
    uint32_t size = 0;
    uint32_t status = readStoreFile(KQL_EVENT_LOG_FILE, KQL_VERSION_WORD_LEN, events, size);
    if (status != KQL_STATUS_SUCCESS || size == 0)
        return status;
    size = KQLKeepSoundEvents(events.get(), size);
    ReadStartEndSeqNum(events.get(), size, nullptr, nullptr);
    uint32_t offset = KQLArchiveFolderExists() ? KQLArchivedPrefix(events.get(), size, nullptr) : 0;
    kql::Block comments;
    std::map<uint32_t, const uint8_t *> items;
    if ((status = readComments(comments, items)) != KQL_STATUS_SUCCESS)
        return status;
    while (offset < size) {
        const uint8_t *record = events.get() + offset;
        auto comment = items.find(KQLRecSeqNumber(record));
        status = visitRecord(record, comment != items.end() ? comment->second : nullptr, visit, context);
        if (status != KQL_STATUS_SUCCESS)
            return status;
        offset += KQLRecSize(record);
    }
    return KQL_STATUS_SUCCESS;
}
