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
/* Logs a zlib status in words. */
void zerr(int32_t status);

#ifdef __cplusplus
}
#endif

#endif /* KQL_ARCHIVE_KQLZIP_H */
