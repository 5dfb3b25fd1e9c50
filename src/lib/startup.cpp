/*
 * Prepares the process before anything else runs. Descriptors 0 to 2 are made valid, SIGPIPE is
 * ignored and the fatal handlers are installed. Then a SIGSEGV/SIGBUS handler on its own signal
 * stack reports faults near the bottom of the main thread's stack as a stack overflow.
 */
#include "src/lib/startup.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cerrno>
#include <cstring>

#include "src/lib/base/fatal.h"

namespace tovali {
namespace {

uintptr_t g_stack_guard_low = 0, g_stack_guard_high = 0;

void write_err(const char* s) { (void)!::write(STDERR_FILENO, s, std::strlen(s)); }

// Tells a stack overflow of the main thread apart from other faults, then dies by the signal.
void on_fault(int sig, siginfo_t* info, void*) {
  auto addr = reinterpret_cast<uintptr_t>(info->si_addr);
  if (addr >= g_stack_guard_low && addr < g_stack_guard_high) {
    write_err("\nthread 'main' has overflowed its stack\nfatal runtime error: stack overflow\n");
    std::abort();
  }
  signal(sig, SIG_DFL);  // returning re-runs the faulting instruction under the default action
}

void install_stack_guard() {
  // The handler needs a separate stack, because an overflow fault leaves no room on the thread's
  // own stack.
  static char alt_stack[64 * 1024];
  stack_t ss{};
  ss.ss_sp = alt_stack;
  ss.ss_size = sizeof alt_stack;
  sigaltstack(&ss, nullptr);

  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* addr = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&attr, &addr, &size) == 0) {
      auto low = reinterpret_cast<uintptr_t>(addr);
      long page = sysconf(_SC_PAGESIZE);
      // The range is one page on either side of the stack's lowest address: with 4096-byte pages
      // and the stack at 0x7000000, faults from 0x6fff000 up to 0x7001000 count as overflow.
      g_stack_guard_low = low - static_cast<uintptr_t>(page);
      g_stack_guard_high = low + static_cast<uintptr_t>(page);
    }
    pthread_attr_destroy(&attr);
  }

  struct sigaction sa{};
  sa.sa_sigaction = on_fault;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGSEGV, &sa, nullptr);
  sigaction(SIGBUS, &sa, nullptr);
}

}  // namespace

void process_startup() {
  for (int fd = 0; fd <= 2; ++fd) {
    // A closed standard descriptor is pointed at /dev/null, so files opened later cannot take
    // descriptors 0 to 2.
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      int opened = ::open("/dev/null", O_RDWR);
      if (opened < 0) std::abort();
      if (opened != fd) {
        ::dup2(opened, fd);
        ::close(opened);
      }
    }
  }
  signal(SIGPIPE, SIG_IGN);
  install_fatal_handlers();
  install_stack_guard();
  pthread_setname_np(pthread_self(), "main");
}

}  // namespace tovali
