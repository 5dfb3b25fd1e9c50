// The process runner: exit codes, captured and discarded streams, empty input, polling, killing.
#include "src/virtual_mic/process_runner.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <sys/wait.h>

#include <cerrno>

#include "tests/virtual_mic/install_fixture.h"

namespace tovali::proc {
namespace {

using tovali::virtual_mic::testing::TempDir;

TEST(ProcessRunner, ExitCodeAndBothStreams) {
  TempDir t;
  auto tool = t.script("tool", "printf 'out'; printf 'err' >&2; exit 7\n");
  // run() with no arguments and default options; a non-zero exit still counts as success, and the
  // code 7 arrives in exit_code.
  auto done = run(tool, {});
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->exit_code, 7);
  EXPECT_EQ(done->out, "out");
  EXPECT_EQ(done->err, "err");
}

TEST(ProcessRunner, ArgumentsArriveAsGiven) {
  TempDir t;
  // Each argument is printed between angle brackets, so an empty argument shows as "<>" and any
  // split or merged argument changes the bracket pairs.
  auto tool = t.script("tool", "for a in \"$@\"; do printf '<%s>' \"$a\"; done\n");
  // A space, an empty string, both quote kinds and a backslash are expected to reach the script
  // unchanged, with nothing re-parsing them.
  auto done = run(tool, {"a b", "", "q\"'\\"});
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->out, "<a b><><q\"'\\>");
}

TEST(ProcessRunner, SignalGivesMinusOne) {
  TempDir t;
  // The shell kills itself with SIGKILL. A death by signal is reported as exit code -1, while
  // output written before it is still captured.
  auto tool = t.script("tool", "printf before; kill -9 $$\n");
  auto done = run(tool, {});
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->exit_code, -1);
  EXPECT_EQ(done->out, "before");
}

// Each stream well past a pipe's capacity, written at the same time: collecting must not block.
TEST(ProcessRunner, LargeOutputOnBothStreams) {
  TempDir t;
  // Both writers run at once, one in the background. If the runner drained one pipe to its end
  // before touching the other, the other writer would fill its pipe and both sides would wait
  // forever.
  auto tool = t.script("tool", "head -c 300000 /dev/zero & head -c 200000 /dev/zero >&2; wait\n");
  auto done = run(tool, {});
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->exit_code, 0);
  EXPECT_EQ(done->out.size(), 300000u);
  EXPECT_EQ(done->err.size(), 200000u);
}

TEST(ProcessRunner, EmptyInputEndsAtOnce) {
  // With the default input, cat is expected to see end-of-file at once and exit 0 instead of
  // waiting.
  auto done = run("/bin/cat", {});
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->exit_code, 0);
  EXPECT_EQ(done->out, "");
}

TEST(ProcessRunner, DiscardedStreamIsNotCaptured) {
  TempDir t;
  auto tool = t.script("tool", "printf out; printf err >&2\n");
  // The options give stdin, stdout and stderr in that order: empty input, stdout captured, stderr
  // discarded.
  auto done = run(tool, {}, {Input::kEmpty, Sink::kCapture, Sink::kDiscard});
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->out, "out");
  EXPECT_EQ(done->err, "");
}

TEST(ProcessRunner, SpawnFailureGivesTheSystemError) {
  TempDir t;
  auto missing = run(t / "missing", {});
  ASSERT_FALSE(missing);
  // A spawn error is the system message followed by the errno in "(os error N)" form.
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

  // Mode 0644 has no execute bit, so the spawn fails with EACCES rather than ENOENT.
  tovali::virtual_mic::testing::write_text(t / "plain", "not a program", 0644);
  auto denied = run(t / "plain", {});
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error(), "Permission denied (os error 13)");
}

TEST(ProcessRunner, PollWhileRunningThenKill) {
  auto child = spawn("/bin/sleep", {"30"});
  ASSERT_TRUE(child) << child.error();
  // try_wait yields an optional exit code, which is empty while the child still runs.
  auto status = child->try_wait();
  ASSERT_TRUE(status) << status.error();
  EXPECT_FALSE(status->has_value());
  auto code = child->kill_and_wait();
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, -1);
  // Once reaped, the answer stays.
  auto again = child->try_wait();
  ASSERT_TRUE(again);
  EXPECT_EQ(**again, -1);
}

TEST(ProcessRunner, ExitIsSeenByPolling) {
  auto child = spawn("/bin/sh", {"-c", "exit 3"});
  ASSERT_TRUE(child) << child.error();
  // wait reaps the child, so the following try_wait has to report the stored code 3 rather than
  // poll a pid that is already gone.
  ASSERT_TRUE(child->wait());
  auto status = child->try_wait();
  ASSERT_TRUE(status && status->has_value());
  EXPECT_EQ(**status, 3);
}

// Output is read after the exit when only one stream is captured.
TEST(ProcessRunner, ReadStdoutAfterExit) {
  auto child =
      spawn("/bin/sh", {"-c", "printf 'late'; printf 'x' >&2"}, {Input::kInherit, Sink::kCapture, Sink::kDiscard});
  ASSERT_TRUE(child) << child.error();
  auto code = child->wait();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  // Reading after wait works here only because the short output fits in the pipe, so the child
  // never blocks on a full pipe.
  auto out = child->read_stdout();
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, "late");
  // stderr went to the discard sink, so there is no stream to read and read_stderr fails.
  EXPECT_FALSE(child->read_stderr());  // discarded: nothing to read
}

TEST(ProcessRunner, DroppedChildIsKilledAndReaped) {
  pid_t pid = -1;
  {
    auto child = spawn("/bin/sleep", {"30"});
    ASSERT_TRUE(child) << child.error();
    // The pid is taken before the Child leaves the scope; its destructor has to kill and reap the
    // sleeper.
    pid = child->pid();
  }
  // Reaped: no such child of ours any more.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(ProcessRunner, MovedChildKeepsOneOwner) {
  auto child = spawn("/bin/sh", {"-c", "printf moved"});
  ASSERT_TRUE(child);
  Child owner = std::move(*child);
  // The moved-from Child reports pid -1, so its destructor has nothing to kill and only owner can
  // collect.
  EXPECT_EQ(child->pid(), -1);
  auto done = owner.collect();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->out, "moved");
}

}  // namespace
}  // namespace tovali::proc
