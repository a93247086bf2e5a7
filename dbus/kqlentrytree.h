/*
 * The entry tree: one entry object per held event under
 * "/com/zarvane/tamrel/kqlmanager/kqlentry/", and the published range.
 * Sequence ranges are inclusive at both ends.
 */
#ifndef KQL_DBUS_KQLENTRYTREE_H
#define KQL_DBUS_KQLENTRYTREE_H

#include <stdint.h>
#include <stdio.h>

#include "records/kqlogrecord.h"

#ifdef __cplusplus
extern "C" {
#endif

struct _xmlTextWriter;

/* Entries removed per turn of the service loop by a bulk removal. */
#define KQL_BULK_REMOVE_CHUNK 50u

/* Creates the entry of a record just stored; 0 or a status. */
uint32_t KQL_add_kql_entry(const KQLogEventHeader *record);
/* Replaces the entry of seqNumber by one made from record. */
uint32_t setKQLEntry(uint32_t seqNumber, const KQLogEventHeader *record);
/* Reads an entry back as a record into a buffer of at least 32768 bytes. */
uint32_t getKQLEntry(uint32_t seqNumber, KQLogEventHeader *out, uint32_t outSize);
void removeKQLEntry(uint32_t seqNumber);
int32_t clearKQLEntries(void);
/* Removes a run of entries through the service loop, 50 per loop turn. */
void bulkRemoveKQLEntries(uint32_t firstSeqNumber, uint32_t count);

/* Publish the held range on the manager object (through the service loop). */
void setStartSequenceNumber(uint32_t value);
void setEndSequenceNumber(uint32_t value);

uint32_t getAllKQLEntryTotalSize(uint32_t start, uint32_t end);
uint32_t getEventCountBySize(uint32_t start, uint32_t end, uint32_t target);
uint32_t exportAllKQLEntriesToXML(uint32_t start, uint32_t end, struct _xmlTextWriter *writer);
uint32_t rewriteAllKQLEntriesToFile(uint32_t start, uint32_t end, FILE *file);
void getAllKQLEntries(void);

#ifdef __cplusplus
}
#endif

#endif /* KQL_DBUS_KQLENTRYTREE_H */
