/*
 * Returning freed heap to the system. Trimming walks the whole heap, so it
 * runs at once only after bulk work (load, archive, clear, export) and at
 * most about once a second after the small work of single events.
 */
#ifndef KQL_PLATFORM_KQLTRIM_H
#define KQL_PLATFORM_KQLTRIM_H

#ifdef __cplusplus
extern "C" {
#endif

/* Least time between two trims after small work, in milliseconds. */
#define KQL_TRIM_INTERVAL_MS 1000

/* Trims now: after bulk work. */
void KQLTrimHeapAfterBulk(void);
/* Trims when the last trim is at least KQL_TRIM_INTERVAL_MS ago. */
void KQLTrimHeap(void);

#ifdef __cplusplus
}
#endif

#endif /* KQL_PLATFORM_KQLTRIM_H */
