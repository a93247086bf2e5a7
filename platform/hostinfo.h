/*
 * Platform stand-ins for the controller's identity sources: the support
 * library's host-name call, the hardware inventory's system-information
 * object, and the task framework that runs work for a caller.
 */
#ifndef KQL_PLATFORM_HOSTINFO_H
#define KQL_PLATFORM_HOSTINFO_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The controller's fully qualified host name (SMAllocMem'd) ; 0 or non-zero. */
int32_t ISEPSuptGetRacFQDN(char **outText);

/* The system-information block: the offsets at 156 and 160 locate the host
 * name and the service tag texts inside it (0: absent). Freed with free. */
#define HWI_SYSINFO_HOSTNAME_OFFSET 156
#define HWI_SYSINFO_SERVICETAG_OFFSET 160
/* Where the stand-in finds the service tag. */
#define HWI_SERVICE_TAG_KEY "Tamrel.Embedded.1#Info.1#ServiceTag"
int32_t HWI_SystemInfo_get_object(const char *objectPath, void **outBlock);

/* Runs work(context) before returning, as the task framework does. */
typedef void (*TFWork)(void *context);
int32_t TF_init_and_send_work(TFWork work, void *context);

#ifdef __cplusplus
}
#endif

#endif /* KQL_PLATFORM_HOSTINFO_H */
