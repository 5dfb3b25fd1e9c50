#include "tests/support/proc_view.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "base/whole_file.h"

namespace tovali::testing {
namespace {

std::string proc_path(pid_t pid, const std::string& name) { return "/proc/" + std::to_string(pid) + "/" + name; }

// The entries of `dir` named by a number above 0.
std::vector<pid_t> numbered_entries(const std::string& dir) {
  std::vector<pid_t> found;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return found;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    const long n = std::strtol(e->d_name, &end, 10);
    if (n > 0 && *end == '\0') found.push_back(static_cast<pid_t>(n));
  }
  ::closedir(d);
  return found;
}

// The kernel's mark of a task that has begun to end.
constexpr unsigned long kExiting = 0x4;

std::optional<ProcStat> parsed_stat(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  // "pid (command) state parent group session tty tty-group flags ..."; the command may itself
  // hold blanks and parentheses.
  const size_t open = text->find('(');
  const size_t close = text->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  ProcStat s;
  s.command = text->substr(open + 1, close - open - 1);
  std::istringstream rest(text->substr(close + 1));
  long group = 0, session = 0, tty = 0, tty_group = 0;
  unsigned long flags = 0;
  if (!(rest >> s.state >> s.parent >> group >> session >> tty >> tty_group >> flags)) return std::nullopt;
  s.exiting = (flags & kExiting) != 0;
  return s;
}

}  // namespace

std::vector<pid_t> live_pids() { return numbered_entries("/proc"); }

std::vector<pid_t> live_threads(pid_t pid) { return numbered_entries(proc_path(pid, "task")); }

std::optional<std::string> proc_text(pid_t pid, const std::string& name) {
  // Plain reads: a process that ends between the open and the read fails the read (ESRCH), which
  // a stream would throw out of its buffer.
  Result<std::string> text = read_whole_file(proc_path(pid, name));
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::optional<std::string> proc_link(pid_t pid, const std::string& name) {
  char target[4096];
  const ssize_t n = ::readlink(proc_path(pid, name).c_str(), target, sizeof target);
  if (n < 0 || static_cast<size_t>(n) == sizeof target) return std::nullopt;
  return std::string(target, static_cast<size_t>(n));
}

std::optional<struct stat> proc_file_status(pid_t pid, const std::string& name) {
  struct stat st {};
  if (::stat(proc_path(pid, name).c_str(), &st) != 0) return std::nullopt;
  return st;
}

std::optional<ProcStat> proc_stat(pid_t pid) { return parsed_stat(proc_text(pid, "stat")); }

std::optional<ProcStat> thread_stat(pid_t pid, pid_t tid) {
  return parsed_stat(proc_text(pid, "task/" + std::to_string(tid) + "/stat"));
}

}  // namespace tovali::testing
