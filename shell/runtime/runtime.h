// Stand-in for the async runtime: a pool of blocking workers that grows on demand.
// A task that is dropped without running (the pool shut down, or no worker could be started
// and none exists) reports its failure instead.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/thread.h"

namespace tovali::runtime {

class BlockingPool {
 public:
  using Work = std::function<void()>;
  // Receives the runtime's description of the failure, e.g. "task 3 was cancelled".
  using OnCancel = std::function<void(std::string failure)>;

  // Starts a worker; start_thread unless a test needs starts to fail.
  using WorkerStarter = ThreadStarter;

  explicit BlockingPool(size_t max_threads = 64, WorkerStarter start_worker = start_thread);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues `work`; a free worker takes it, or a new one is started below the cap. When the
  // system refuses a new worker the task waits for a running one, or, with none running, is
  // answered through `on_cancel` at once.
  void submit(Work work, OnCancel on_cancel);

  // Stops taking tasks: the queued ones and every later one are cancelled. Running ones finish.
  void shutdown();

  size_t threads_started() const;

 private:
  struct Task {
    uint64_t id;
    Work work;
    OnCancel on_cancel;
  };
  void worker_loop();

  const size_t max_threads_;
  const WorkerStarter start_worker_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> queue_;
  std::vector<std::thread> workers_;
  size_t idle_ = 0;
  uint64_t next_id_ = 1;
  bool shut_down_ = false;
};

}  // namespace tovali::runtime
