// One IPC call from a page and the responder that answers it exactly once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace tovali::shell {

// Every call is answered exactly once: a Responder destroyed unanswered rejects with
// kDroppedUnanswered, so no caller waits for an answer that never comes.
inline constexpr const char* kDroppedUnanswered = "the command was dropped unanswered";

class Responder {
 public:
  using Sink = std::function<void(bool ok, const json& value)>;
  Responder() = default;
  explicit Responder(Sink sink) : sink_(std::make_shared<Sink>(std::move(sink))) {}
  Responder(Responder&& o) noexcept = default;
  Responder& operator=(Responder&& o) noexcept {
    if (this != &o) {
      drop();
      sink_ = std::move(o.sink_);
    }
    return *this;
  }
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder() { drop(); }

  void resolve(const json& value) { answer(true, value); }
  void reject(const json& value) { answer(false, value); }
  bool answered() const { return !sink_; }

 private:
  void drop() {
    if (sink_) answer(false, kDroppedUnanswered);
  }
  void answer(bool ok, const json& value) {
    if (!sink_) return;  // answered already
    auto sink = std::move(sink_);
    (*sink)(ok, value);
  }
  std::shared_ptr<Sink> sink_;
};

struct Invocation {
  std::string cmd;
  json args = json::object();
  std::string window_label = "main";  // the window that holds the calling page
  bool local_page = true;             // the page is one of the application's own
  Responder responder;
};

// The text of every refused argument: "invalid args `<key>` for command `<cmd>`: <what>".
inline std::string invalid_arg_text(std::string_view cmd, std::string_view key, std::string_view what) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(cmd) + "`: " + std::string(what);
}

// The argument `key` as a JSON number written without fraction or exponent, within the signed
// 32-bit range; anything else is refused, naming the key.
inline Result<int32_t> i32_arg(const Invocation& inv, const char* key) {
  auto it = inv.args.find(key);
  if (it == inv.args.end()) return err(invalid_arg_text(inv.cmd, key, "missing required key"));
  if (it->is_number_unsigned()) {
    auto v = it->get<uint64_t>();
    if (v <= static_cast<uint64_t>(INT32_MAX)) return static_cast<int32_t>(v);
  } else if (it->is_number_integer()) {
    auto v = it->get<int64_t>();
    if (v >= INT32_MIN && v <= INT32_MAX) return static_cast<int32_t>(v);
  }
  return err(invalid_arg_text(inv.cmd, key, "expected a 32-bit integer"));
}

}  // namespace tovali::shell
