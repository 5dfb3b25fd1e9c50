#include "base/thread.h"

#include <pthread.h>

#include <cerrno>
#include <new>
#include <string>
#include <system_error>
#include <utility>

#include "base/io_error.h"

namespace tovali {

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

Result<void> start_detached_thread(std::string_view name, std::function<void()> body) {
  Result<std::thread> thread = start_thread(name, std::move(body));
  if (!thread) return std::move(thread).take_error();
  thread->detach();
  return ok();
}

}  // namespace tovali
