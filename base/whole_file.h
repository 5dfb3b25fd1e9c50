// Reading a whole file with plain system calls: a read that fails part way (a directory in the file's
// place, a failing device, a process's file under /proc when the process ends) is an error value,
// never an exception out of a stream or a silently shortened text.
#pragma once

#include <string>

#include "base/result.h"

namespace tovali {

// The bytes of the file at `path`; else "cannot read <path>: " and the system's error text, or
// "not a regular file" for a device, FIFO or socket.
Result<std::string> read_whole_file(const std::string& path);

}  // namespace tovali
