// Looking at processes through /proc. Any of them may end while it is looked at; one that is gone
// mid-look is simply not there: no failure and no exception, only an empty answer.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace tovali::testing {

// The processes running now, in no order.
std::vector<pid_t> live_pids();

// The threads of `pid` running now, in no order; none when the process is gone.
std::vector<pid_t> live_threads(pid_t pid);

// The text of /proc/<pid>/<name> ("status", "task/<tid>/comm"); none when the process is gone.
std::optional<std::string> proc_text(pid_t pid, const std::string& name);

// Where the link /proc/<pid>/<name> points ("ns/mnt", "fd/0"); none when the process is gone or
// the link is not there.
std::optional<std::string> proc_link(pid_t pid, const std::string& name);

// The status of /proc/<pid>/<name> ("root/dev/shm/..." is a file as that process sees it); none when
// the process is gone or nothing is there.
std::optional<struct stat> proc_file_status(pid_t pid, const std::string& name);

// The head of /proc/<pid>/stat, or of one thread's.
struct ProcStat {
  std::string command;  // as the kernel keeps it: at most 15 bytes, and it may hold blanks and ')'
  char state = '?';     // 'R', 'S', 'Z' (ended, not yet collected), ...
  pid_t parent = 0;
  // It has begun to end. A thread is joined only once it has, but may still be listed a moment
  // after, as its command and in any state.
  bool exiting = false;
};
// None when the process is gone.
std::optional<ProcStat> proc_stat(pid_t pid);
// Of thread `tid` of `pid`; none when the thread is gone.
std::optional<ProcStat> thread_stat(pid_t pid, pid_t tid);

}  // namespace tovali::testing
