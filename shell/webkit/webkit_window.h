// The window "main" and its web view; every operation may be called from any thread.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/context.h"
#include "shell/window.h"

namespace tovali::shell::webkit {

class WebKitWindow final : public WindowBackend {
 public:
  // Main thread. `view` is added to a new top-level window built from `config`, not shown.
  WebKitWindow(const WindowConfig& config, WebKitWebView* view);
  ~WebKitWindow() override;

  const std::string& label() const override { return label_; }
  GtkWindow* gtk_window() const { return GTK_WINDOW(window_); }
  WebKitWebView* view() const { return view_; }
  bool destroyed() const { return destroyed_.load(); }
  // Main thread: the window went away (closed by the user or by close()).
  void mark_destroyed() { destroyed_.store(true); }

  Result<bool> is_visible() override;
  Result<bool> is_minimized() override;
  Result<bool> is_focused() override;
  Result<void> show() override;
  Result<void> hide() override;
  Result<void> minimize() override;
  Result<void> unminimize() override;
  Result<void> set_focus() override;
  Result<void> set_position(PhysicalPosition p) override;
  Result<PhysicalPosition> outer_position() override;
  Result<PhysicalPosition> inner_position() override;
  Result<void> set_size(PhysicalSize s) override;
  Result<PhysicalSize> inner_size() override;
  Result<PhysicalSize> outer_size() override;
  Result<void> set_min_size(std::optional<PhysicalSize> s) override;
  Result<void> set_max_size(std::optional<PhysicalSize> s) override;
  Result<void> set_always_on_top(bool on) override;
  Result<bool> is_always_on_top() override;
  Result<void> set_resizable(bool on) override;
  Result<bool> is_resizable() override;
  Result<void> set_decorations(bool on) override;
  Result<bool> is_decorated() override;
  Result<void> set_ignore_cursor_events(bool on) override;
  Result<double> scale_factor() override;
  Result<std::string> title() override;
  Result<void> start_dragging() override;
  Result<void> center() override;
  Result<void> close() override;
  Result<void> set_zoom(double zoom) override;
  Result<std::optional<Monitor>> current_monitor() override;
  Result<std::optional<Monitor>> primary_monitor() override;
  Result<std::vector<Monitor>> available_monitors() override;
  Result<std::optional<Monitor>> monitor_from_point(double x, double y) override;
  Result<PhysicalPosition> cursor_position() override;
  Result<std::optional<Theme>> theme() override;
  Result<void> set_maximizable(bool on) override;
  Result<bool> is_maximizable() override;
  Result<void> set_minimizable(bool on) override;
  Result<bool> is_minimizable() override;
  Result<bool> is_closable() override;
  Result<bool> is_maximized() override;
  Result<void> toggle_maximize() override;
  Result<void> start_resize_dragging(ResizeDirection direction) override;
  Result<PhysicalPosition> webview_position() override;
  Result<PhysicalSize> webview_size() override;
  Result<void> toggle_devtools() override;

 private:
  // Runs `f` on the main loop with the window alive; an error when it is gone.
  template <class T, class F>
  Result<T> on_main(F f);
  void apply_size_hints();          // main thread
  void apply_functions();           // main thread
  int scale() const;                // main thread
  GdkMonitor* monitor_of_window();  // main thread; null when the display has none

  std::string label_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::atomic<bool> destroyed_{false};
  // Main thread only.
  std::optional<PhysicalSize> min_, max_;  // logical pixels
  bool on_top_ = false;
  bool minimized_ = false;
  bool maximizable_ = true, minimizable_ = true;
};

}  // namespace tovali::shell::webkit
