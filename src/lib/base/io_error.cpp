/*
 * Formats errno values as "<message> (os error N)" and starts programs without waiting on them,
 * with a detached thread reaping each child.
 */
#include "src/lib/base/io_error.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <thread>

extern char** environ;

namespace tovali {

std::string io_error_text(int errnum) {
  char buf[256];
  // GNU strerror_r returns the message, which may or may not live in buf.
  const char* msg = strerror_r(errnum, buf, sizeof buf);
  return std::string(msg) + " (os error " + std::to_string(errnum) + ")";
}

Result<void> spawn_detached(const char* program, std::string_view argument) {
  std::string arg(argument);
  char* argv[] = {const_cast<char*>(program), arg.data(), nullptr};
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, program, nullptr, nullptr, argv, environ);
  if (rc != 0) return err(io_error_text(rc));
  // Reaping keeps the finished child from staying a zombie; a wait interrupted by a signal is
  // retried.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return ok();
}

// A failed spawn is not reported to the caller.
void open_with_system(std::string_view target) { (void)spawn_detached(kSystemOpener, target); }

}  // namespace tovali
