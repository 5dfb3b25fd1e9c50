// Starting threads: a start the system refuses is an error value, never an exception or abort.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>
#include <thread>

#include "base/result.h"

namespace tovali {

// Runs `body` on a new thread named `name` (unnamed when empty; cut to what the system allows).
// The error is the system's reason, e.g. "Resource temporarily unavailable (os error 11)".
Result<std::thread> start_thread(std::string_view name, std::function<void()> body);

// The same, detached: nothing joins it.
Result<void> start_detached_thread(std::string_view name, std::function<void()> body);

// A thread that the defaults do not fit.
struct ThreadOptions {
  std::string_view name;  // as for start_thread
  size_t stack_size = 0;  // in bytes, at least; 0: the system's default
};

// Runs `body` on a new thread started with `options` and waits until it has ended: for work that
// needs more stack than the calling thread has. A refused start is an error value, as for start_thread.
Result<void> run_on_thread(const ThreadOptions& options, std::function<void()> body);

// Names the calling thread; cut to what the system allows.
void set_current_thread_name(std::string_view name);

// How a module starts its threads, so that a test can hand it a starter that refuses: start_thread
// and start_detached_thread in the program.
using ThreadStarter = std::function<Result<std::thread>(std::string_view name, std::function<void()> body)>;
using DetachedThreadStarter = std::function<Result<void>(std::string_view name, std::function<void()> body)>;

}  // namespace tovali
