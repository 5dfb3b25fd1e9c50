#include "base/system_opener.h"

#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/thread.h"

namespace tovali {
namespace {

// One thread for the life of the process reaps every child that spawn_detached starts. It is
// started before the first child, so a child never exists without someone to reap it, and later
// spawns need no thread at all.
class ChildReaper {
 public:
  // Started once; a start the system refuses is retried by the next caller.
  Result<void> ensure_running() {
    std::lock_guard lock(mu_);
    if (running_) return ok();
    Result<void> started = start_detached_thread("child-reaper", [this] { loop(); });
    if (!started) return started;
    running_ = true;
    return ok();
  }

  void adopt(pid_t pid) {
    {
      std::lock_guard lock(mu_);
      children_.push_back(pid);
    }
    cv_.notify_one();
  }

 private:
  // Children may end in any order, so none is waited for alone: each pass collects every one
  // that has ended and looks again shortly while some still run.
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return !children_.empty(); });
      std::vector<pid_t> pending;
      pending.swap(children_);
      lock.unlock();
      std::vector<pid_t> running;
      for (pid_t pid : pending) {
        int status = 0;
        pid_t r;
        do {
          r = ::waitpid(pid, &status, WNOHANG);
        } while (r < 0 && errno == EINTR);
        if (r == 0) running.push_back(pid);  // r < 0: already collected by someone else
      }
      lock.lock();
      children_.insert(children_.end(), running.begin(), running.end());
      if (!running.empty()) cv_.wait_for(lock, std::chrono::milliseconds(200));
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<pid_t> children_;
  bool running_ = false;
};

// Never destroyed: its thread runs until the process ends.
ChildReaper& child_reaper() {
  static ChildReaper* reaper = new ChildReaper;
  return *reaper;
}

}  // namespace

Result<void> spawn_detached(const char* program, std::string_view argument) {
  ChildReaper& reaper = child_reaper();
  if (Result<void> running = reaper.ensure_running(); !running) return running;
  SpawnRequest request{.program = program, .args = {std::string(argument)}, .search_path = true};
  Result<SpawnedChild> child = spawn_process(request);
  if (!child) return std::move(child).take_error();
  reaper.adopt(child->pid);
  return ok();
}

void open_with_system(std::string_view target) { (void)spawn_detached(kSystemOpener, target); }

}  // namespace tovali
