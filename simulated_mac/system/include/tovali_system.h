// Controls of the system-information stand-ins (not part of the real frameworks).
#pragma once

#include <sys/types.h>
#include <cstdint>
#include <optional>
#include <string>

namespace tovali::sys {

// Sets the version both routes answer: NSProcessInfo and "kern.osproductversion" ("15.1.0" as "15.1",
// a zero patch left out, as the system writes it). Default 15.1.0.
void set_os_version(long major, long minor, long patch);
// Overrides only the sysctl text (for texts such as "15", "13.6.1" or "abc"); std::nullopt makes the
// name unknown (ENOENT). set_os_version puts the derived text back.
void set_os_product_version_text(std::optional<std::string> text);

// ns = ticks * numer / denom. Default 1/1. Both must be non-zero.
void set_timebase(uint32_t numer, uint32_t denom);
// Hand-driven clock: mach_absolute_time answers `ticks` until changed.
void set_host_time(uint64_t ticks);
void advance_host_time_ns(uint64_t ns);
// Back to the monotonic clock of the machine (the default).
void use_real_host_time();
// Ticks for a number of nanoseconds under the current timebase.
uint64_t ns_to_ticks(uint64_t ns);

// `responsible` is answered for `pid` from now on; set_responsible_pid(p, p) undoes it.
void set_responsible_pid(pid_t pid, pid_t responsible);
void clear_responsible_pids();

// Called before the version is answered, so that a simulated system that loads itself on first use
// (and sets the version from its scenario) has done so. The simulation registers it.
void set_version_query_hook(void (*hook)());

// Back to the defaults above.
void reset();

}  // namespace tovali::sys
