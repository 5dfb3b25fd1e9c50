// A window of the shell. Every operation may be called from any thread; failures are texts.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"

namespace tovali::shell {

struct PhysicalPosition {
  int32_t x = 0, y = 0;
};
struct PhysicalSize {
  uint32_t width = 0, height = 0;
};

class WindowBackend {
 public:
  virtual ~WindowBackend() = default;
  virtual const std::string& label() const = 0;

  virtual Result<bool> is_visible() = 0;
  virtual Result<bool> is_minimized() = 0;
  virtual Result<bool> is_focused() = 0;
  virtual Result<void> show() = 0;
  virtual Result<void> hide() = 0;
  virtual Result<void> minimize() = 0;
  virtual Result<void> unminimize() = 0;
  virtual Result<void> set_focus() = 0;
  virtual Result<void> set_position(PhysicalPosition p) = 0;
  virtual Result<PhysicalPosition> outer_position() = 0;
  virtual Result<PhysicalPosition> inner_position() = 0;
  virtual Result<void> set_size(PhysicalSize s) = 0;
  virtual Result<PhysicalSize> inner_size() = 0;
  virtual Result<PhysicalSize> outer_size() = 0;
  virtual Result<void> set_min_size(std::optional<PhysicalSize> s) = 0;
  virtual Result<void> set_max_size(std::optional<PhysicalSize> s) = 0;
  virtual Result<void> set_always_on_top(bool on) = 0;
  virtual Result<bool> is_always_on_top() = 0;
  virtual Result<void> set_resizable(bool on) = 0;
  virtual Result<bool> is_resizable() = 0;
  virtual Result<void> set_decorations(bool on) = 0;
  virtual Result<bool> is_decorated() = 0;
  virtual Result<void> set_ignore_cursor_events(bool on) = 0;
  virtual Result<double> scale_factor() = 0;
  virtual Result<std::string> title() = 0;

  virtual Result<void> start_dragging() { return err("not supported: start_dragging"); }
  virtual Result<void> center() { return err("not supported: center"); }
  virtual Result<void> close() { return err("not supported: close"); }
  virtual Result<void> set_zoom(double) { return err("not supported: set_webview_zoom"); }
};

// A shared handle to a window; copies refer to the same window.
class Window {
 public:
  explicit Window(std::shared_ptr<WindowBackend> impl) : impl_(std::move(impl)) {}
  const std::string& label() const { return impl_->label(); }
  WindowBackend* operator->() const { return impl_.get(); }
  WindowBackend& backend() const { return *impl_; }

 private:
  std::shared_ptr<WindowBackend> impl_;
};

}  // namespace tovali::shell
