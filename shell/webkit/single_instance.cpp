/*
 * Keeps one primary process per user and lets later launches pass it their URLs over a Unix
 * socket. claim takes a non-blocking flock: the holder binds and listens, and anyone else gets an
 * object with no listener. On that object, forward connects, writes a JSON array, half-closes and
 * waits for "ok\n". serve starts accept_loop, which polls the listener and a wake-up pipe. release
 * writes to that pipe, joins the thread, then closes the socket and the lock.
 */
#include "shell/webkit/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "base/io_error.h"
#include "base/json.h"
#include "base/json_parse.h"

namespace tovali::shell::webkit {
namespace {

// A hand-over larger than 1 MiB is dropped.
constexpr size_t kMaxMessage = 1 << 20;
// Bounds each wait for readiness, not the whole transfer.
constexpr int kIoTimeoutMs = 5000;

Result<sockaddr_un> socket_address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path also needs room for the terminating NUL.
  if (path.size() >= sizeof addr.sun_path) return err("instance socket path too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

// Waits until `fd` is ready for `events`; false on time-out or error.
bool wait_fd(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    int n = ::poll(&p, 1, timeout_ms);
    // A signal interruption retries with the full timeout again.
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    if (!wait_fd(fd, POLLOUT, kIoTimeoutMs)) return false;
    // MSG_NOSIGNAL: a peer that has closed makes send fail instead of raising SIGPIPE.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    // EAGAIN can occur because accepted sockets are non-blocking.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads until end of stream; false on time-out, error or an oversized message.
bool read_all(int fd, std::string& out) {
  char buf[4096];
  for (;;) {
    if (!wait_fd(fd, POLLIN, kIoTimeoutMs)) return false;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return false;
    // End of stream, from the peer's shutdown or close, is the only success.
    if (n == 0) return true;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > kMaxMessage) return false;
  }
}

}  // namespace

Result<std::string> instance_dir(const std::string& name) {
  // Only an absolute XDG_RUNTIME_DIR is used.
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg == '/') return std::string(xdg);
  std::string dir = "/tmp/" + name + "-" + std::to_string(::getuid());
  // An existing entry is accepted here; the lstat checks below decide whether it may be used.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return err("cannot create " + dir + ": " + io_error_text(errno));
  // lstat rather than stat, so a symbolic link fails the directory test.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return err("cannot inspect " + dir + ": " + io_error_text(errno));
  // Someone else's directory (or a link to one) must not receive our socket.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
    return err("refusing the instance directory " + dir + ": not a private directory of this user");
  return dir;
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::claim(const std::string& dir, const std::string& name) {
  std::unique_ptr<SingleInstance> self(new SingleInstance());
  self->socket_path_ = dir + "/" + name + ".sock";
  auto addr = socket_address(self->socket_path_);
  if (!addr) return std::move(addr).take_error();
  std::string lock_path = dir + "/" + name + ".lock";
  // O_NOFOLLOW makes opening fail when the lock path is a symbolic link.
  self->lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (self->lock_fd_ < 0) return err("cannot open " + lock_path + ": " + io_error_text(errno));
  // Only EWOULDBLOCK, meaning another process holds the lock, makes this a secondary; other
  // failures are errors.
  if (::flock(self->lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return err("cannot lock " + lock_path + ": " + io_error_text(errno));
    ::close(self->lock_fd_);
    self->lock_fd_ = -1;
    return self;  // secondary
  }
  // The lock is ours, so any socket file left behind belongs to a dead instance.
  ::unlink(self->socket_path_.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return err("cannot create the instance socket: " + io_error_text(errno));
  // The socket file is created with no group or other permissions; the process-wide umask is
  // restored at once, whether or not bind succeeded.
  mode_t old = ::umask(077);
  int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
  ::umask(old);
  if (rc != 0 || ::listen(fd, 8) != 0) {
    int e = errno;
    ::close(fd);
    return err("cannot listen on " + self->socket_path_ + ": " + io_error_text(e));
  }
  self->listen_fd_ = fd;
  // On this error `self` is destroyed, and release in its destructor closes the listener, removes
  // the socket file and drops the lock.
  if (::pipe2(self->wake_, O_CLOEXEC) != 0) return err("cannot create a pipe: " + io_error_text(errno));
  return self;
}

SingleInstance::~SingleInstance() {
  release();
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

Result<void> SingleInstance::forward(const std::vector<std::string>& urls, std::chrono::milliseconds patience) const {
  auto addr = socket_address(socket_path_);
  if (!addr) return std::move(addr).take_error();
  // The primary may hold the lock a moment before it listens.
  auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return err("cannot create a socket: " + io_error_text(errno));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) {
      // The replace handler keeps invalid UTF-8 in a URL from failing the dump.
      std::string msg = json(urls).dump(-1, ' ', false, json::error_handler_t::replace);
      // The half-close gives the primary's read_all its end of stream while this side can still
      // read the answer.
      bool sent = write_all(fd, msg) && ::shutdown(fd, SHUT_WR) == 0;
      std::string ack;
      bool acked = sent && read_all(fd, ack) && ack == "ok\n";
      ::close(fd);
      if (!acked) return err("the running instance did not take the URLs");
      return ok();
    }
    int e = errno;
    ::close(fd);
    // Each attempt uses a fresh socket, and the error reported is the errno of the last connect.
    if (std::chrono::steady_clock::now() > deadline)
      return err("cannot reach the running instance: " + io_error_text(e));
    ::usleep(20000);  // the primary is starting: retry until it listens
  }
}

Result<void> SingleInstance::serve(UrlHandler on_urls, const ThreadStarter& start) {
  // A secondary, or a primary already serving, returns success without starting anything.
  if (listen_fd_ < 0 || thread_.joinable()) return ok();
  on_urls_ = std::move(on_urls);
  Result<std::thread> thread = start("instance-accept", [this] { accept_loop(); });
  if (!thread) {
    // Nobody would accept: a later launch would hand its URLs to a socket that never answers.
    close_listener();
    return err("cannot start the hand-over thread, so later launches cannot pass their URLs: " + thread.error());
  }
  thread_ = std::move(*thread);
  return ok();
}

void SingleInstance::close_listener() {
  // A secondary never listened: the socket is the primary's.
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
    ::unlink(socket_path_.c_str());
  }
  for (int& fd : wake_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

void SingleInstance::accept_loop() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int n = ::poll(p, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    // Any event on the wake-up pipe, including its hang-up, ends the loop.
    if (n < 0 || p[1].revents) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    // A failed accept is retried.
    if (fd < 0) continue;
    ucred cred{};
    socklen_t len = sizeof cred;
    std::string msg;
    // Connections from another user are closed without being read.
    bool same_user = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
    if (same_user && read_all(fd, msg)) {
      // Another process wrote it: a list nested too deep is refused like any other bad message.
      auto parsed = parse_json(msg);
      // An unparsable or non-array message gets no "ok", so the sender's forward fails. Non-string
      // elements of an array are skipped.
      if (parsed && parsed->is_array()) {
        json& v = *parsed;
        std::vector<std::string> urls;
        for (auto& u : v)
          if (u.is_string()) urls.push_back(u.get<std::string>());
        (void)write_all(fd, "ok\n");
        on_urls_(std::move(urls));
      }
    }
    ::close(fd);
  }
}

void SingleInstance::release() {
  if (thread_.joinable()) {
    char c = 1;
    (void)!::write(wake_[1], &c, 1);
    thread_.join();
  }
  close_listener();
  if (lock_fd_ >= 0) {
    ::close(lock_fd_);
    lock_fd_ = -1;
  }
}

}  // namespace tovali::shell::webkit
