// The callback's request line: collecting it, judging it, and the reply it gets.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "src/external_auth/auth_callback.h"

namespace tovali::external_auth {

// Each receive reads at most this much.
inline constexpr size_t kReceiveBufferSize = 8192;
// Longest request line accepted, its "\n" included: far above any real pair of tokens, and a
// bound on what a local client can make the application hold.
inline constexpr size_t kMaxRequestLine = 64 * 1024;

// Collects the bytes of one request line from successive receives.
class RequestLineBuffer {
 public:
  enum class State { kNeedMore, kComplete, kTooLong };

  explicit RequestLineBuffer(size_t max_line = kMaxRequestLine) : max_line_(max_line) {}

  // Appends received bytes up to and including the first "\n"; what follows it is dropped.
  State append(std::string_view received);
  // The peer ended the stream: the line is what arrived so far.
  State end_of_stream();
  State state() const { return state_; }
  const std::string& line() const { return line_; }

 private:
  size_t max_line_;
  std::string line_;
  State state_ = State::kNeedMore;
};

// The second white-space-separated token of the line; empty with fewer than two tokens.
std::string_view request_target(std::string_view line);

// The callback is valid when the first "nonce" pair equals `nonce` byte for byte and the first
// "access" pair is present and not empty.
std::optional<AuthCallback> check_callback(std::string_view line, std::string_view nonce);

inline constexpr std::string_view kConfirmationBody =
    "<!doctype html><html lang=\"ko\"><meta charset=\"utf-8\"><body style=\"font-family:-apple-system,"
    "system-ui,sans-serif;text-align:center;padding-top:96px;color:#1b3852\"><h2>로그인 완료</h2>"
    "<p>이 창을 닫고 Tovali 앱으로 돌아가세요.</p></body></html>";
inline constexpr std::string_view kRejectionBody =
    "<!doctype html><html><meta charset=\"utf-8\"><body style=\"font-family:sans-serif;text-align:center;"
    "padding-top:96px\"><h2>Invalid request</h2></body></html>";

// The whole HTTP reply: "200 OK" with the confirmation page, or "400 Bad Request".
std::string callback_reply(bool valid);

}  // namespace tovali::external_auth
