/*
 * Starting a program in the background without waiting for it.
 */
#ifndef KQL_PLATFORM_BACKGROUND_H
#define KQL_PLATFORM_BACKGROUND_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Starts program (a fixed path, resolved under the data root) with the
 * arguments up to a NULL; 0 when started. */
int32_t utl_va_run_background(const char *program, ...);

#ifdef __cplusplus
}
#endif

#endif /* KQL_PLATFORM_BACKGROUND_H */
