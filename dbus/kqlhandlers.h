/*
 * Entry points behind the manager's methods that the host may also call.
 */
#ifndef KQL_DBUS_KQLHANDLERS_H
#define KQL_DBUS_KQLHANDLERS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KQL_SUBMIT_XML_MAX 32768u

/* Sends the test-trap signal for a category (low 16 bits of index). */
uint32_t IKQLSnmpTestTrap(uint32_t index);
/* Does nothing. */
void IKQLResetEventManagerWDT(void);

#ifdef __cplusplus
}
#endif

#endif /* KQL_DBUS_KQLHANDLERS_H */
