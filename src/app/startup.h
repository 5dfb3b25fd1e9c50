// Process start-up done by the executables before run().
#pragma once

namespace tovali {

// Reopens closed standard descriptors on /dev/null, ignores SIGPIPE, installs the stack-overflow
// guard and the fatal-error handlers, and names the calling thread "main".
void process_startup();

}  // namespace tovali
