/*
 * Fault injection and accounting for the support runtime, used by tests to
 * prove that every failure path unwinds what it made.
 */
#ifndef KQL_PLATFORM_SMFAULT_H
#define KQL_PLATFORM_SMFAULT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    /* SMAllocMem, SMMutexCreate, SMRWLCreate, SMEventCreate, SMSLListAlloc,
     * SMSLListEntryAlloc and SMThreadStart return null. */
    SM_FAULT_CREATE = 0,
    /* File copies find the destination full. */
    SM_FAULT_NO_SPACE = 1,
    /* Appends and small-file writes of the store write part of their bytes,
     * then fail as on a full disk (ENOSPC). */
    SM_FAULT_SHORT_WRITE = 2,
    /* Forcing the store files to storage fails as on a failing disk (EIO). */
    SM_FAULT_SYNC = 3,
    SM_FAULT_KIND_COUNT
} SMFaultKind;

/* After `skip` further calls of that kind succeed, the next `count` fail. */
void SMFaultArm(SMFaultKind kind, uint32_t skip, uint32_t count);
void SMFaultDisarm(void);
/* Consumes one call of that kind; non-zero when it must fail. */
int SMFaultHit(SMFaultKind kind);

/*
 * A named step of a multi-step store change (archive, clean-up, load). When
 * the environment variable KQL_FAULT_POINT holds "name" or "name:n", the
 * process is killed with SIGKILL as it reaches that step (the n-th time,
 * counting from 1), as a power cut would leave it; crash tests use this to
 * prove that a kill at every step loses and doubles nothing.
 */
void SMFaultPoint(const char *name);

/* Number of runtime objects (blocks, handles, lists, entries) alive now. */
int64_t SMLiveObjectCount(void);

#ifdef __cplusplus
}
#endif

#endif /* KQL_PLATFORM_SMFAULT_H */
