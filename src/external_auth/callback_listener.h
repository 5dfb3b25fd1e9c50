// The one-shot loopback listener that receives the browser's sign-in callback.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/result.h"
#include "src/external_auth/auth_callback.h"

namespace tovali::external_auth {

using AuthCallbackSink = std::function<void(const AuthCallback&)>;

struct LoopbackListener {
  int fd = -1;
  uint16_t port = 0;
};

// A listening TCP socket on 127.0.0.1 with a port chosen by the system.
Result<LoopbackListener> open_loopback_listener();

// A receive that waits longer than this ends the connection.
inline constexpr std::chrono::seconds kReceiveTimeout{2};
// The whole request line of a connection must have arrived by then, however it trickles in.
inline constexpr std::chrono::seconds kRequestLineDeadline{5};

// Reads one request line from a connection (kReceiveTimeout per receive, all of it by
// `deadline`); none when a receive fails or times out, the deadline passes, the line is too
// long, or it is not UTF-8.
std::optional<std::string> read_request_line(int conn, std::chrono::steady_clock::time_point deadline);

// Serves one connection, its request line due within kRequestLineDeadline: the reply written,
// and the callback when it was valid. Does not close.
std::optional<AuthCallback> serve_connection(int conn, const std::string& nonce);

// Serves connections one at a time until a valid callback with `nonce`, hands it to `sink`,
// and closes `listen_fd` before returning.
void auth_callback_listener(int listen_fd, const std::string& nonce, const AuthCallbackSink& sink);

}  // namespace tovali::external_auth
