#include "src/app/startup.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/fatal.h"
#include "base/thread.h"

namespace tovali {
namespace {

uintptr_t g_stack_guard_low = 0, g_stack_guard_high = 0;
// Whoever handled these signals before us (a sanitizer's reporter, or the default action).
struct sigaction g_previous_segv {
}, g_previous_bus{};

void write_err(const char* s) { (void)!::write(STDERR_FILENO, s, std::strlen(s)); }

// Tells a stack overflow of the main thread apart from other faults; every other fault goes to
// the previous handler, so a sanitizer still reports faults on any thread.
void on_fault(int sig, siginfo_t* info, void* context) {
  auto addr = reinterpret_cast<uintptr_t>(info->si_addr);
  if (addr >= g_stack_guard_low && addr < g_stack_guard_high) {
    write_err("fatal: the main thread overflowed its stack\n");
    std::abort();
  }
  const struct sigaction& previous = sig == SIGSEGV ? g_previous_segv : g_previous_bus;
  if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
    previous.sa_sigaction(sig, info, context);
    return;
  }
  if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
    previous.sa_handler(sig);
    return;
  }
  signal(sig, SIG_DFL);  // returning re-runs the faulting instruction under the default action
}

void install_stack_guard() {
  // An alternate stack that is already set (a sanitizer's) serves our handler as well.
  stack_t current{};
  if (sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) != 0) {
    static char alt_stack[64 * 1024];
    stack_t ss{};
    ss.ss_sp = alt_stack;
    ss.ss_size = sizeof alt_stack;
    sigaltstack(&ss, nullptr);
  }

  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* addr = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&attr, &addr, &size) == 0) {
      auto low = reinterpret_cast<uintptr_t>(addr);
      long page = sysconf(_SC_PAGESIZE);
      g_stack_guard_low = low - static_cast<uintptr_t>(page);
      g_stack_guard_high = low + static_cast<uintptr_t>(page);
    }
    pthread_attr_destroy(&attr);
  }

  struct sigaction sa {};
  sa.sa_sigaction = on_fault;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  // A second start-up in one process must not chain the handler to itself.
  struct sigaction previous {};
  if (sigaction(SIGSEGV, &sa, &previous) == 0 && previous.sa_sigaction != on_fault) g_previous_segv = previous;
  if (sigaction(SIGBUS, &sa, &previous) == 0 && previous.sa_sigaction != on_fault) g_previous_bus = previous;
}

}  // namespace

void process_startup() {
  for (int fd = 0; fd <= 2; ++fd) {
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
  set_current_thread_name("main");
}

}  // namespace tovali
