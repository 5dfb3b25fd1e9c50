// Starting the system's opener, and children that nobody waits for.
#pragma once

#include <string_view>

#include "base/result.h"

namespace tovali {

// The program that opens URLs and files with the user's default handler.
#ifdef __APPLE__
inline constexpr const char* kSystemOpener = "open";
#else
inline constexpr const char* kSystemOpener = "xdg-open";
#endif

// Starts `program` (looked up through PATH) with one argument, the standard streams inherited and the
// default signal state (spawn_process).
// Does not wait; one background thread reaps the child so that it never lingers as a zombie.
// When that thread cannot be started nothing is started, and the error says why.
Result<void> spawn_detached(const char* program, std::string_view argument);

// Starts the opener with `target`; a failure to start is ignored.
void open_with_system(std::string_view target);

}  // namespace tovali
