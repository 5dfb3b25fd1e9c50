#include "tests/support/proc_view.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>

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

std::optional<ProcStat> proc_stat(pid_t pid) {
  std::optional<std::string> text = proc_text(pid, "stat");
  if (!text) return std::nullopt;
  // "pid (command) state parent ..."; the command may itself hold blanks and parentheses.
  const size_t open = text->find('(');
  const size_t close = text->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open || close + 4 > text->size())
    return std::nullopt;
  ProcStat s;
  s.command = text->substr(open + 1, close - open - 1);
  s.state = (*text)[close + 2];
  s.parent = static_cast<pid_t>(std::atoi(text->c_str() + close + 4));
  return s;
}

}  // namespace tovali::testing
