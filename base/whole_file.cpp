#include "base/whole_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/io_error.h"

namespace tovali {

Result<std::string> read_whole_file(const std::string& path) {
  // Non-blocking, so that a FIFO put in the file's place cannot hold the caller in the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return err("cannot read " + path + ": " + io_error_text(errno));
  std::string problem;
  std::string text;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    problem = io_error_text(errno);
  } else if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    // A device or a FIFO could be read for ever; a directory fails on the read with the system's error.
    problem = "not a regular file";
  } else {
    char buf[16384];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) problem = io_error_text(errno);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  if (!problem.empty()) return err("cannot read " + path + ": " + problem);
  return text;
}

}  // namespace tovali
