/*
 * The service loop: owns the bus connection and the manager object, serves
 * the bus on the calling thread, and emits the signals that other threads
 * post through the one-way channel.
 */
#ifndef KQL_DBUS_KQLSERVICELOOP_H
#define KQL_DBUS_KQLSERVICELOOP_H

#include <stdint.h>

#include "records/kqlogrecord.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KQL_SERVICE_NAME "com.zarvane.tamrel.kqlmanager"
#define KQL_MANAGER_PATH "/com/zarvane/tamrel/kqlmanager/KQL"
#define KQL_MANAGER_INTERFACE "com.zarvane.tamrel.kqlmanager.KQL"
#define KQL_ENTRY_INTERFACE "com.zarvane.tamrel.kqlmanager.KQLEntry"
#define KQL_ENTRY_TREE "/com/zarvane/tamrel/kqlmanager/kqlentry"

/* Operation codes of send_dbus_signal. */
#define KQL_SIGNAL_EVENT_ADDED 1u
#define KQL_SIGNAL_COMMENT_ADDED 2u
#define KQL_SIGNAL_ARCHIVE_ADDED 3u
#define KQL_SIGNAL_PREVIOUS_SEQUENCE 4u
#define KQL_SIGNAL_PRE_HANDLING 5u
#define KQL_SIGNAL_SNMP_TEST_TRAP 7u

/* Serves the bus until stopped (KQL_stop_dbus_loop, SIGTERM or SIGINT). */
void KQL_dbus_main_loop(void);
/* Asks the loop to end; any thread; returns at once. */
void KQL_stop_dbus_loop(void);

/*
 * How the last KQL_dbus_main_loop ended: 0 when it was asked to stop
 * (KQL_stop_dbus_loop, SIGTERM, SIGINT), 1 when it could not start or serve:
 * no bus connection, the name not obtained or lost to another connection,
 * the connection lost, an error while serving. The reason is logged at
 * level 2 and sent to the service manager as STATUS=.
 */
int KQL_dbus_main_loop_status(void);

/* Sends one state line ("STATUS=...") to the service manager, if any. */
void KQL_notify_service_manager(const char *state);

/*
 * Posts a signal for a record to the service loop; always 0. The record must
 * lie in a writable buffer of at least 32768 bytes: the service tag, host
 * name and alert items are appended to it.
 */
uint32_t send_dbus_signal(KQLogEventHeader *record, uint16_t filterActions, uint32_t eventID,
                          uint64_t archiveNumber, uint32_t operation);

/*
 * From KQLHoldSignals on, the calling thread's signals wait, in their order,
 * until KQLReleaseHeldSignals posts them. The worker holds the signals of a
 * pass from its first remote-support row on, until the pass's rows are
 * committed, so that no event is announced before its row is written.
 */
void KQLHoldSignals(void);
void KQLReleaseHeldSignals(void);

#ifdef __cplusplus
}
#endif

#endif /* KQL_DBUS_KQLSERVICELOOP_H */
