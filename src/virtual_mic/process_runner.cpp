#include "src/virtual_mic/process_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/io_error.h"

extern char** environ;

namespace tovali::proc {
namespace {

int exit_code_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Appends what is available on `fd`; false at end of file.
Result<bool> read_some(int fd, std::string& into) {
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
  if (fd < 0) return err("the stream is not captured");
  std::string text;
  for (;;) {
    auto more = read_some(fd, text);
    if (!more) return std::move(more).take_error();
    if (!*more) return text;
  }
}

// Closes whatever a failed spawn had opened.
struct Pipes {
  int out[2] = {-1, -1}, err[2] = {-1, -1};
  ~Pipes() {
    for (int* fd : {&out[0], &out[1], &err[0], &err[1]}) close_fd(*fd);
  }
};

struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
  }
};

}  // namespace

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
    other.reaped_ = true;
  }
  return *this;
}

Child::~Child() { release(); }

void Child::release() {
  // Pipes first: a child blocked on a full pipe then sees it closed.
  close_fd(out_fd_);
  close_fd(err_fd_);
  if (!reaped_) (void)kill_and_wait();
  pid_ = -1;
}

Result<std::optional<int>> Child::try_wait() {
  if (reaped_) return std::optional<int>(exit_code_);
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return err(io_error_text(errno));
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
    if (n == 0) break;
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      return err(io_error_text(errno));
    }
    for (nfds_t i = 0; i < n; ++i) {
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
  Pipes pipes;
  SpawnSetup setup;
  auto* fa = &setup.actions;

  if (streams.in == Input::kEmpty) posix_spawn_file_actions_addopen(fa, 0, "/dev/null", O_RDONLY, 0);
  struct Target {
    Sink sink;
    int (&ends)[2];
    int fd;
  } targets[2] = {{streams.out, pipes.out, 1}, {streams.err, pipes.err, 2}};
  for (auto& t : targets) {
    if (t.sink == Sink::kDiscard) {
      posix_spawn_file_actions_addopen(fa, t.fd, "/dev/null", O_WRONLY, 0);
      continue;
    }
    // Close-on-exec, so children started at the same time by other threads never hold them.
    if (::pipe2(t.ends, O_CLOEXEC) != 0) return err(io_error_text(errno));
    posix_spawn_file_actions_adddup2(fa, t.ends[1], t.fd);
  }

  // The application ignores SIGPIPE; the tool gets the default dispositions and an empty mask.
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  posix_spawnattr_setsigmask(&setup.attr, &empty);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), fa, &setup.attr, argv.data(), environ);
  if (rc != 0) return err(io_error_text(rc));

  Child child;
  child.pid_ = pid;
  child.reaped_ = false;
  close_fd(pipes.out[1]);
  close_fd(pipes.err[1]);
  child.out_fd_ = pipes.out[0];
  child.err_fd_ = pipes.err[0];
  pipes.out[0] = pipes.err[0] = -1;
  return child;
}

Result<Finished> run(const std::string& program, const std::vector<std::string>& args, Streams streams) {
  auto child = spawn(program, args, streams);
  if (!child) return std::move(child).take_error();
  return child->collect();
}


}  // namespace tovali::proc
