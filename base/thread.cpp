#include "base/thread.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "base/io_error.h"

namespace tovali {
namespace {

struct ThreadStart {
  std::string name;
  std::function<void()> body;
};

// noexcept: an exception escaping the body ends the process as it would on a std::thread.
void* run_thread_start(void* arg) noexcept {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
  if (!start->name.empty()) set_current_thread_name(start->name);
  start->body();
  return nullptr;
}

// pthread refuses stacks below its minimum and, on some systems, stacks that are not whole pages.
// None when rounding up would overflow.
std::optional<size_t> whole_stack_size(size_t wanted) {
  const long page_size = ::sysconf(_SC_PAGESIZE);
  const size_t page = page_size > 0 ? static_cast<size_t>(page_size) : 4096;
  const size_t size = std::max(wanted, static_cast<size_t>(PTHREAD_STACK_MIN));
  if (size > SIZE_MAX - (page - 1)) return std::nullopt;
  return (size + page - 1) / page * page;
}

}  // namespace

void set_current_thread_name(std::string_view name) {
#ifdef __APPLE__
  std::string text(name.substr(0, 63));
  (void)pthread_setname_np(text.c_str());
#else
  std::string text(name.substr(0, 15));  // the kernel keeps 15 bytes and refuses longer names
  (void)pthread_setname_np(pthread_self(), text.c_str());
#endif
}

Result<std::thread> start_thread(std::string_view name, std::function<void()> body) {
  // std::thread reports a refused start by throwing; this is the one place that turns it into a value.
  try {
    return std::thread([name = std::string(name), body = std::move(body)] {
      if (!name.empty()) set_current_thread_name(name);
      body();
    });
  } catch (const std::system_error& e) {
    return err(io_error_text(e.code().value()));
  } catch (const std::bad_alloc&) {
    return err(io_error_text(ENOMEM));
  }
}

Result<void> run_on_thread(const ThreadOptions& options, std::function<void()> body) {
  size_t stack_size = 0;
  if (options.stack_size != 0) {
    std::optional<size_t> whole = whole_stack_size(options.stack_size);
    if (!whole) return err(io_error_text(EINVAL));
    stack_size = *whole;
  }
  std::unique_ptr<ThreadStart> start;
  try {
    start = std::make_unique<ThreadStart>(ThreadStart{std::string(options.name), std::move(body)});
  } catch (const std::bad_alloc&) {
    return err(io_error_text(ENOMEM));
  }
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return err(io_error_text(rc));
  int rc = stack_size != 0 ? pthread_attr_setstacksize(&attr, stack_size) : 0;
  pthread_t thread;
  if (rc == 0) rc = pthread_create(&thread, &attr, run_thread_start, start.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return err(io_error_text(rc));
  (void)start.release();  // the thread owns it now
  (void)pthread_join(thread, nullptr);
  return ok();
}

Result<void> start_detached_thread(std::string_view name, std::function<void()> body) {
  Result<std::thread> thread = start_thread(name, std::move(body));
  if (!thread) return std::move(thread).take_error();
  thread->detach();
  return ok();
}

}  // namespace tovali
