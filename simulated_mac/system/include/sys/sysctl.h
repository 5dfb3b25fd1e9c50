/* Stand-in for the sysctl calls the application makes: only "kern.osproductversion" is known. */
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Reads a named value. With oldp NULL, stores the size needed in *oldlenp. A buffer too small gets
   what fits and the call fails with ENOMEM; an unknown name fails with ENOENT; a new value with EPERM.
   Answers 0 or -1 with errno set. */
int sysctlbyname(const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen);

#ifdef __cplusplus
}
#endif
