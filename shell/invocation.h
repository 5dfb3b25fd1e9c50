// One IPC call from a page and the responder that answers it exactly once.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/json.h"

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

}  // namespace tovali::shell
