// A window of the shell. Every operation may be called from any thread; failures are texts.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace tovali::shell {

struct PhysicalPosition {
  int32_t x = 0, y = 0;
};
struct PhysicalSize {
  uint32_t width = 0, height = 0;
};

// A display as the desktop arranges it, in physical pixels.
struct Monitor {
  std::string name;  // empty when the display has none
  PhysicalPosition position;
  PhysicalSize size;
  double scale_factor = 1.0;
  PhysicalPosition work_area_position;  // what panels and docks leave free
  PhysicalSize work_area_size;
};

// The edge or corner a window-manager resize starts from.
enum class ResizeDirection { kEast, kNorth, kNorthEast, kNorthWest, kSouth, kSouthEast, kSouthWest, kWest };

enum class Theme { kLight, kDark };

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

  // The monitor the window is on (most of it), the primary one, all of them, and the one holding a
  // physical point; none where there is none.
  virtual Result<std::optional<Monitor>> current_monitor() { return err("not supported: current_monitor"); }
  virtual Result<std::optional<Monitor>> primary_monitor() { return err("not supported: primary_monitor"); }
  virtual Result<std::vector<Monitor>> available_monitors() { return err("not supported: available_monitors"); }
  virtual Result<std::optional<Monitor>> monitor_from_point(double, double) {
    return err("not supported: monitor_from_point");
  }
  // The pointer's position in physical desktop pixels.
  virtual Result<PhysicalPosition> cursor_position() { return err("not supported: cursor_position"); }
  // The desktop's light or dark preference; none where it states none.
  virtual Result<std::optional<Theme>> theme() { return err("not supported: theme"); }

  virtual Result<void> set_maximizable(bool) { return err("not supported: set_maximizable"); }
  virtual Result<bool> is_maximizable() { return err("not supported: is_maximizable"); }
  virtual Result<void> set_minimizable(bool) { return err("not supported: set_minimizable"); }
  virtual Result<bool> is_minimizable() { return err("not supported: is_minimizable"); }
  virtual Result<bool> is_closable() { return err("not supported: is_closable"); }
  virtual Result<bool> is_maximized() { return err("not supported: is_maximized"); }
  // Maximises or restores; only a window that is maximizable and resizable changes.
  virtual Result<void> toggle_maximize() { return err("not supported: internal_toggle_maximize"); }
  virtual Result<void> start_resize_dragging(ResizeDirection) { return err("not supported: start_resize_dragging"); }

  // The window's one web view, relative to the window's client area.
  virtual Result<PhysicalPosition> webview_position() { return err("not supported: webview_position"); }
  virtual Result<PhysicalSize> webview_size() { return err("not supported: webview_size"); }
  virtual Result<void> toggle_devtools() { return err("not supported: internal_toggle_devtools"); }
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
