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
/* Size of the caller's buffer for the export file's name. */
#define KQL_EXPORT_NAME_MAX 256
/*
 * Exports the log; the export file's name is written into the zeroed buffer
 * of KQL_EXPORT_NAME_MAX bytes. A name that does not fit (NUL included)
 * fails the export with -1, and nothing is written past the buffer.
 */
uint32_t IKQLExportLog(char *pathBuffer, uint16_t cacheOnly, uint8_t legacyXml);
/* Expected size of a full export. */
uint32_t IKQLExportSize(uint32_t *size);

/* The three variants; the buffer of KQL_PATH_MAX bytes receives the file
 * name. 0, -1 or 272. */
uint32_t ExportLog(char *pathBuffer);
uint32_t ExportLogCacheOnly(char *pathBuffer);
uint32_t ExportLogLegacyXML(char *pathBuffer);
/* Chooses the name of the next export file (slots 0 to 2). */
uint32_t GetExportFileName(char *pathBuffer, const char *suffix);
/* Appends text (at most 32768 bytes of it) to a file; 0 or -1. */
uint32_t InsertXMLForExport(const char *path, const char *text);

#define KQL_EXPORT_SLOTS 3
#define KQL_EXPORT_HEADER "<?xml version=\"1.0\" encoding=\"UTF-8\"?><KQLogEvents Version=\"1\">"
#define KQL_EXPORT_TRAILER "</KQLogEvents>"

#ifdef __cplusplus
}
#endif

#endif /* KQL_ARCHIVE_KQLEXPORT_H */
