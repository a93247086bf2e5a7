/*
 * Exporting the whole log as XML.
 */
#ifndef KQL_ARCHIVE_KQLEXPORT_H
#define KQL_ARCHIVE_KQLEXPORT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Deletes the export files of every slot. */
uint32_t RemoveTempExportFiles(void);
/*
 * Exports the log; the export file's name is written into the zeroed buffer
 * of KQL_PATH_MAX bytes.
 */
uint32_t IKQLExportLog(char *pathBuffer, uint16_t cacheOnly, uint8_t legacyXml);
/* Expected size of a full export. */
uint32_t IKQLExportSize(uint32_t *size);

#ifdef __cplusplus
}
#endif

#endif /* KQL_ARCHIVE_KQLEXPORT_H */
