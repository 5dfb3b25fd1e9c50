#include "base/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "base/io_error.h"

extern char** environ;

namespace tovali {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

int UniqueFd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

// Close-on-exec from the start, so a child that another thread starts meanwhile never holds an end.
int make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  int ends[2];
#ifdef __linux__
  if (::pipe2(ends, O_CLOEXEC) != 0) return errno;
#else
  if (::pipe(ends) != 0) return errno;
  (void)::fcntl(ends[0], F_SETFD, FD_CLOEXEC);
  (void)::fcntl(ends[1], F_SETFD, FD_CLOEXEC);
#endif
  read_end = UniqueFd(ends[0]);
  write_end = UniqueFd(ends[1]);
  return 0;
}

class SpawnSetup {
 public:
  SpawnSetup() {
    actions_ok_ = posix_spawn_file_actions_init(&actions) == 0;
    attr_ok_ = posix_spawnattr_init(&attr) == 0;
  }
  ~SpawnSetup() {
    if (attr_ok_) posix_spawnattr_destroy(&attr);
    if (actions_ok_) posix_spawn_file_actions_destroy(&actions);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  bool ready() const { return actions_ok_ && attr_ok_; }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;

 private:
  bool actions_ok_ = false, attr_ok_ = false;
};

// The actions on descriptors 0 to 2 run in order, so one of those may be replaced before another
// action copies it: what the child is to get is copied from a descriptor above them.
int lift_above_standard(UniqueFd& fd) {
  if (fd.get() > 2) return 0;
  UniqueFd copy(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
  if (!copy) return errno;
  fd = std::move(copy);
  return 0;
}

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Adds the actions that give the child's descriptor `target` what `stream` asks for. The parent's end
// of a pipe goes to `parent_end`; descriptors the actions need until the spawn go to `keep`.
int set_up_stream(SpawnSetup& setup, const ChildStream& stream, int target, UniqueFd& parent_end,
                  std::vector<UniqueFd>& keep) {
  posix_spawn_file_actions_t* fa = &setup.actions;
  switch (stream.kind) {
    case ChildStream::Kind::kInherit: return 0;
    case ChildStream::Kind::kNull:
      return posix_spawn_file_actions_addopen(fa, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
    case ChildStream::Kind::kClosed: return posix_spawn_file_actions_addclose(fa, target);
    case ChildStream::Kind::kPipe: {
      UniqueFd read_end, write_end;
      if (int rc = make_pipe(read_end, write_end); rc != 0) return rc;
      UniqueFd& child_end = target == 0 ? read_end : write_end;
      if (int rc = lift_above_standard(child_end); rc != 0) return rc;
      if (int rc = posix_spawn_file_actions_adddup2(fa, child_end.get(), target); rc != 0) return rc;
      parent_end = std::move(target == 0 ? write_end : read_end);
      keep.push_back(std::move(child_end));
      return 0;
    }
    case ChildStream::Kind::kDescriptor: {
      if (stream.fd < 0) return EBADF;
      if (stream.fd > 2) return posix_spawn_file_actions_adddup2(fa, stream.fd, target);
      UniqueFd copy(::fcntl(stream.fd, F_DUPFD_CLOEXEC, 3));
      if (!copy) return errno;
      if (int rc = posix_spawn_file_actions_adddup2(fa, copy.get(), target); rc != 0) return rc;
      keep.push_back(std::move(copy));
      return 0;
    }
  }
  return EINVAL;
}

}  // namespace

Result<SpawnedChild> spawn_process(const SpawnRequest& request) {
  // exec would see such a text cut at the NUL: refused rather than run with other arguments.
  if (holds_nul(request.program)) return err(io_error_text(EINVAL));
  for (const std::string& arg : request.args)
    if (holds_nul(arg)) return err(io_error_text(EINVAL));
  if (request.environment)
    for (const std::string& entry : *request.environment)
      if (holds_nul(entry)) return err(io_error_text(EINVAL));

  SpawnSetup setup;
  if (!setup.ready()) return err(io_error_text(ENOMEM));
  SpawnedChild child;
  std::vector<UniqueFd> keep;  // closed once the child has its copies
  const ChildStream* streams[3] = {&request.in, &request.out, &request.err};
  UniqueFd* parent_ends[3] = {&child.in, &child.out, &child.err};
  for (int target = 0; target < 3; ++target)
    if (int rc = set_up_stream(setup, *streams[target], target, *parent_ends[target], keep); rc != 0)
      return err(io_error_text(rc));

  // The application ignores SIGPIPE and threads may block signals; the program starts with the defaults.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  if (int rc = posix_spawnattr_setsigdefault(&setup.attr, &all); rc != 0) return err(io_error_text(rc));
  if (int rc = posix_spawnattr_setsigmask(&setup.attr, &none); rc != 0) return err(io_error_text(rc));
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (request.new_session) flags |= POSIX_SPAWN_SETSID;
  if (int rc = posix_spawnattr_setflags(&setup.attr, flags); rc != 0) return err(io_error_text(rc));

  std::vector<char*> argv;
  argv.reserve(request.args.size() + 2);
  argv.push_back(const_cast<char*>(request.program.c_str()));
  for (const std::string& arg : request.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (request.environment) {
    envp.reserve(request.environment->size() + 1);
    for (const std::string& entry : *request.environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
  }
  char* const* env = request.environment ? envp.data() : environ;

  const int rc =
      request.search_path
          ? ::posix_spawnp(&child.pid, request.program.c_str(), &setup.actions, &setup.attr, argv.data(), env)
          : ::posix_spawn(&child.pid, request.program.c_str(), &setup.actions, &setup.attr, argv.data(), env);
  if (rc != 0) return err(io_error_text(rc));
  return child;
}

}  // namespace tovali
