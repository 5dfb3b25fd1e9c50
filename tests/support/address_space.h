// Making thread starts fail for real: a child process whose address space has no room left for
// another thread's stack. Sanitizer builds reserve their shadow memory up front and die on their
// own when a mapping fails, so these tests run only in the plain build.
#pragma once

#include <sys/resource.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <cstddef>
#include <fstream>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#define TOVALI_ASAN 1
#elif defined(__SANITIZE_THREAD__)
#define TOVALI_TSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TOVALI_ASAN 1
#elif __has_feature(thread_sanitizer)
#define TOVALI_TSAN 1
#endif
#endif
#if defined(TOVALI_ASAN) || defined(TOVALI_TSAN)
#define TOVALI_SANITIZED 1
#endif

namespace tovali::testing {

// Limits the address space to what is mapped now plus `headroom` bytes; false when it cannot.
// The hard limit stays, so the old soft limit can be put back.
inline bool squeeze_address_space(size_t headroom, rlimit* saved = nullptr) {
#ifdef __GLIBC__
  // A thread's first allocation can map a new 64 MiB malloc arena at any moment; one that lands
  // between reading the size and setting the limit would leave no room at all. One arena for all.
  (void)::mallopt(M_ARENA_MAX, 1);
#endif
  std::ifstream status("/proc/self/status");
  std::string key;
  size_t kib = 0;
  while (status >> key) {
    if (key == "VmSize:") {
      status >> kib;
      break;
    }
  }
  if (kib == 0) return false;
  rlimit old{};
  if (::getrlimit(RLIMIT_AS, &old) != 0) return false;
  if (saved) *saved = old;
  rlimit squeezed = old;
  squeezed.rlim_cur = kib * 1024 + headroom;
  return ::setrlimit(RLIMIT_AS, &squeezed) == 0;
}

}  // namespace tovali::testing
