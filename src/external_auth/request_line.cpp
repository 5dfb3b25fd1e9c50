/*
 * Gathers one request line across receives with a size cap, then takes its target. It checks the
 * nonce and access parameters there and builds the HTTP reply with the matching page.
 */
#include "src/external_auth/request_line.h"

#include "base/utf8.h"
#include "src/external_auth/query_param.h"

namespace tovali::external_auth {

RequestLineBuffer::State RequestLineBuffer::append(std::string_view received) {
  if (state_ != State::kNeedMore) return state_;
  const size_t nl = received.find('\n');
  std::string_view part = nl == std::string_view::npos ? received : received.substr(0, nl + 1);
  // The part is compared with the remaining room so the sum cannot overflow. With the 64 KiB cap
  // and 65530 bytes held, a 7-byte part is refused and the buffer is freed.
  if (part.size() > max_line_ - line_.size()) {
    line_.clear();
    line_.shrink_to_fit();
    return state_ = State::kTooLong;
  }
  line_.append(part);
  if (nl != std::string_view::npos) state_ = State::kComplete;
  return state_;
}

RequestLineBuffer::State RequestLineBuffer::end_of_stream() {
  // A stream that ends without "\n" still counts as a complete line, so its target is still
  // judged.
  if (state_ == State::kNeedMore) state_ = State::kComplete;
  return state_;
}

std::string_view request_target(std::string_view line) {
  // Splits on Unicode white space; bytes that are not UTF-8 count as part of a token.
  size_t i = 0;
  auto skip = [&](bool white) {
    while (i < line.size()) {
      Utf8Step step = utf8_step(line, i);
      if ((step.valid && is_unicode_white_space(step.code_point)) != white) break;
      i += step.length;
    }
  };
  skip(true);
  skip(false);  // the first token
  skip(true);
  const size_t start = i;
  skip(false);
  return line.substr(start, i - start);
}

std::optional<AuthCallback> check_callback(std::string_view line, std::string_view nonce) {
  const std::string_view target = request_target(line);
  const std::optional<std::string> given = query_param(target, "nonce");
  // The nonce is checked first, so a wrong one rejects the line before access or refresh is read.
  if (!given || *given != nonce) return std::nullopt;
  AuthCallback cb;
  cb.access = query_param(target, "access").value_or("");
  if (cb.access.empty()) return std::nullopt;
  cb.refresh = query_param(target, "refresh").value_or("");
  return cb;
}

std::string callback_reply(bool valid) {
  const std::string_view status = valid ? "200 OK" : "400 Bad Request";
  const std::string_view body = valid ? kConfirmationBody : kRejectionBody;
  std::string reply = "HTTP/1.1 ";
  reply.append(status);
  reply.append("\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: ");
  // Content-Length counts the bytes of the UTF-8 body, not its characters.
  reply.append(std::to_string(body.size()));
  reply.append("\r\nConnection: close\r\n\r\n");
  reply.append(body);
  return reply;
}

}  // namespace tovali::external_auth
