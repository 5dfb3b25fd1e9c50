#include "shell/webkit/webkit_window.h"

#include <algorithm>
#include <cmath>

#include "shell/webkit/main_loop.h"

namespace tovali::shell::webkit {
namespace {

uint32_t dim(double v) { return v <= 0 ? 0u : static_cast<uint32_t>(std::lround(v)); }

}  // namespace

WebKitWindow::WebKitWindow(const WindowConfig& c, WebKitWebView* view) : label_(c.label), view_(view) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_object_ref_sink(window_);
  GtkWindow* w = GTK_WINDOW(window_);
  gtk_window_set_title(w, c.title.c_str());
  gtk_window_set_default_size(w, static_cast<int>(dim(c.width)), static_cast<int>(dim(c.height)));
  gtk_window_set_decorated(w, c.decorations);
  gtk_window_set_resizable(w, c.resizable);
  gtk_window_set_keep_above(w, c.always_on_top);
  gtk_window_set_accept_focus(w, c.focusable);
  gtk_window_set_skip_taskbar_hint(w, c.skip_taskbar);
  on_top_ = c.always_on_top;
  if (c.transparent) {
    // An RGBA visual lets what the page leaves transparent show the desktop behind.
    GdkScreen* screen = gtk_widget_get_screen(window_);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window_, visual);
    gtk_widget_set_app_paintable(window_, TRUE);
  }
  if (c.min_width && c.min_height) min_ = PhysicalSize{dim(*c.min_width), dim(*c.min_height)};
  if (c.max_width && c.max_height) max_ = PhysicalSize{dim(*c.max_width), dim(*c.max_height)};
  apply_size_hints();
  if (c.center) gtk_window_set_position(w, GTK_WIN_POS_CENTER);
  g_signal_connect(
      window_, "window-state-event", G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* ev, gpointer self) -> gboolean {
        static_cast<WebKitWindow*>(self)->minimized_ = (ev->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
        return FALSE;
      }),
      this);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));
}

WebKitWindow::~WebKitWindow() {
  // The last handle may go on any thread; GTK objects die on the main loop.
  GtkWidget* window = window_;
  if (on_main_thread()) {
    g_object_unref(window);
  } else {
    post_to_main([window] { g_object_unref(window); });
  }
}

template <class T, class F>
Result<T> WebKitWindow::on_main(F f) {
  return call_on_main<T>([this, f]() -> Result<T> {
    if (destroyed_.load()) return err("window " + label_ + " is closed");
    return f();
  });
}

int WebKitWindow::scale() const { return std::max(1, gtk_widget_get_scale_factor(window_)); }

void WebKitWindow::apply_size_hints() {
  GdkGeometry g{};
  int mask = 0;
  if (min_) {
    g.min_width = static_cast<int>(min_->width);
    g.min_height = static_cast<int>(min_->height);
    mask |= GDK_HINT_MIN_SIZE;
  }
  if (max_) {
    g.max_width = static_cast<int>(max_->width);
    g.max_height = static_cast<int>(max_->height);
    mask |= GDK_HINT_MAX_SIZE;
  }
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &g, static_cast<GdkWindowHints>(mask));
  int w = 0, h = 0;
  gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
  int cw = w, ch = h;
  if (min_) cw = std::max(cw, static_cast<int>(min_->width)), ch = std::max(ch, static_cast<int>(min_->height));
  if (max_) cw = std::min(cw, static_cast<int>(max_->width)), ch = std::min(ch, static_cast<int>(max_->height));
  if (cw != w || ch != h) gtk_window_resize(GTK_WINDOW(window_), std::max(cw, 1), std::max(ch, 1));
}

Result<bool> WebKitWindow::is_visible() {
  return on_main<bool>([this]() -> Result<bool> { return gtk_widget_get_visible(window_) != FALSE; });
}
Result<bool> WebKitWindow::is_minimized() {
  return on_main<bool>([this]() -> Result<bool> { return minimized_; });
}
Result<bool> WebKitWindow::is_focused() {
  return on_main<bool>([this]() -> Result<bool> { return gtk_window_is_active(GTK_WINDOW(window_)) != FALSE; });
}

Result<void> WebKitWindow::show() {
  return on_main<void>([this]() -> Result<void> {
    // Showing alone never takes the focus; set_focus does.
    gtk_window_set_focus_on_map(GTK_WINDOW(window_), FALSE);
    gtk_widget_show(window_);
    return ok();
  });
}
Result<void> WebKitWindow::hide() {
  return on_main<void>([this]() -> Result<void> {
    gtk_widget_hide(window_);
    return ok();
  });
}
Result<void> WebKitWindow::minimize() {
  return on_main<void>([this]() -> Result<void> {
    gtk_window_iconify(GTK_WINDOW(window_));
    return ok();
  });
}
Result<void> WebKitWindow::unminimize() {
  return on_main<void>([this]() -> Result<void> {
    gtk_window_deiconify(GTK_WINDOW(window_));
    return ok();
  });
}
Result<void> WebKitWindow::set_focus() {
  return on_main<void>([this]() -> Result<void> {
    gtk_window_set_focus_on_map(GTK_WINDOW(window_), TRUE);
    gtk_window_present(GTK_WINDOW(window_));
    return ok();
  });
}

Result<void> WebKitWindow::set_position(PhysicalPosition p) {
  return on_main<void>([this, p]() -> Result<void> {
    int s = scale();
    gtk_window_move(GTK_WINDOW(window_), p.x / s, p.y / s);
    return ok();
  });
}

Result<PhysicalPosition> WebKitWindow::outer_position() {
  return on_main<PhysicalPosition>([this]() -> Result<PhysicalPosition> {
    int s = scale();
    GdkWindow* gw = gtk_widget_get_window(window_);
    if (gw && gtk_widget_get_mapped(window_)) {
      GdkRectangle r{};
      gdk_window_get_frame_extents(gw, &r);
      return PhysicalPosition{r.x * s, r.y * s};
    }
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
    return PhysicalPosition{x * s, y * s};
  });
}

Result<PhysicalPosition> WebKitWindow::inner_position() {
  return on_main<PhysicalPosition>([this]() -> Result<PhysicalPosition> {
    int s = scale();
    GdkWindow* gw = gtk_widget_get_window(window_);
    int x = 0, y = 0;
    if (gw && gtk_widget_get_mapped(window_)) gdk_window_get_origin(gw, &x, &y);
    else gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
    return PhysicalPosition{x * s, y * s};
  });
}

Result<void> WebKitWindow::set_size(PhysicalSize size) {
  return on_main<void>([this, size]() -> Result<void> {
    int s = scale();
    int w = static_cast<int>(size.width) / s, h = static_cast<int>(size.height) / s;
    if (min_) w = std::max(w, static_cast<int>(min_->width)), h = std::max(h, static_cast<int>(min_->height));
    if (max_) w = std::min(w, static_cast<int>(max_->width)), h = std::min(h, static_cast<int>(max_->height));
    // GTK has no empty windows: the smallest is one pixel.
    gtk_window_resize(GTK_WINDOW(window_), std::max(w, 1), std::max(h, 1));
    return ok();
  });
}

Result<PhysicalSize> WebKitWindow::inner_size() {
  return on_main<PhysicalSize>([this]() -> Result<PhysicalSize> {
    int s = scale();
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
    return PhysicalSize{static_cast<uint32_t>(w * s), static_cast<uint32_t>(h * s)};
  });
}

Result<PhysicalSize> WebKitWindow::outer_size() {
  return on_main<PhysicalSize>([this]() -> Result<PhysicalSize> {
    int s = scale();
    GdkWindow* gw = gtk_widget_get_window(window_);
    if (gw && gtk_widget_get_mapped(window_)) {
      GdkRectangle r{};
      gdk_window_get_frame_extents(gw, &r);
      return PhysicalSize{static_cast<uint32_t>(r.width * s), static_cast<uint32_t>(r.height * s)};
    }
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
    return PhysicalSize{static_cast<uint32_t>(w * s), static_cast<uint32_t>(h * s)};
  });
}

Result<void> WebKitWindow::set_min_size(std::optional<PhysicalSize> size) {
  return on_main<void>([this, size]() -> Result<void> {
    int s = scale();
    if (size) min_ = PhysicalSize{size->width / static_cast<uint32_t>(s), size->height / static_cast<uint32_t>(s)};
    else min_.reset();
    apply_size_hints();
    return ok();
  });
}

Result<void> WebKitWindow::set_max_size(std::optional<PhysicalSize> size) {
  return on_main<void>([this, size]() -> Result<void> {
    int s = scale();
    if (size) max_ = PhysicalSize{size->width / static_cast<uint32_t>(s), size->height / static_cast<uint32_t>(s)};
    else max_.reset();
    apply_size_hints();
    return ok();
  });
}

Result<void> WebKitWindow::set_always_on_top(bool on) {
  return on_main<void>([this, on]() -> Result<void> {
    gtk_window_set_keep_above(GTK_WINDOW(window_), on);
    on_top_ = on;
    return ok();
  });
}
Result<bool> WebKitWindow::is_always_on_top() {
  return on_main<bool>([this]() -> Result<bool> { return on_top_; });
}
Result<void> WebKitWindow::set_resizable(bool on) {
  return on_main<void>([this, on]() -> Result<void> {
    gtk_window_set_resizable(GTK_WINDOW(window_), on);
    return ok();
  });
}
Result<bool> WebKitWindow::is_resizable() {
  return on_main<bool>([this]() -> Result<bool> { return gtk_window_get_resizable(GTK_WINDOW(window_)) != FALSE; });
}
Result<void> WebKitWindow::set_decorations(bool on) {
  return on_main<void>([this, on]() -> Result<void> {
    gtk_window_set_decorated(GTK_WINDOW(window_), on);
    return ok();
  });
}
Result<bool> WebKitWindow::is_decorated() {
  return on_main<bool>([this]() -> Result<bool> { return gtk_window_get_decorated(GTK_WINDOW(window_)) != FALSE; });
}

Result<void> WebKitWindow::set_ignore_cursor_events(bool on) {
  return on_main<void>([this, on]() -> Result<void> {
    if (on) {
      // An empty input shape: clicks go to whatever lies below.
      cairo_region_t* empty = cairo_region_create();
      gtk_widget_input_shape_combine_region(window_, empty);
      cairo_region_destroy(empty);
    } else {
      gtk_widget_input_shape_combine_region(window_, nullptr);
    }
    return ok();
  });
}

Result<double> WebKitWindow::scale_factor() {
  return on_main<double>([this]() -> Result<double> { return static_cast<double>(scale()); });
}

Result<std::string> WebKitWindow::title() {
  return on_main<std::string>([this]() -> Result<std::string> {
    const char* t = gtk_window_get_title(GTK_WINDOW(window_));
    return std::string(t ? t : "");
  });
}

Result<void> WebKitWindow::start_dragging() {
  return on_main<void>([this]() -> Result<void> {
    GdkDisplay* display = gtk_widget_get_display(window_);
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return err("start_dragging: no pointer device");
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(window_), 1, x, y, GDK_CURRENT_TIME);
    return ok();
  });
}

Result<void> WebKitWindow::center() {
  return on_main<void>([this]() -> Result<void> {
    GdkDisplay* display = gtk_widget_get_display(window_);
    GdkMonitor* monitor = nullptr;
    if (GdkWindow* gw = gtk_widget_get_window(window_)) monitor = gdk_display_get_monitor_at_window(display, gw);
    if (!monitor) monitor = gdk_display_get_primary_monitor(display);
    if (!monitor) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return err("center: no monitor");
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
    gtk_window_move(GTK_WINDOW(window_), area.x + (area.width - w) / 2, area.y + (area.height - h) / 2);
    return ok();
  });
}

Result<void> WebKitWindow::close() {
  return on_main<void>([this]() -> Result<void> {
    gtk_widget_destroy(window_);
    return ok();
  });
}

Result<void> WebKitWindow::set_zoom(double zoom) {
  if (!std::isfinite(zoom) || zoom <= 0) return err("invalid zoom factor: expected a positive number");
  return on_main<void>([this, zoom]() -> Result<void> {
    webkit_web_view_set_zoom_level(view_, zoom);
    return ok();
  });
}

}  // namespace tovali::shell::webkit
