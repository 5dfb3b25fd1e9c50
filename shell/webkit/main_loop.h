// Running work on the GTK main loop from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "base/result.h"

namespace tovali::shell::webkit {

// Set once by the thread that runs the loop.
void set_main_thread();
bool on_main_thread();

// Queues `f` on the main loop (always queued, also from the main thread).
void post_to_main(std::function<void()> f);

// Runs `f` on the main loop and returns its result: at once when already there, else waits.
template <class T>
Result<T> call_on_main(std::function<Result<T>()> f) {
  if (on_main_thread()) return f();
  auto done = std::make_shared<std::promise<Result<T>>>();
  auto answer = done->get_future();
  post_to_main([done, f = std::move(f)] { done->set_value(f()); });
  // The loop may have ended (the process is exiting): do not wait for ever.
  if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
    return err("window operation timed out: the main loop did not run it");
  return answer.get();
}

}  // namespace tovali::shell::webkit
