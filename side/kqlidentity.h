/*
 * The system's identity: service tag and the controller's host name.
 */
#ifndef KQL_SIDE_KQLIDENTITY_H
#define KQL_SIDE_KQLIDENTITY_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The service tag; free it with SMFreeGeneric. 0 or a failure status. */
int32_t fetch_service_tag(char **outText);
/* The controller's fully qualified host name; free it with SMFreeMem. 0 or -1. */
int32_t fetch_fqdn(char **outText);

#ifdef __cplusplus
}
#endif

#endif /* KQL_SIDE_KQLIDENTITY_H */
