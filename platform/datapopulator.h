/*
 * Data populator: the controller's object lookup, by parent object and type.
 */
#ifndef KQL_PLATFORM_DATAPOPULATOR_H
#define KQL_PLATFORM_DATAPOPULATOR_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _ObjIDList {
    uint32_t objCount;
    uint32_t objIDs[1]; /* objCount entries */
} ObjIDList;

/* Children of parentOID with the given type; NULL when there are none to list. */
ObjIDList *PopDPDMDListChildOIDByType(uint32_t parentOID, uint16_t objType);
void PopDPDMDFreeGeneric(void *block);

#ifdef __cplusplus
}
#endif

#endif /* KQL_PLATFORM_DATAPOPULATOR_H */
