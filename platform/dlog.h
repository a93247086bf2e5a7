/*
 * Debug log. A line is written when its level is at or below the threshold;
 * a call above the threshold returns before any formatting.
 *
 * Settings, read at the first call:
 *   KQL_DEBUG_LEVEL  threshold, 0 to 9 (default 4)
 *   KQL_DEBUG_LOG    destination file (default: standard error)
 *
 * On standard error connected to the journal (JOURNAL_STREAM names its
 * device and inode) every line starts with its syslog priority, "<2>" for
 * level 1, "<3>" for 2, "<4>" for 3, "<6>" for 4 to 6 and "<7>" for 7 to 9,
 * and carries no time stamp of its own.
 */
#ifndef KQL_PLATFORM_DLOG_H
#define KQL_PLATFORM_DLOG_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Modules. */
#define DLOG_MODULE_KQL 72
#define DLOG_MODULE_DBUS_GEN 128
#define DLOG_MODULE_CHANNEL 300

/* Levels. */
#define DLOG_CRITICAL 1
#define DLOG_ERROR 2
#define DLOG_RESULT 4
#define DLOG_DETAIL 7
#define DLOG_PROGRESS 8
#define DLOG_TRACE 9

void dlog_printf(int level, int module, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

/* Non-zero when a line of that level would be written. */
int dlog_enabled(int level);

/*
 * Replaces the settings: threshold, and destination file (NULL or empty:
 * standard error, checked anew for being the journal). Lines already written
 * stay where they are.
 */
void dlog_configure(int threshold, const char *path);

/*
 * Between dlog_batch_begin and dlog_batch_end (calls nest), lines below the
 * error level are written in blocks rather than one write each: for bulk
 * work that logs a line per item. The last end writes what is held.
 */
void dlog_batch_begin(void);
void dlog_batch_end(void);

/*
 * Writes the lines that open batches hold, at once: a reader of the file
 * then finds every line logged before the call, whichever thread logged it.
 */
void dlog_flush(void);

/*
 * Quoting outside values: at most DLOG_QUOTE_PREFIX bytes of the value, with
 * the single quote, the backslash and every byte outside printable ASCII
 * written as \' \\ \xNN; a longer value is followed by "... (N bytes)".
 * The caller puts the quotes around it ('%s'). A line then holds a short,
 * readable part of whatever a client sent, never all of it.
 */
#define DLOG_QUOTE_PREFIX 64
#define DLOG_QUOTE_SIZE (DLOG_QUOTE_PREFIX * 4 + 40)

/*
 * Writes the quotation of the length bytes at text (NUL bytes included)
 * into buffer, cut to size; a null text is quoted as (null). Returns buffer.
 */
const char *dlog_quote(char *buffer, size_t size, const char *text, size_t length);

#ifdef __cplusplus
}

#include <string>

/* The quotation of a text as a C++ string. */
inline std::string dlog_quoted(const std::string &text)
{
    char buffer[DLOG_QUOTE_SIZE];
    return dlog_quote(buffer, sizeof buffer, text.data(), text.size());
}
#endif

/* Shorthand for the library's own module. */
#define KQLLOG(level, ...) dlog_printf((level), DLOG_MODULE_KQL, __VA_ARGS__)

#endif /* KQL_PLATFORM_DLOG_H */
