// Thread starts: named, with a chosen stack, refused by the system.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <future>
#include <string>
#include <thread>

#include "base/io_error.h"
#include "base/thread.h"
#include "tests/support/address_space.h"

namespace tovali {
namespace {

using namespace std::chrono_literals;

// Reads the calling thread's name into a zeroed 64-byte buffer; if the call fails, the buffer
// stays zeroed and the result is the empty string.
std::string name_of_current_thread() {
  char name[64] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// The second case shows the name is kept only up to its first 15 characters:
// "a-rather-long-thread-name" is seen as "a-rather-long-t".
TEST(StartThread, RunsTheBodyUnderItsNameCutToWhatTheSystemKeeps) {
  struct Case {
    const char* name;
    const char* seen;
  } cases[] = {{"vpio-mic-emit", "vpio-mic-emit"}, {"a-rather-long-thread-name", "a-rather-long-t"}};
  for (const Case& c : cases) {
    std::promise<std::string> seen;
    Result<std::thread> t = start_thread(c.name, [&] { seen.set_value(name_of_current_thread()); });
    ASSERT_TRUE(t.ok()) << t.error();
    // Joining before the future is read means the body has already set the value, so get() cannot
    // wait.
    t->join();
    EXPECT_EQ(seen.get_future().get(), c.seen);
  }
}

TEST(StartThread, WithoutANameTheThreadKeepsTheOneItInherits) {
  const std::string mine = name_of_current_thread();
  std::promise<std::string> seen;
  // An empty name leaves the thread unrenamed. The thread is detached, so the future is the only
  // wait for the body.
  Result<void> started = start_detached_thread("", [&] { seen.set_value(name_of_current_thread()); });
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_EQ(seen.get_future().get(), mine);
}

// The stack the calling thread was given.
size_t current_stack_size() {
  pthread_attr_t attr;
  size_t size = 0;
  // A failure here yields 0, which fails every EXPECT_GE below because each case asks for at least
  // 1.
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  (void)pthread_attr_getstacksize(&attr, &size);
  pthread_attr_destroy(&attr);
  return size;
}

// A stack of 1 byte is expected to come out at least PTHREAD_STACK_MIN. Size 0 means the system's
// default and is checked only as nonzero.
TEST(RunOnThread, TheBodyRunsToItsEndOnAThreadWithAtLeastTheStackAskedFor) {
  const std::string mine = name_of_current_thread();
  struct Case {
    ThreadOptions options;
    size_t at_least;
    std::string name;
  } cases[] = {
      {{"build-context", 8 << 20}, 8 << 20, "build-context"},
      {{"odd-size", (8 << 20) + 1}, (8 << 20) + 1, "odd-size"},
      {{"tiny", 1}, static_cast<size_t>(PTHREAD_STACK_MIN), "tiny"},
      {{"", 0}, 1, mine},  // the system's default stack, the inherited name
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct Seen {
      std::thread::id id;
      size_t stack = 0;
      std::string name;
      bool finished = false;
    } seen;
    Result<void> r = run_on_thread(c.options, [&seen] {
      seen.id = std::this_thread::get_id();
      seen.stack = current_stack_size();
      seen.name = name_of_current_thread();
      std::this_thread::sleep_for(10ms);  // still running now unless the caller waits for the end
      seen.finished = true;
    });
    ASSERT_TRUE(r.ok()) << r.error();
    // finished is set after a 10 ms sleep, so reading true here shows run_on_thread returned only
    // after the body ended. That is also why seen can be read without locking.
    EXPECT_TRUE(seen.finished);
    EXPECT_NE(seen.id, std::this_thread::get_id());
    EXPECT_GE(seen.stack, c.at_least);
    EXPECT_EQ(seen.name, c.name);
  }
}

TEST(RunOnThread, AStackTheSystemCannotGiveIsAnErrorValueAndNothingRuns) {
  struct Case {
    size_t stack_size;
    int errnum;
  } cases[] = {{size_t(1) << 62, EAGAIN}, {SIZE_MAX, EINVAL}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stack_size);
    bool ran = false;
    Result<void> r = run_on_thread({"too-large", c.stack_size}, [&ran] { ran = true; });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), io_error_text(c.errnum));
    EXPECT_FALSE(ran);
  }
  // And the next start works.
  bool ran = false;
  // A 1 MiB stack after the refused starts shows that a failure leaves later starts unaffected.
  EXPECT_TRUE(run_on_thread({"after", 1 << 20}, [&ran] { ran = true; }).ok());
  EXPECT_TRUE(ran);
}

#ifndef TOVALI_SANITIZED
// Each runs in a fresh child process whose address space holds no further thread stack.
class RefusedThreads : public ::testing::Test {
 protected:
  // The "threadsafe" style runs each death test in a freshly started copy of the test binary, so
  // threads this process already holds do not carry over.
  void SetUp() override { ::testing::FLAGS_gtest_death_test_style = "threadsafe"; }
};

// Each exit code from 2 to 4 names the step that went wrong. The fprintf line is what the regex
// matches, and os error 11 is EAGAIN.
TEST_F(RefusedThreads, AStartIsAnErrorValue) {
  EXPECT_EXIT(
      {
        if (!testing::squeeze_address_space(1 << 20)) std::_Exit(2);
        Result<std::thread> t = start_thread("refused", [] {});
        if (t.ok()) std::_Exit(3);
        std::fprintf(stderr, "refused: %s\n", t.error().c_str());
        Result<void> d = start_detached_thread("", [] {});
        std::_Exit(d.ok() ? 4 : 0);
      },
      ::testing::ExitedWithCode(0), "refused: Resource temporarily unavailable \\(os error 11\\)");
}

TEST_F(RefusedThreads, AStartWithAChosenStackIsAnErrorValue) {
  EXPECT_EXIT(
      {
        if (!testing::squeeze_address_space(1 << 20)) std::_Exit(2);
        Result<void> r = run_on_thread({"refused", 8 << 20}, [] { std::_Exit(3); });
        if (r.ok()) std::_Exit(4);
        std::fprintf(stderr, "refused: %s\n", r.error().c_str());
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "refused: Resource temporarily unavailable \\(os error 11\\)");
}
#endif

}  // namespace
}  // namespace tovali
