/*
 * The fixed paths of the log service and the data root they resolve under.
 *
 * Every fixed path is resolved under the directory named by the environment
 * variable KQL_ROOT; when it is unset or empty the paths are used as they
 * stand. Directories are created when first needed.
 */
#ifndef KQL_PLATFORM_KQLPATHS_H
#define KQL_PLATFORM_KQLPATHS_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Size of every buffer that holds a resolved path. */
#define KQL_PATH_MAX 4096

/* Directories. */
#define KQL_STORE_DIR "/flash/data1/KQL/"
#define KQL_RUNTIME_DIR "/var/run/kqlpop/"
#define IKQL_ARCHIVE_MNT "/mmc1/mas024/"
#define KQL_CONFIG_DIR "/flash/data1/config/"
#define KQL_EVENT_DB_DIR "/var/run/KQL/"
#define KQL_MUT_DIR "/tmp/mut/"

/* Files. */
#define KQL_MSGID_FILTER_FILE "/etc/default/msgIDEFCfg32.bin"
#define KQL_SUPPRESSION_FILE "/mnt/pm/pm/tamrel/oem_id_configuration.xml"
#define KQL_EVENT_DB_FILE "/var/run/KQL/KQLNEW.db"
#define KQL_HELVORA_DB_FILE "/flash/data1/KQL/KQL.db"
#define KQL_MUT_FILE "/tmp/mut/MUT.DAT"
#define KQL_CONFIG_STORE_FILE "/flash/data1/config/attributes.db"

/* The data root, "" when none is set. */
const char *KQLDataRoot(void);

/*
 * Writes the resolved form of a fixed path into out. Returns 0, or -1 when a
 * pointer is null or the result does not fit.
 */
int KQLResolvePath(const char *fixedPath, char *out, size_t outSize);

/*
 * Resolves dir + file (either may be "" but not null) and makes sure the
 * directory part of the result exists. Returns 0 or -1.
 */
int KQLBuildPath(const char *dir, const char *file, char *out, size_t outSize);

/* Creates a directory and its parents (an absolute, already resolved path). */
int KQLMakeDirs(const char *resolvedDir);

#ifdef __cplusplus
}
#endif

#endif /* KQL_PLATFORM_KQLPATHS_H */
