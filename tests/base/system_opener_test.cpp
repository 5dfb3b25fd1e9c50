// The children of spawn_detached: reaped while others still run, the system's error for a program
// that is not there, and what happens when no thread can start.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/io_error.h"
#include "base/system_opener.h"
#include "base/thread.h"
#include "tests/support/address_space.h"
#include "tests/support/proc_view.h"

namespace tovali {
namespace {

using namespace std::chrono_literals;

// The children of this process that run "true" or "sleep", in `state` ('Z': ended but not
// collected) or in any state ('*').
std::vector<pid_t> children(char state) {
  std::vector<pid_t> found;
  for (pid_t pid : testing::live_pids()) {
    std::optional<testing::ProcStat> s = testing::proc_stat(pid);
    if (!s || (s->command != "true" && s->command != "sleep")) continue;
    if (s->parent == ::getpid() && (state == '*' || s->state == state)) found.push_back(pid);
  }
  return found;
}

// Waits until `done` holds, looking again every 20 ms; gives up only after a minute.
template <class F>
bool eventually(F done) {
  for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

TEST(SpawnDetached, EndedChildrenAreCollectedWhileALongOneStillRuns) {
  ASSERT_TRUE(spawn_detached("sleep", "600").ok());
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(spawn_detached("true", "x").ok());
  ASSERT_TRUE(eventually([] { return children('Z').empty() && children('*').size() == 1; }))
      << children('Z').size() << " zombies, " << children('*').size() << " children";
  // The long one is collected too once it ends.
  for (pid_t pid : children('*')) ::kill(pid, SIGKILL);
  EXPECT_TRUE(eventually([] { return children('*').empty(); }));
}

TEST(SpawnDetached, AProgramThatIsNotThereIsTheSystemsError) {
  Result<void> r = spawn_detached("tovali-no-such-program", "x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), io_error_text(ENOENT));
}

#ifndef TOVALI_SANITIZED
// Each runs in a fresh child process whose address space holds no further thread stack.
class SpawnDetachedWithThreadsRefused : public ::testing::Test {
 protected:
  void SetUp() override { ::testing::FLAGS_gtest_death_test_style = "threadsafe"; }
};

TEST_F(SpawnDetachedWithThreadsRefused, WithoutAReaperNothingIsSpawnedUntilOneCanStart) {
  EXPECT_EXIT(
      {
        rlimit saved{};
        if (!testing::squeeze_address_space(1 << 20, &saved)) std::_Exit(2);
        Result<void> r = spawn_detached("true", "x");
        if (r.ok() || !children('*').empty()) std::_Exit(3);
        std::fprintf(stderr, "refused: %s\n", r.error().c_str());
        if (::setrlimit(RLIMIT_AS, &saved) != 0) std::_Exit(4);
        if (!spawn_detached("true", "x").ok()) std::_Exit(5);
        std::_Exit(eventually([] { return children('*').empty(); }) ? 0 : 6);
      },
      ::testing::ExitedWithCode(0), "refused: Resource temporarily unavailable \\(os error 11\\)");
}

TEST_F(SpawnDetachedWithThreadsRefused, OnceTheReaperRunsSpawningNeedsNoThread) {
  EXPECT_EXIT(
      {
        if (!spawn_detached("true", "x").ok()) std::_Exit(2);
        if (!testing::squeeze_address_space(1 << 20)) std::_Exit(3);
        if (start_thread("refused", [] {}).ok()) std::_Exit(4);
        for (int i = 0; i < 20; ++i)
          if (!spawn_detached("true", "x").ok()) std::_Exit(5);
        std::_Exit(eventually([] { return children('*').empty(); }) ? 0 : 6);
      },
      ::testing::ExitedWithCode(0), "");
}
#endif

}  // namespace
}  // namespace tovali
