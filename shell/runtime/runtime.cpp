/*
 * Runs blocking work on a pool of threads that is capped in size and grows only when no idle
 * worker is free for a queued task. One mutex guards the queue, the worker list, the idle count,
 * the id counter and the shutdown flag, and one condition variable wakes the workers. Every task
 * either runs its work once or is handed to its cancel callback once. Callbacks and work always
 * run with the mutex released.
 */
#include "shell/runtime/runtime.h"

#include <utility>

namespace tovali::runtime {

BlockingPool::BlockingPool(size_t max_threads, WorkerStarter start_worker)
    : max_threads_(max_threads == 0 ? 1 : max_threads), start_worker_(std::move(start_worker)) {}

BlockingPool::~BlockingPool() {
  shutdown();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    // The workers are joined outside the lock because each one has to take mu_ to see the shutdown
    // and return.
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
}

void BlockingPool::submit(Work work, OnCancel on_cancel) {
  std::unique_lock lock(mu_);
  // The id is used up even for a refused task, so each failure message names a distinct task.
  uint64_t id = next_id_++;
  if (shut_down_) {
    lock.unlock();
    if (on_cancel) on_cancel("task " + std::to_string(id) + " was cancelled");
    return;
  }
  queue_.push_back(Task{id, std::move(work), std::move(on_cancel)});
  // The queue now includes this task, so with idle 1 and queue 1 one waiting worker is enough to
  // take it.
  if (idle_ >= queue_.size()) {
    cv_.notify_one();
    return;
  }
  if (workers_.size() >= max_threads_) return;
  // The new thread blocks on mu_ at the start of worker_loop until this call unlocks.
  Result<std::thread> worker = start_worker_("blocking-pool", [this] { worker_loop(); });
  if (worker) {
    workers_.push_back(std::move(*worker));
    return;
  }
  // A running worker takes the task once it is free; with none, nothing ever would.
  if (!workers_.empty()) return;
  // The back is the task pushed above, because the lock has been held since then.
  Task task = std::move(queue_.back());
  queue_.pop_back();
  lock.unlock();
  if (task.on_cancel) task.on_cancel("task " + std::to_string(id) + " could not start a worker: " + worker.error());
}

void BlockingPool::shutdown() {
  std::deque<Task> dropped;
  {
    std::lock_guard lock(mu_);
    shut_down_ = true;
    // Swapping the queue out under the lock lets the callbacks run unlocked, so a callback that
    // submits again is cancelled at once and does not deadlock.
    dropped.swap(queue_);
  }
  cv_.notify_all();
  for (auto& t : dropped)
    if (t.on_cancel) t.on_cancel("task " + std::to_string(t.id) + " was cancelled");
}

size_t BlockingPool::threads_started() const {
  std::lock_guard lock(mu_);
  return workers_.size();
}

void BlockingPool::worker_loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    cv_.wait(lock, [this] { return shut_down_ || !queue_.empty(); });
    --idle_;
    // Shutdown empties the queue and submit queues nothing after it, so an empty queue here means
    // the pool has shut down.
    if (queue_.empty()) return;  // shut down
    Task task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task.work();
    // The work's captures are destroyed before the lock is taken again, so their destructors never
    // run under mu_.
    task = Task{};
    lock.lock();
  }
}

}  // namespace tovali::runtime
