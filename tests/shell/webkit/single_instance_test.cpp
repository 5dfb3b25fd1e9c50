// The single-instance hand-over when its accept thread cannot start.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/io_error.h"
#include "shell/webkit/single_instance.h"
#include "tests/support/address_space.h"

namespace {

using tovali::Result;
using tovali::shell::webkit::SingleInstance;

// Stands in for the thread starter handed to serve: it never starts a thread and always fails with
// the EAGAIN error text, so the hand-over thread fails to start on every run.
Result<std::thread> refuse(std::string_view, std::function<void()>) {
  return tovali::err(tovali::io_error_text(EAGAIN));
}

// Each test gets its own fresh directory under /tmp for the lock and socket, and TearDown deletes
// it again.
class RefusedHandOver : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the XXXXXX in place, so the template has to be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/tovali-si-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(RefusedHandOver, TheInstanceGoesOnAloneAndALaterLaunchFailsClearly) {
  auto first = SingleInstance::claim(dir_, "app");
  ASSERT_TRUE(first && (*first)->primary());
  bool called = false;
  // The callback only sets called, so it stays false unless some URL reaches this instance.
  auto served = (*first)->serve([&](std::vector<std::string>) { called = true; }, refuse);
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error(), "cannot start the hand-over thread, so later launches cannot pass their URLs: " +
                                tovali::io_error_text(EAGAIN));
  // No socket is left for a later launch to wait on; the lock still makes it a secondary.
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/app.sock"));
  auto second = SingleInstance::claim(dir_, "app");
  ASSERT_TRUE(second);
  EXPECT_FALSE((*second)->primary());
  auto forwarded = (*second)->forward({"tovali://x"}, std::chrono::milliseconds(100));
  ASSERT_FALSE(forwarded);
  // rfind with position 0 only matches at the start, so this checks that the error begins with the
  // prefix, whatever reason follows it.
  EXPECT_EQ(forwarded.error().rfind("cannot reach the running instance: ", 0), 0u) << forwarded.error();
  EXPECT_FALSE(called);
  // Giving the instance up still frees the lock for a successor.
  (*first)->release();
  auto next = SingleInstance::claim(dir_, "app");
  ASSERT_TRUE(next);
  EXPECT_TRUE((*next)->primary());
}

#ifndef TOVALI_SANITIZED
// Runs in the death-test child, where each exit code names the step that went wrong: 2 for the
// claim, 3 for the squeeze and 4 if serve succeeded. Code 0 means serve returned an error, whose
// text the regex then checks on stderr.
void serve_squeezed(const std::string& dir) {
  auto first = SingleInstance::claim(dir, "app");
  if (!first || !(*first)->primary()) std::_Exit(2);
  // Shrinks the address space before serve, so that serve's own thread starter really fails
  // instead of the stub.
  if (!tovali::testing::squeeze_address_space(1 << 20)) std::_Exit(3);
  auto served = (*first)->serve([](std::vector<std::string>) {});
  if (served) std::_Exit(4);
  std::fprintf(stderr, "single instance: %s\n", served.error().c_str());
  std::_Exit(0);
}

TEST_F(RefusedHandOver, ARealRefusalIsAnErrorValue) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_EXIT(serve_squeezed(dir_), ::testing::ExitedWithCode(0),
              "single instance: cannot start the hand-over thread.*Resource temporarily unavailable");
}
#endif

}  // namespace
