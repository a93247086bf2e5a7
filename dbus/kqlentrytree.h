/*
 * The tree of entry objects, one per held event, and the published range.
 */
#ifndef KQL_DBUS_KQLENTRYTREE_H
#define KQL_DBUS_KQLENTRYTREE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Publish the held range on the manager object (through the service loop). */
void setStartSequenceNumber(uint32_t value);
void setEndSequenceNumber(uint32_t value);

#ifdef __cplusplus
}
#endif

#endif /* KQL_DBUS_KQLENTRYTREE_H */
