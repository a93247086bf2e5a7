/*
 * The service's syslog lines, written to a syslog socket of the host in the
 * form the C library's syslog() uses, "<PRI>Mmm dd hh:mm:ss TAG[PID]: TEXT",
 * so that any syslog daemon or the journal takes them as its own.
 *
 * Setting: KQL_SYSLOG_SOCKET, the socket's path, used as given; unset or
 * empty: /dev/log, resolved under the data root like every fixed path.
 *
 * KQL_SYSLOG_FORMAT=rfc5424 switches to the syslog protocol's own form
 * (RFC 5424, "<PRI>1 TIME HOST APP PROCID MSGID [SD] TEXT"), which a
 * collector parses without knowing the service: the event's own time, its
 * message ID and structured data under the SD-ID "kql@" and an enterprise
 * number, KQL_SYSLOG_ENTERPRISE (default 32473, the example number of
 * RFC 5612). Unset, empty or any other value: the C library's form.
 */
#ifndef KQL_PLATFORM_KQLSYSLOG_H
#define KQL_PLATFORM_KQLSYSLOG_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KQL_SYSLOG_SOCKET_FILE "/dev/log"
#define KQL_SYSLOG_FORM_LIBC 0
#define KQL_SYSLOG_FORM_RFC5424 1
#define KQL_SYSLOG_DEFAULT_ENTERPRISE "32473"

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

/* The form KQL_SYSLOG_FORMAT chooses: KQL_SYSLOG_FORM_RFC5424 or KQL_SYSLOG_FORM_LIBC. */
int KQLSyslogForm(void);

/*
 * The SD-ID of the service's structured data, "kql@" and the enterprise
 * number of KQL_SYSLOG_ENTERPRISE: digits, or digits joined by dots; any
 * other value takes the default. 0, or -1 when it does not fit.
 */
int KQLSyslogSdId(char *out, size_t outSize);

/* Sends a whole message as it stands (an RFC 5424 message), as KQLSyslogSend sends a line. */
int KQLSyslogSendMessage(const char *message);

#ifdef __cplusplus
}
#endif

#endif /* KQL_PLATFORM_KQLSYSLOG_H */
