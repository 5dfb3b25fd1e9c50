/* Stand-in for the system's responsibility look-up: the process that a helper process runs on behalf
   of. A process nobody is responsible for answers its own id. */
#pragma once

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

pid_t responsibility_get_pid_responsible_for_pid(pid_t pid);

#ifdef __cplusplus
}
#endif
