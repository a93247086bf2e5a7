/*
 * Safe creation of the service's files: work files with unpredictable names
 * created exclusively beside their target, and opens for writing that never
 * follow a symbolic link and touch only regular files of the service's own.
 */
#ifndef KQL_PLATFORM_KQLSAFEFILE_H
#define KQL_PLATFORM_KQLSAFEFILE_H

#include <stddef.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Creates a new, empty work file beside target, named target + ".XXXXXX"
 * with the X replaced at random, exclusively (O_EXCL, mode 0600), and writes
 * its path into workPath. Returns its descriptor, or -1 with errno set.
 */
int KQLCreateWorkFile(const char *target, char *workPath, size_t workSize);

/* KQLCreateWorkFile as a stdio stream opened "wb"; NULL on failure. */
FILE *KQLCreateWorkStream(const char *target, char *workPath, size_t workSize);

/*
 * Opens path for writing as fopen would with mode "w", "a" or "r+" (a "b" is
 * allowed and ignored), but refuses, with errno ELOOP or EPERM, a final
 * component that is a symbolic link, anything but a regular file, and a file
 * that belongs to another user. "w" truncates only after those checks.
 * New files get mode 0644 less the umask. NULL on failure.
 */
FILE *KQLOpenForWrite(const char *path, const char *mode);

/* The descriptor form of KQLOpenForWrite; -1 on failure. */
int KQLOpenFdForWrite(const char *path, const char *mode);

/*
 * Opens a directory of the service's own, for files written in a folder that
 * other users may write to as well. A missing directory is created with mode
 * (less the umask), its parents as needed. Refuses, with errno ELOOP or
 * EPERM, a path that is a symbolic link, not a directory, or a directory
 * that belongs to another user. Returns a descriptor, or -1.
 */
int KQLOpenOwnDir(const char *path, unsigned int mode);

/* KQLOpenForWrite for the file name inside the directory dirFd (as opened
 * by KQLOpenOwnDir); NULL on failure. */
FILE *KQLOpenForWriteAt(int dirFd, const char *name, const char *mode);

#ifdef __cplusplus
}
#endif

#endif /* KQL_PLATFORM_KQLSAFEFILE_H */
