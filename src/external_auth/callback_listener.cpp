#include "src/external_auth/callback_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/io_error.h"
#include "base/utf8.h"
#include "src/external_auth/request_line.h"

namespace tovali::external_auth {
namespace {

#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;  // SO_NOSIGPIPE is set on the socket instead
#endif

void close_fd(int fd) {
  // A close interrupted by a signal has still released the descriptor; do not retry.
  (void)::close(fd);
}

// Writes never raise SIGPIPE: MSG_NOSIGNAL where it exists, SO_NOSIGPIPE where it does not.
void no_sigpipe(int fd) {
#ifdef SO_NOSIGPIPE
  int on = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#else
  (void)fd;
#endif
}

#ifndef SOCK_CLOEXEC
bool set_cloexec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}
#endif

int new_tcp_socket() {
#ifdef SOCK_CLOEXEC
  return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
#else
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd >= 0 && !set_cloexec(fd)) {
    int e = errno;
    close_fd(fd);
    errno = e;
    return -1;
  }
  return fd;
#endif
}

// The next connection from an IPv4 or IPv6 peer; failed accepts are skipped.
int accept_connection(int listen_fd) {
  for (;;) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
#ifdef SOCK_CLOEXEC
    int conn = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
#else
    int conn = ::accept(listen_fd, reinterpret_cast<sockaddr*>(&peer), &len);
    if (conn >= 0 && !set_cloexec(conn)) {
      close_fd(conn);
      continue;
    }
#endif
    if (conn < 0) {
      if (errno != EINTR) {
        // Out of descriptors or memory would fail again at once: wait a little instead of spinning.
        (void)::poll(nullptr, 0, 50);
      }
      continue;
    }
    if (peer.ss_family != AF_INET && peer.ss_family != AF_INET6) {
      close_fd(conn);
      continue;
    }
    return conn;
  }
}

void write_all(int conn, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(conn, data.data(), data.size(), kSendFlags);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the browser went away; nothing to tell it
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

Result<LoopbackListener> open_loopback_listener() {
  int fd = new_tcp_socket();
  if (fd < 0) return err(io_error_text(errno));
  auto fail = [fd] {
    int e = errno;
    close_fd(fd);
    return err(io_error_text(e));
  };
  int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return fail();
  no_sigpipe(fd);

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return fail();
  if (::listen(fd, 128) != 0) return fail();

  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) return fail();
  return LoopbackListener{fd, ntohs(bound.sin_port)};
}

std::optional<std::string> read_request_line(int conn, std::chrono::steady_clock::time_point deadline) {
  RequestLineBuffer line;
  char buffer[kReceiveBufferSize];
  while (line.state() == RequestLineBuffer::State::kNeedMore) {
    // Each receive waits at most the receive time-out, and all of them together end at the
    // deadline, so a client that trickles bytes cannot hold the listener.
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return std::nullopt;
    const std::chrono::steady_clock::duration receive = kReceiveTimeout;
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(std::min(left, receive));
    pollfd p{conn, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(wait.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    ssize_t n = ::recv(conn, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;  // the time-out included
    if (n == 0) line.end_of_stream();
    else line.append(std::string_view(buffer, static_cast<size_t>(n)));
  }
  if (line.state() != RequestLineBuffer::State::kComplete) return std::nullopt;
  if (!is_valid_utf8(line.line())) return std::nullopt;
  return line.line();
}

std::optional<AuthCallback> serve_connection(int conn, const std::string& nonce) {
  const auto deadline = std::chrono::steady_clock::now() + kRequestLineDeadline;
  timeval timeout{};
  timeout.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(kReceiveTimeout).count();
  (void)::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  no_sigpipe(conn);

  std::optional<std::string> line = read_request_line(conn, deadline);
  if (!line) return std::nullopt;  // closed without a reply
  std::optional<AuthCallback> callback = check_callback(*line, nonce);
  write_all(conn, callback_reply(callback.has_value()));
  return callback;
}

void auth_callback_listener(int listen_fd, const std::string& nonce, const AuthCallbackSink& sink) {
  for (;;) {
    int conn = accept_connection(listen_fd);
    std::optional<AuthCallback> callback = serve_connection(conn, nonce);
    if (!callback) {
      close_fd(conn);
      continue;
    }
    sink(*callback);
    close_fd(conn);
    break;
  }
  close_fd(listen_fd);
}

}  // namespace tovali::external_auth
