/*
 * The system's identity: the service tag and the controller's host name,
 * asked of their sources anew on every call.
 */
#ifndef KQL_SIDE_KQLIDENTITY_H
#define KQL_SIDE_KQLIDENTITY_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Where the service tag is read from; the host may redirect them before use. */
extern const char *ServiceTag_service;
extern const char *ServiceTag_objPath;
extern const char *ServiceTag_Interface;
extern const char *ServiceTag_property;

#define KQL_SYSTEM_INFO_OBJECT "/com/zarvane/tamrel/hwi/system_embedded_1/HWI_SystemInfo"
#define KQL_STATUS_SYSTEM_INFO_FAILED 256u

/* How long one lookup waits for its provider, in microseconds. */
#define KQL_IDENTITY_TIMEOUT_US 100000u

/* A string property over the calling thread's own system-bus connection,
 * which stays open for the thread's life, waiting at most
 * KQL_IDENTITY_TIMEOUT_US; the copy is freed with SMFreeGeneric. 0 or a
 * failure status (a negative bus status). */
int32_t getDbusStringProperty(const char *service, const char *objectPath, const char *interface,
                              const char *property, char **outText);
/*
 * Sees that count service-tag Gets are on their way ahead on the calling
 * thread's connection (sending as many as are missing), so that their round
 * trips overlap: each later lookup of that property on the thread takes the
 * oldest answer sent ahead (waiting for it, within its own
 * KQL_IDENTITY_TIMEOUT_US) instead of asking and waiting alone. Returns how
 * many were sent. The worker asks for one per command of a drain pass.
 */
uint32_t KQLLookServiceTagAhead(uint32_t count);
/* Drops the calling thread's lookups sent ahead and not taken. */
void KQLForgetLookupsAhead(void);
/*
 * Service-loop thread, as a submission arrives for a worker with nothing
 * queued: sends the service-tag Get for that event's signal now, on the
 * loop's connection (bus), so that its round trip overlaps the worker's
 * wake-up and the event's processing. The next service-tag lookup of any
 * thread that has no answer of its own sent ahead takes it (waiting for it
 * within its timeout); one not taken within a second is dropped. Lookups
 * sent ahead count it among theirs.
 */
struct sd_bus;
void KQLPrefetchServiceTag(struct sd_bus *bus);
/* The service tag; free it with SMFreeGeneric. 0 or a failure status. */
int32_t fetch_service_tag(char **outText);
/* The controller's fully qualified host name; free it with SMFreeMem. 0 or -1. */
int32_t fetch_fqdn(char **outText);
/* Service tag and host name of the system-information object, each a copy
 * freed with free, or NULL. 0 or 256. */
uint32_t KQL_GetSystemInfo(char **outServiceTag, char **outHostName);

#ifdef __cplusplus
}
#endif

#endif /* KQL_SIDE_KQLIDENTITY_H */
