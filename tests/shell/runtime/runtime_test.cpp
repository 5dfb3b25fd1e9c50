// The blocking pool: overlapping tasks, dropped tasks, and a system that refuses it a worker (every
// task is still answered).
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>

#include "shell/runtime/runtime.h"
#include "tests/support/address_space.h"

namespace tovali::runtime {
namespace {

// Starts workers for real until told to refuse.
struct Starter {
  // Read by every start, so a test can switch refusal on and off between submits. refused counts
  // the starts that were refused.
  std::atomic<bool> refuse{false};
  std::atomic<int> refused{0};
  // The starter captures this, so the Starter must outlive the pool it is given to.
  BlockingPool::WorkerStarter get() {
    return [this](std::string_view name, std::function<void()> body) -> Result<std::thread> {
      if (refuse) {
        ++refused;
        return err("no thread for you");
      }
      return start_thread(name, std::move(body));
    };
  }
};

// Gives `pool` one worker, busy until `release` is set.
void occupy_a_worker(BlockingPool& pool, std::promise<void>& release) {
  // Shared: the worker may still be inside set_value when this returns.
  auto running = std::make_shared<std::promise<void>>();
  // Shared so the task lambda can be copied while still waiting on the same release.
  auto released = release.get_future().share();
  pool.submit(
      [running, released] {
        running->set_value();
        released.wait();
      },
      nullptr);
  // Returns only once the task is running, so the worker is busy when the caller goes on.
  running->get_future().get();
}

// With no worker at all, submit calls the failure callback itself, so the answer is ready at once.
// Tasks are numbered from 1 in the order of submit. Once starts are allowed again, the next task
// gets the pool's first thread.
TEST(RefusedWorker, WithNoWorkerRunningTheTaskIsAnsweredAtOnceAndThePoolKeepsServing) {
  Starter starter;
  starter.refuse = true;
  BlockingPool pool(4, starter.get());
  std::atomic<bool> ran{false};
  std::promise<std::string> failure;
  pool.submit([&] { ran = true; }, [&](std::string f) { failure.set_value(f); });
  auto answered = failure.get_future();
  // Answered before spawn returned: nothing was left to answer it later.
  ASSERT_EQ(answered.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(answered.get(), "task 1 could not start a worker: no thread for you");
  EXPECT_FALSE(ran);
  EXPECT_EQ(pool.threads_started(), 0u);

  starter.refuse = false;
  std::promise<void> done;
  pool.submit([&] { done.set_value(); }, [](std::string) { ADD_FAILURE() << "cancelled"; });
  done.get_future().get();
  EXPECT_EQ(pool.threads_started(), 1u);
}

// The second task cannot get a thread of its own (one refusal). It waits in the queue and runs on
// the first worker once released, so no thread is added and nothing is cancelled.
TEST(RefusedWorker, WithAWorkerRunningTheTaskWaitsForIt) {
  Starter starter;
  BlockingPool pool(4, starter.get());
  std::promise<void> release;
  occupy_a_worker(pool, release);

  starter.refuse = true;
  std::promise<void> second;
  std::atomic<bool> cancelled{false};
  pool.submit([&] { second.set_value(); }, [&](std::string) { cancelled = true; });
  EXPECT_EQ(starter.refused, 1);
  release.set_value();
  second.get_future().get();  // run by the first worker once it was free
  EXPECT_FALSE(cancelled);
  EXPECT_EQ(pool.threads_started(), 1u);
}

TEST(RefusedWorker, ATaskWaitingForABusyWorkerIsCancelledAtShutdownLikeAnyQueuedOne) {
  Starter starter;
  BlockingPool pool(4, starter.get());
  std::promise<void> release;
  occupy_a_worker(pool, release);
  starter.refuse = true;
  std::promise<std::string> failure;
  pool.submit([] {}, [&](std::string f) { failure.set_value(f); });
  // Shutdown cancels the queued task, numbered 2 after the occupying one. Releasing the first
  // worker afterwards lets it finish.
  pool.shutdown();
  EXPECT_EQ(failure.get_future().get(), "task 2 was cancelled");
  release.set_value();
}

#ifndef TOVALI_SANITIZED
TEST(RefusedWorker, NoRoomForAWorkerStackIsAnAnswerNotAnAbort) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_EXIT(
      {
        BlockingPool pool(4);
        if (!testing::squeeze_address_space(1 << 20)) std::_Exit(2);
        std::string failure;
        pool.submit([] {}, [&](std::string f) { failure = std::move(f); });
        std::fprintf(stderr, "answered: %s\n", failure.c_str());
        std::_Exit(failure.empty() ? 3 : 0);
      },
      ::testing::ExitedWithCode(0),
      "answered: task 1 could not start a worker: Resource temporarily unavailable \\(os error 11\\)");
}
#endif

TEST(BlockingPool, OverlappingTasksRunAtTheSameTime) {
  runtime::BlockingPool pool(8);
  // Each task waits at the barrier for the other. Both promises are set only if two workers run at
  // the same time, and with one worker the 10-second waits would time out.
  std::barrier meet(2);
  std::promise<void> a, b;
  pool.submit(
      [&] {
        meet.arrive_and_wait();
        a.set_value();
      },
      nullptr);
  pool.submit(
      [&] {
        meet.arrive_and_wait();
        b.set_value();
      },
      nullptr);
  EXPECT_EQ(a.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(b.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST(BlockingPool, DroppedTasksReportCancellationAndNeverRun) {
  // One worker, held by the first task, so the second task can only be queued. shutdown drops it
  // unrun, and the release afterwards frees the worker.
  runtime::BlockingPool pool(1);
  std::promise<void> release;
  auto released = release.get_future().share();
  pool.submit([released] { released.wait(); }, nullptr);
  std::atomic<bool> ran{false};
  std::promise<std::string> cancelled;
  pool.submit([&] { ran = true; }, [&](std::string f) { cancelled.set_value(f); });
  pool.shutdown();
  release.set_value();
  EXPECT_EQ(cancelled.get_future().get(), "task 2 was cancelled");
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace tovali::runtime
