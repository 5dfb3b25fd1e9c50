/*
 * Wraps base/process spawning in a move-only Child that owns a pid and up to two pipe descriptors.
 * spawn maps the Input and Sink choices onto stream kinds and hands the pipe ends to the Child.
 * The caller then polls with try_wait, blocks with wait, reads a single captured stream after the
 * exit, or calls collect to drain both pipes before reaping. Every wait path shares reaped_ and
 * exit_code_, so after the reap later calls return the cached code without another waitpid.
 * Destruction closes the pipes, then kills and reaps any unreaped child.
 */
#include "src/virtual_mic/process_runner.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/io_error.h"
#include "base/process.h"

namespace tovali::proc {
namespace {

// A child ended by a signal, such as the SIGKILL from kill_and_wait, reports -1.
int exit_code_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  // Reset to -1 so a second call closes nothing.
  fd = -1;
}

// Appends what is available on `fd`; false at end of file.
Result<bool> read_some(int fd, std::string& into) {
  // Returns after the first successful read of any size, so collect can go back to poll. EINTR
  // retries; other errors carry errno's text.
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
      return true;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return err(io_error_text(errno));
  }
}

Result<std::string> read_to_end(int fd) {
  // A stream that was not captured is an error, not an empty string. Otherwise the read blocks
  // until every writer closes the pipe.
  if (fd < 0) return err("the stream is not captured");
  std::string text;
  for (;;) {
    auto more = read_some(fd, text);
    if (!more) return std::move(more).take_error();
    if (!*more) return text;
  }
}

}  // namespace

// The default members leave this object empty (pid -1, reaped), so the release() in the assignment
// does nothing here.
Child::Child(Child&& other) noexcept { *this = std::move(other); }

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = other.pid_;
    out_fd_ = other.out_fd_;
    err_fd_ = other.err_fd_;
    reaped_ = other.reaped_;
    exit_code_ = other.exit_code_;
    other.pid_ = -1;
    other.out_fd_ = other.err_fd_ = -1;
    // Marking the source reaped, with its descriptors at -1, keeps its destructor from closing the
    // pipes or killing the process.
    other.reaped_ = true;
  }
  return *this;
}

Child::~Child() { release(); }

void Child::release() {
  // Pipes first: a child blocked on a full pipe then sees it closed.
  close_fd(out_fd_);
  close_fd(err_fd_);
  // Returns at once for a reaped child. Errors are dropped, since a destructor has no way to
  // report them.
  if (!reaped_) (void)kill_and_wait();
  pid_ = -1;
}

Result<std::optional<int>> Child::try_wait() {
  // A second waitpid on an already reaped pid would fail, so the cached code answers instead.
  if (reaped_) return std::optional<int>(exit_code_);
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return err(io_error_text(errno));
  // With WNOHANG, 0 means the child is still running.
  if (r == 0) return std::optional<int>();
  reaped_ = true;
  exit_code_ = exit_code_of(status);
  return std::optional<int>(exit_code_);
}

Result<int> Child::wait() {
  if (reaped_) return exit_code_;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return err(io_error_text(errno));
  reaped_ = true;
  exit_code_ = exit_code_of(status);
  return exit_code_;
}

Result<int> Child::kill_and_wait() {
  if (reaped_) return exit_code_;
  ::kill(pid_, SIGKILL);
  return wait();
}

Result<std::string> Child::read_stdout() { return read_to_end(out_fd_); }
Result<std::string> Child::read_stderr() { return read_to_end(err_fd_); }

Result<Finished> Child::collect() {
  Finished f;
  struct Stream {
    int fd;
    std::string* into;
  } streams[2] = {{out_fd_, &f.out}, {err_fd_, &f.err}};
  for (;;) {
    pollfd fds[2];
    Stream* which[2];
    nfds_t n = 0;
    for (auto& s : streams) {
      if (s.fd < 0) continue;
      fds[n] = {s.fd, POLLIN, 0};
      which[n++] = &s;
    }
    // Ends once both streams reach end of file. With neither captured it goes straight to wait().
    if (n == 0) break;
    // No timeout: collect returns only once the pipes close, or when an error occurs.
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      return err(io_error_text(errno));
    }
    for (nfds_t i = 0; i < n; ++i) {
      // POLLHUP or POLLERR also set revents, and the read then reports end of file or the error.
      if (fds[i].revents == 0) continue;
      auto more = read_some(which[i]->fd, *which[i]->into);
      if (!more) return std::move(more).take_error();
      if (!*more) which[i]->fd = -1;  // closed below by release()
    }
  }
  auto code = wait();
  if (!code) return std::move(code).take_error();
  f.exit_code = *code;
  return f;
}

Result<Child> spawn(const std::string& program, const std::vector<std::string>& args, Streams streams) {
  // Input::kEmpty maps to the null stream; kInherit shares the caller's stdin.
  auto sink = [](Sink s) { return s == Sink::kCapture ? ChildStream::pipe() : ChildStream::null(); };
  SpawnRequest request{.program = program,
                       .args = args,
                       .in = streams.in == Input::kEmpty ? ChildStream::null() : ChildStream::inherit(),
                       .out = sink(streams.out),
                       .err = sink(streams.err)};
  Result<SpawnedChild> spawned = spawn_process(request);
  if (!spawned) return std::move(spawned).take_error();

  Child child;
  child.pid_ = spawned->pid;
  // From here the child counts as unreaped, so dropping this Child kills and reaps the process.
  child.reaped_ = false;
  // Taking the descriptors out of the spawned handles keeps them open after spawned goes out of
  // scope.
  child.out_fd_ = spawned->out.release();
  child.err_fd_ = spawned->err.release();
  return child;
}

Result<Finished> run(const std::string& program, const std::vector<std::string>& args, Streams streams) {
  auto child = spawn(program, args, streams);
  if (!child) return std::move(child).take_error();
  // If collect fails, the Child is destroyed on return, which kills and reaps the process.
  return child->collect();
}

}  // namespace tovali::proc
