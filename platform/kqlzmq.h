/*
 * Start-up of the process's CZMQ layer for the library. CZMQ would
 * otherwise install SIGINT and SIGTERM handlers of its own at its first use,
 * which would take the termination signals from the host daemon and make
 * event loops stop on them; the library leaves signals to its host.
 */
#ifndef KQL_PLATFORM_KQLZMQ_H
#define KQL_PLATFORM_KQLZMQ_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Call before the first CZMQ call of the library; any thread, any number of times. */
void KQLZmqInit(void);

/* Time stamps of notifications: CLOCK_MONOTONIC in nanoseconds, the same in every process. */
unsigned long long KQLZmqStamp(void);

/*
 * The resolved path of the notification endpoint (platform/ddsc.h); with
 * makeDir, its directory is created. 0, or -1 when the path does not fit a
 * socket address.
 */
int KQLZmqNotifyPath(char *out, size_t outSize, int makeDir);

/* Non-zero when a process listens on the Unix socket at path. */
int KQLZmqListening(const char *path);

/* Drops this process's publishing connection (its client closed the endpoint). */
void KQLDdscPublisherReset(void);

#ifdef __cplusplus
}
#endif

#endif /* KQL_PLATFORM_KQLZMQ_H */
