#pragma once

// Platform definitions of our lwIP build (Linux, x86-64, glibc).

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/time.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/** Logs the assertion text and aborts. */
void libevent_lwip_assert(const char *message, const char *file, int line);
/** lwIP's diagnostic output; see libevent_lwip.h. */
void libevent_lwip_log_debug(const char *format, ...);
/** A random 32-bit value for initial sequence numbers and ports. */
uint32_t libevent_lwip_rand(void);

#ifdef __cplusplus
}
#endif

#define LWIP_TIMEVAL_PRIVATE 0
#define LWIP_ERRNO_STDINCLUDE 1

#define LWIP_PLATFORM_DIAG(x) \
    do { \
        libevent_lwip_log_debug x; \
    } while (0)
#define LWIP_PLATFORM_ASSERT(x) libevent_lwip_assert((x), __FILE__, __LINE__)
#define LWIP_RAND() libevent_lwip_rand()
