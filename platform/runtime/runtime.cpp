/*
 * Runs blocking work on a pool that starts threads only when needed, up to max_threads_. spawn
 * queues a task, then either wakes an idle worker or starts a new one. shutdown empties the queue,
 * calls each dropped task's on_cancel, and makes workers exit once no work is queued. The
 * destructor shuts down and then joins every worker.
 */
#include "platform/runtime/runtime.h"

#include <utility>

namespace tovali::runtime {

// A limit of 0 is raised to 1 so queued work can always run.
BlockingPool::BlockingPool(size_t max_threads) : max_threads_(max_threads == 0 ? 1 : max_threads) {}

BlockingPool::~BlockingPool() {
  shutdown();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
}

void BlockingPool::spawn(Work work, OnCancel on_cancel) {
  std::unique_lock lock(mu_);
  uint64_t id = next_id_++;
  if (shut_down_) {
    lock.unlock();
    if (on_cancel) on_cancel("task " + std::to_string(id) + " was cancelled");
    return;
  }
  queue_.push_back(Task{id, std::move(work), std::move(on_cancel)});
  // Example: 2 idle workers with 2 queued tasks wakes one worker; 1 idle worker with 2 queued
  // starts a thread if the limit allows, otherwise the task waits.
  if (idle_ >= queue_.size()) {
    cv_.notify_one();
    return;
  }
  if (workers_.size() < max_threads_) {
    workers_.emplace_back([this] { worker_loop(); });
  }
}

void BlockingPool::shutdown() {
  std::deque<Task> dropped;
  {
    std::lock_guard lock(mu_);
    shut_down_ = true;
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
    if (queue_.empty()) return;  // shut down
    Task task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task.work();
    // Destroys the finished task's captures before the lock is taken again.
    task = Task{};
    lock.lock();
  }
}

}  // namespace tovali::runtime
