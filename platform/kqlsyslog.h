/*
 * The service's syslog lines, written to a syslog socket of the host in the
 * form the C library's syslog() uses, "<PRI>Mmm dd hh:mm:ss TAG[PID]: TEXT",
 * so that any syslog daemon or the journal takes them as its own.
 *
 * Setting: KQL_SYSLOG_SOCKET, the socket's path, used as given; unset or
 * empty: /dev/log, resolved under the data root like every fixed path.
 */
#ifndef KQL_PLATFORM_KQLSYSLOG_H
#define KQL_PLATFORM_KQLSYSLOG_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KQL_SYSLOG_SOCKET_FILE "/dev/log"

/* Writes the socket's path into out; 0, or -1 when it does not fit. */
int KQLSyslogSocketPath(char *out, size_t outSize);

/*
 * Sends one line; priority holds the facility and the severity (LOG_LOCAL5 |
 * LOG_INFO). The tag is the program's name. A datagram socket takes the line
 * as one datagram, a stream socket with a NUL after it. A socket whose queue
 * is full is waited for up to a second, so that a stalled syslog daemon
 * never holds the caller for longer. Returns 0, or -1 with errno set when
 * the line was not taken.
 */
int KQLSyslogSend(int priority, const char *line);

#ifdef __cplusplus
}
#endif

#endif /* KQL_PLATFORM_KQLSYSLOG_H */
