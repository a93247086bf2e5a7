/*
 * gzip compression of whole files for archives and exports.
 */
#ifndef KQL_ARCHIVE_KQLZIP_H
#define KQL_ARCHIVE_KQLZIP_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KQL_ZIP_CHUNK 16384

/*
 * Compresses source as one gzip member appended to destination, then deletes
 * source. 0, a negative zlib status from the set-up, or -3.
 */
int32_t zipdeflate(const char *source, const char *destination, int32_t level);
/* Decompresses the first gzip (or zlib) stream of source, appending to destination. */
int32_t zipinflate(const char *source, const char *destination);
/*
 * Decompresses the first gzip (or zlib) stream of source into a new buffer,
 * NUL-terminated, its length in *length: a C library allocation, freed with
 * zipfreebuffer (which is free()). 0 when
 * the stream ended whole; otherwise the set-up status or -3, and the buffer
 * holds what was decoded before the fault (it may be null when nothing
 * could be kept).
 */
int32_t zipinflatebuffer(const char *source, char **buffer, size_t *length);
void zipfreebuffer(char *buffer);
/*
 * The same from size bytes in memory. *consumed (when not null) receives the
 * bytes the stream took, so that a caller can tell a whole member from one
 * with bytes after it.
 */
int32_t zipinflatememory(const void *bytes, size_t size, char **buffer, size_t *length, size_t *consumed);
/*
 * The same, handing the decoded text to sink a piece at a time, in order,
 * instead of into one buffer: sink(text, length, context) returns 0 to go
 * on, anything else to stop (the result is then -3). 0 when the stream ended
 * whole, otherwise the set-up status or -3.
 */
typedef int (*ZipSink)(const char *text, size_t length, void *context);
int32_t zipinflatememorysink(const void *bytes, size_t size, ZipSink sink, void *context, size_t *consumed);
/*
 * 0 when the size bytes are exactly one gzip (or zlib) stream that decodes to
 * its end with its check values right and nothing after it; -3 otherwise.
 * Nothing decoded is kept.
 */
int32_t zipcheckmember(const void *bytes, size_t size);
/*
 * Compresses length bytes as one gzip member into a new buffer (freed with
 * zipfreebuffer), its length in *compressedLength. 0, a negative zlib
 * status from the set-up, or -3.
 */
int32_t zipdeflatememory(const void *text, size_t length, char **buffer, size_t *compressedLength);
/* Logs a zlib status in words. */
void zerr(int32_t status);

#ifdef __cplusplus
}
#endif

#endif /* KQL_ARCHIVE_KQLZIP_H */
