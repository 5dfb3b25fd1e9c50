// Starting child processes: arguments, standard streams, environment, PATH, descriptors and signals
// as the child sees them, and starts that cannot happen.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/io_error.h"
#include "base/process.h"
#include "tests/support/proc_view.h"

namespace tovali {
namespace {

using namespace std::chrono_literals;

// Only bounds a child that never ends; a healthy one is done far sooner, however busy the machine.
constexpr auto kHang = 60s;

// Everything up to end of file, or none when nothing more came within the hang guard.
std::optional<std::string> read_all(int fd) {
  std::string text;
  const auto give_up = std::chrono::steady_clock::now() + kHang;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, 100);
    if (ready < 0 && errno != EINTR) return std::nullopt;
    if (ready <= 0) {
      if (std::chrono::steady_clock::now() > give_up) return std::nullopt;
      continue;
    }
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    text.append(buf, static_cast<size_t>(n));
  }
}

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The exit code, or 128 + the signal that ended the child.
int wait_exit(pid_t pid) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs the request with standard output piped; what the child wrote and its exit code.
struct Output {
  std::string out;
  int exit_code = -1;
};
Output run_for_output(SpawnRequest request) {
  request.out = ChildStream::pipe();
  Result<SpawnedChild> child = spawn_process(request);
  if (!child) {
    ADD_FAILURE() << request.program << ": " << child.error();
    return {};
  }
  std::optional<std::string> out = read_all(child->out.get());
  if (!out) {
    ::kill(child->pid, SIGKILL);
    ADD_FAILURE() << request.program << " never closed its output";
  }
  return {out.value_or(""), wait_exit(child->pid)};
}

// What descriptor `fd` of process `pid` refers to; none when it is not open.
std::optional<std::string> fd_target(pid_t pid, int fd) { return testing::proc_link(pid, "fd/" + std::to_string(fd)); }

// Whether `pid` is blocked in a sleep, seen from the call it waits in (else, where that cannot be
// read, from its state).
bool sleeping(pid_t pid) {
  if (std::optional<std::string> call = testing::proc_text(pid, "syscall")) {
    const long nr = std::strtol(call->c_str(), nullptr, 10);
#ifdef SYS_nanosleep
    if (nr == SYS_nanosleep) return true;
#endif
    return nr == SYS_clock_nanosleep;
  }
  const std::optional<testing::ProcStat> s = testing::proc_stat(pid);
  return s && s->state == 'S';
}

// Waits until `pid` sleeps in its program: the program's own start-up is over, whose files (the
// loader's cache, the locale's messages) briefly take the lowest free descriptor, a closed standard
// one among them.
bool settles_into_sleep(pid_t pid) {
  for (auto give_up = std::chrono::steady_clock::now() + kHang; std::chrono::steady_clock::now() < give_up;
       std::this_thread::sleep_for(1ms))
    if (sleeping(pid)) return true;
  return false;
}

size_t open_descriptors() {
  size_t count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return 0;
  while (dirent* e = ::readdir(dir))
    if (e->d_name[0] != '.') ++count;
  ::closedir(dir);
  return count;
}

// Children of this process that still run this program: started, but never became another one.
size_t unexeced_children() {
  const std::optional<testing::ProcStat> self = testing::proc_stat(::getpid());
  if (!self) return 0;
  size_t found = 0;
  for (pid_t pid : testing::live_pids()) {
    const std::optional<testing::ProcStat> s = testing::proc_stat(pid);
    if (s && s->command == self->command && s->parent == ::getpid()) ++found;
  }
  return found;
}

TEST(SpawnProcess, TheChildGetsTheProgramAndEveryArgumentAsGiven) {
  Output cmdline = run_for_output({.program = "/bin/cat", .args = {"/proc/self/cmdline"}});
  EXPECT_EQ(cmdline.out, std::string("/bin/cat\0/proc/self/cmdline\0", 28));
  EXPECT_EQ(cmdline.exit_code, 0);

  Output odd = run_for_output(
      {.program = "/bin/sh", .args = {"-c", R"(printf '[%s]' "$0" "$@")", "zero", "two words", "", "ünï", "*", "-n"}});
  EXPECT_EQ(odd.out, "[zero][two words][][ünï][*][-n]");
  EXPECT_EQ(odd.exit_code, 0);
}

TEST(SpawnProcess, ANewSessionIsLedByTheChildOnlyWhenAsked) {
  // Field 6 of /proc/self/stat is the session id; the command name in field 2 holds no blank here.
  const std::string script = "read -r pid comm state ppid pgrp session rest < /proc/self/stat; echo $pid $session";
  for (bool new_session : {false, true}) {
    SpawnRequest request{.program = "/bin/sh", .args = {"-c", "exec /bin/sh -c '" + script + "'"}};
    request.new_session = new_session;
    Output ids = run_for_output(request);
    ASSERT_EQ(ids.exit_code, 0);
    std::istringstream fields(ids.out);
    pid_t pid = 0, session = 0;
    fields >> pid >> session;
    EXPECT_EQ(session == pid, new_session) << ids.out;
    if (!new_session) {
      EXPECT_EQ(session, ::getsid(0));
    }
  }
}

TEST(SpawnProcess, PipedStreamsCarryInputOutputAndErrorApart) {
  Result<SpawnedChild> child = spawn_process({.program = "/bin/sh",
                                              .args = {"-c", "cat; echo done >&2; exit 3"},
                                              .in = ChildStream::pipe(),
                                              .out = ChildStream::pipe(),
                                              .err = ChildStream::pipe()});
  ASSERT_TRUE(child.ok()) << child.error();
  ASSERT_TRUE(write_all(child->in.get(), "hello\nworld"));
  child->in.reset();  // end of input: only the child's copy was open, so cat sees it
  EXPECT_EQ(read_all(child->out.get()), "hello\nworld");
  EXPECT_EQ(read_all(child->err.get()), "done\n");
  EXPECT_EQ(wait_exit(child->pid), 3);
}

TEST(SpawnProcess, EachKindOfStreamIsWhatTheChildHolds) {
  const std::string file = ::testing::TempDir() + "tovali_process_stream_" + std::to_string(::getpid());
  UniqueFd log(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_TRUE(log);
  const pid_t me = ::getpid();

  struct Case {
    const char* label;
    ChildStream stream;
    // What the child's descriptor `fd` must refer to, given the parent's end (-1 when none).
    std::function<std::optional<std::string>(int fd, int parent_end)> expected;
  } cases[] = {
      {"inherit", ChildStream::inherit(), [&](int fd, int) { return fd_target(me, fd); }},
      {"null", ChildStream::null(), [](int, int) { return std::optional<std::string>("/dev/null"); }},
      {"pipe", ChildStream::pipe(), [&](int, int end) { return fd_target(me, end); }},
      {"closed", ChildStream::closed(), [](int, int) { return std::optional<std::string>(); }},
      {"descriptor", ChildStream::descriptor(log.get()), [&](int, int) { return std::optional<std::string>(file); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A lasting child, so that its descriptors can be looked at; a start returns only once the
    // program has replaced the child, so they are in place, and they are looked at once the
    // program's own start-up no longer holds the lowest free one.
    Result<SpawnedChild> child =
        spawn_process({.program = "/bin/sleep", .args = {"600"}, .in = c.stream, .out = c.stream, .err = c.stream});
    ASSERT_TRUE(child.ok()) << child.error();
    const pid_t pid = child->pid;
    EXPECT_TRUE(settles_into_sleep(pid)) << "the child never reached its sleep";
    const UniqueFd* ends[] = {&child->in, &child->out, &child->err};
    for (int fd = 0; fd < 3; ++fd) {
      EXPECT_EQ(bool(*ends[fd]), c.stream.kind == ChildStream::Kind::kPipe) << "descriptor " << fd;
      EXPECT_EQ(fd_target(pid, fd), c.expected(fd, ends[fd]->get())) << "descriptor " << fd;
    }
    ::kill(child->pid, SIGKILL);
    EXPECT_EQ(wait_exit(child->pid), 128 + SIGKILL);
  }
  ::unlink(file.c_str());
}

// Standard input is set up first; a standard descriptor given for output must still be the one of
// this process, not what the child's input has become.
TEST(SpawnProcess, AStandardDescriptorGivenForAnotherStreamIsThisProcesssOne) {
  const pid_t me = ::getpid();
  if (!fd_target(me, 0)) GTEST_SKIP() << "this process has no standard input";
  Result<SpawnedChild> child = spawn_process({.program = "/bin/sleep",
                                              .args = {"600"},
                                              .in = ChildStream::pipe(),
                                              .out = ChildStream::descriptor(0),
                                              .err = ChildStream::null()});
  ASSERT_TRUE(child.ok()) << child.error();
  const pid_t pid = child->pid;
  EXPECT_EQ(fd_target(pid, 1), fd_target(me, 0));
  EXPECT_NE(fd_target(pid, 1), fd_target(pid, 0));
  ::kill(child->pid, SIGKILL);
  (void)wait_exit(child->pid);
}

TEST(SpawnProcess, TheEnvironmentIsTheGivenOneOrThisProcesss) {
  Output given = run_for_output(
      {.program = "/usr/bin/env", .environment = std::vector<std::string>{"TOVALI_PROBE=one", "B=two words"}});
  EXPECT_EQ(given.out, "TOVALI_PROBE=one\nB=two words\n");

  Output inherited = run_for_output({.program = "/usr/bin/env"});
  const char* path = std::getenv("PATH");
  ASSERT_NE(path, nullptr);
  EXPECT_NE(inherited.out.find(std::string("\nPATH=") + path + "\n"), std::string::npos) << inherited.out;
  EXPECT_EQ(inherited.out.find("TOVALI_PROBE="), std::string::npos);
}

TEST(SpawnProcess, ABareNameIsLookedUpInPathOnlyWhenAsked) {
  ASSERT_NE(::access("true", F_OK), 0) << "the working directory holds a program named true";
  struct Case {
    const char* program;
    bool search_path;
    std::optional<std::string> error;  // none: started, exits 0
  } cases[] = {
      {"true", true, std::nullopt},
      {"true", false, io_error_text(ENOENT)},
      {"/bin/true", false, std::nullopt},
      {"/bin/true", true, std::nullopt},
      {"tovali-no-such-program", true, io_error_text(ENOENT)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.program) + (c.search_path ? " searched" : " not searched"));
    Result<SpawnedChild> child = spawn_process({.program = c.program, .search_path = c.search_path});
    if (c.error) {
      ASSERT_FALSE(child.ok());
      EXPECT_EQ(child.error(), *c.error);
    } else {
      ASSERT_TRUE(child.ok()) << child.error();
      EXPECT_EQ(wait_exit(child->pid), 0);
    }
  }
}

TEST(SpawnProcess, ARefusedStartIsTheSystemsReasonAndLeavesNothingBehind) {
  const std::string plain = ::testing::TempDir() + "tovali_not_a_program_" + std::to_string(::getpid());
  std::ofstream(plain) << "#!/bin/sh\necho no\n";
  ASSERT_EQ(::chmod(plain.c_str(), 0644), 0);
  // Far above what the pipes made below can take.
  const int gone = 1000;
  ASSERT_LT(::fcntl(gone, F_GETFD), 0);

  const size_t descriptors = open_descriptors();
  struct Case {
    const char* label;
    SpawnRequest request;
    int errnum;
  } cases[] = {
      {"missing", {.program = "/nonexistent/tovali"}, ENOENT},
      {"a directory", {.program = "/"}, EACCES},
      {"not executable", {.program = plain}, EACCES},
      {"NUL in the program", {.program = std::string("/bin/true\0x", 11)}, EINVAL},
      {"NUL in an argument", {.program = "/bin/true", .args = {"ok", std::string("a\0b", 3)}}, EINVAL},
      {"NUL in the environment",
       {.program = "/bin/true", .environment = std::vector<std::string>{std::string("A=1\0B=2", 7)}},
       EINVAL},
      {"argument beyond the system's limit", {.program = "/bin/true", .args = {std::string(1 << 20, 'x')}}, E2BIG},
      {"negative descriptor", {.program = "/bin/true", .out = ChildStream::descriptor(-1)}, EBADF},
      {"closed descriptor", {.program = "/bin/true", .err = ChildStream::descriptor(gone)}, EBADF},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Pipes asked for as well, so that one left open would show.
    if (c.request.in.kind == ChildStream::Kind::kInherit) c.request.in = ChildStream::pipe();
    if (c.request.out.kind == ChildStream::Kind::kInherit) c.request.out = ChildStream::pipe();
    Result<SpawnedChild> child = spawn_process(c.request);
    ASSERT_FALSE(child.ok());
    EXPECT_EQ(child.error(), io_error_text(c.errnum));
    EXPECT_EQ(open_descriptors(), descriptors);
    EXPECT_EQ(unexeced_children(), 0u);
  }
  // And the next start works.
  EXPECT_EQ(run_for_output({.program = "/bin/sh", .args = {"-c", "echo fine"}}).out, "fine\n");
  ::unlink(plain.c_str());
}

TEST(SpawnProcess, OnlyDescriptorsWithoutCloseOnExecReachTheChild) {
  int sealed[2], plain[2];
  ASSERT_EQ(::pipe2(sealed, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe(plain), 0);
  std::string probe = "for f in";
  for (int fd : {sealed[0], sealed[1], plain[0], plain[1]}) probe += " " + std::to_string(fd);
  probe += R"(; do [ -e /proc/$$/fd/$f ] && printf '%s ' $f; done; true)";
  Output seen = run_for_output({.program = "/bin/sh", .args = {"-c", probe}});
  EXPECT_EQ(seen.out, std::to_string(plain[0]) + " " + std::to_string(plain[1]) + " ");
  for (int fd : {sealed[0], sealed[1], plain[0], plain[1]}) ::close(fd);
}

// Each child must see the end of its own input while others are being started on other threads:
// an end of one child's pipe held by another would keep it waiting.
TEST(SpawnProcess, ChildrenStartedSideBySideHoldOnlyTheirOwnPipes) {
  constexpr int kThreads = 4, kEach = 25;
  std::vector<std::string> failures[kThreads];
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < kEach; ++i) {
        const std::string text = "thread " + std::to_string(t) + " child " + std::to_string(i) + "\n";
        Result<SpawnedChild> child = spawn_process(
            {.program = "/bin/cat", .in = ChildStream::pipe(), .out = ChildStream::pipe(), .err = ChildStream::null()});
        if (!child) {
          failures[t].push_back(child.error());
          continue;
        }
        if (!write_all(child->in.get(), text)) failures[t].push_back("write failed");
        child->in.reset();
        std::optional<std::string> echoed = read_all(child->out.get());
        if (!echoed) ::kill(child->pid, SIGKILL);
        if (echoed != text) failures[t].push_back("child " + std::to_string(i) + " gave " + echoed.value_or("nothing"));
        if (int code = wait_exit(child->pid); code != 0) failures[t].push_back("exit " + std::to_string(code));
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], std::vector<std::string>()) << "thread " << t;
}

// A mask from /proc/<pid>/status ("SigIgn:", "SigBlk:") as bits.
unsigned long long status_mask(const std::string& status, const std::string& key) {
  std::istringstream in(status);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key, 0) == 0) return std::stoull(line.substr(key.size()), nullptr, 16);
  ADD_FAILURE() << "no " << key << " in " << status;
  return ~0ull;
}

TEST(SpawnProcess, TheChildStartsWithDefaultDispositionsAndAnEmptyMask) {
  struct sigaction ignore {
  }, old_pipe{}, old_usr1{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_pipe), 0);
  ASSERT_EQ(::sigaction(SIGUSR1, &ignore, &old_usr1), 0);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR2);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);

  Output status = run_for_output({.program = "/bin/cat", .args = {"/proc/self/status"}});

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGUSR1, &old_usr1, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  // The C library keeps two real-time signals below SIGRTMIN for itself and may leave them ignored.
  unsigned long long ours = 0;
  for (int sig = 1; sig < 32; ++sig) ours |= 1ull << (sig - 1);
  for (int sig = SIGRTMIN; sig <= SIGRTMAX && sig <= 64; ++sig) ours |= 1ull << (sig - 1);
  EXPECT_EQ(status_mask(status.out, "SigIgn:") & ours, 0u) << status.out;
  EXPECT_EQ(status_mask(status.out, "SigBlk:"), 0u) << status.out;
}

}  // namespace
}  // namespace tovali
