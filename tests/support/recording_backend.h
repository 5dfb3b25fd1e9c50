// A shell backend for in-process applications in tests: it records what the window was asked to do
// and the events handed to the pages.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/app.h"

namespace tovali::testing {

// One recorded request: the operation name and up to two integer arguments, 0 when unused;
// set_always_on_top records its bool as 1 or 0.
struct WindowCall {
  std::string op;
  int64_t a = 0, b = 0;
};

// Each state-changing request and each is_visible query is appended to calls_ under mu_. The other
// getters answer fixed values without recording, and the min/max size, resizable, decorations and
// cursor setters succeed unrecorded.
class RecordingWindow final : public shell::WindowBackend {
 public:
  explicit RecordingWindow(std::string label) : label_(std::move(label)) {}
  const std::string& label() const override { return label_; }

  std::vector<WindowCall> calls() {
    std::lock_guard l(mu_);
    return calls_;
  }
  // Arms a single failure: the next recorded call of `op` answers err(text), and the arming is
  // then cleared, so later calls of that op succeed. Arming again replaces what was armed before.
  void fail_next(std::string op, std::string text) {
    std::lock_guard l(mu_);
    fail_op_ = std::move(op);
    fail_text_ = std::move(text);
  }
  // Set by tests directly, without the lock; show turns it true, and hide leaves it as it is.
  bool visible = false;
  bool visible_query_fails = false;

  // The query is logged before the failure check, so a failing query still shows up in calls().
  Result<bool> is_visible() override {
    (void)record("is_visible");
    if (visible_query_fails) return err("the window is closing");
    return visible;
  }
  Result<bool> is_minimized() override { return false; }
  Result<bool> is_focused() override { return false; }
  Result<void> show() override {
    // Set before record, so visible becomes true even when an armed failure makes show answer an
    // error.
    visible = true;
    return record("show");
  }
  Result<void> hide() override { return record("hide"); }
  Result<void> minimize() override { return record("minimize"); }
  Result<void> unminimize() override { return record("unminimize"); }
  Result<void> set_focus() override { return record("set_focus"); }
  Result<void> set_position(shell::PhysicalPosition p) override { return record("set_position", p.x, p.y); }
  Result<shell::PhysicalPosition> outer_position() override { return shell::PhysicalPosition{}; }
  Result<shell::PhysicalPosition> inner_position() override { return shell::PhysicalPosition{}; }
  Result<void> set_size(shell::PhysicalSize s) override { return record("set_size", s.width, s.height); }
  Result<shell::PhysicalSize> inner_size() override { return shell::PhysicalSize{}; }
  Result<shell::PhysicalSize> outer_size() override { return shell::PhysicalSize{}; }
  Result<void> set_min_size(std::optional<shell::PhysicalSize>) override { return ok(); }
  Result<void> set_max_size(std::optional<shell::PhysicalSize>) override { return ok(); }
  Result<void> set_always_on_top(bool on) override { return record("set_always_on_top", on); }
  Result<bool> is_always_on_top() override { return false; }
  Result<void> set_resizable(bool) override { return ok(); }
  Result<bool> is_resizable() override { return true; }
  Result<void> set_decorations(bool) override { return ok(); }
  Result<bool> is_decorated() override { return false; }
  Result<void> set_ignore_cursor_events(bool) override { return ok(); }
  Result<double> scale_factor() override { return 1.0; }
  Result<std::string> title() override { return std::string("Tovali"); }

 private:
  // The call is stored before the armed failure is checked, so a failed request still appears in
  // calls().
  Result<void> record(const std::string& op, int64_t a = 0, int64_t b = 0) {
    std::lock_guard l(mu_);
    calls_.push_back({op, a, b});
    if (op == fail_op_) {
      fail_op_.clear();
      return err(fail_text_);
    }
    return ok();
  }
  std::mutex mu_;
  std::string label_;
  std::vector<WindowCall> calls_;
  std::string fail_op_, fail_text_;
};

// windows and page_events are public and guarded by mu; a test reads them under mu while the
// application may still be writing to them.
class RecordingBackend final : public shell::Backend {
 public:
  std::shared_ptr<shell::WindowBackend> create_window(const shell::WindowConfig& config) override {
    auto w = std::make_shared<RecordingWindow>(config.label);
    std::lock_guard l(mu);
    windows.push_back(w);
    return w;
  }
  void emit_to_pages(std::string_view event, const std::string& payload) override {
    std::lock_guard l(mu);
    page_events.emplace_back(std::string(event), payload);
  }
  // There is no loop: on_ready runs at once on the calling thread, and 0 comes back when it
  // returns.
  int run_loop(const std::function<void()>& on_ready) override {
    on_ready();
    return 0;
  }
  void request_exit(int) override {}
  // Runs f inline on the calling thread, so work posted to the main thread happens before this
  // returns.
  void run_on_main(std::function<void()> f) override { f(); }

  std::mutex mu;
  std::vector<std::shared_ptr<RecordingWindow>> windows;
  std::vector<std::pair<std::string, std::string>> page_events;
};

}  // namespace tovali::testing
