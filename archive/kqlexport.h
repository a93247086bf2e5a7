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

#ifdef __cplusplus
}
#endif

#endif /* KQL_ARCHIVE_KQLEXPORT_H */
