// The start-up fault handlers leave every fault but the main thread's stack overflow to whoever
// handled it before: a sanitizer's report, or the default action.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>

#include <cstdlib>

#include <thread>

#include "src/app/startup.h"
#include "tests/support/address_space.h"

namespace tovali {
namespace {

// A store to a page that allows no access: a plain SEGV that no sanitizer check catches first.
[[gnu::noinline]] void fault() {
  void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) std::_Exit(2);
  *static_cast<volatile int*>(page) = 1;
}

void fault_on_another_thread() { std::thread(fault).join(); }

#if defined(TOVALI_ASAN)
#define EXPECT_FAULT_REPORTED(statement) EXPECT_DEATH(statement, "AddressSanitizer: SEGV")
#elif defined(TOVALI_TSAN)
#define EXPECT_FAULT_REPORTED(statement) EXPECT_DEATH(statement, "ThreadSanitizer: SEGV")
#else
#define EXPECT_FAULT_REPORTED(statement) EXPECT_EXIT(statement, ::testing::KilledBySignal(SIGSEGV), "")
#endif

class FaultHandlers : public ::testing::Test {
 protected:
  void SetUp() override { ::testing::FLAGS_gtest_death_test_style = "threadsafe"; }
};

TEST_F(FaultHandlers, AFaultOnAnotherThreadReachesThePreviousHandler) {
  EXPECT_FAULT_REPORTED({
    process_startup();
    fault_on_another_thread();
  });
}

TEST_F(FaultHandlers, AFaultOnTheMainThreadThatIsNoOverflowReachesThePreviousHandler) {
  EXPECT_FAULT_REPORTED({
    process_startup();
    fault();
  });
}

TEST_F(FaultHandlers, StartingUpTwiceDoesNotChainTheHandlerToItself) {
  EXPECT_FAULT_REPORTED({
    process_startup();
    process_startup();
    fault_on_another_thread();
  });
}

}  // namespace
}  // namespace tovali
