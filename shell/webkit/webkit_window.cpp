/*
 * Wraps one GTK toplevel that holds a WebKit web view and answers the window and monitor questions
 * of the pages. Most public methods run their body through on_main, which goes to the main loop
 * with call_on_main and fails once the window has been marked destroyed. GTK works in application
 * pixels scaled by an integer factor, so sizes and positions from pages are divided by scale() and
 * answers are multiplied by it. The constructor applies the configuration. min_, max_,
 * maximizable_ and minimizable_ are kept here and pushed to GTK and the window manager again by
 * apply_size_hints or apply_functions whenever one changes, and on_top_ answers is_always_on_top.
 */
#include "shell/webkit/webkit_window.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string_view>

#include "shell/webkit/main_loop.h"

namespace tovali::shell::webkit {
namespace {

uint32_t dim(double v) { return v <= 0 ? 0u : static_cast<uint32_t>(std::lround(v)); }

// GDK measures monitors in application pixels; the pages get physical ones.
Monitor monitor_record(GdkMonitor* m) {
  Monitor out;
  // A scale of at least 1 keeps a zero from erasing every value. Example: geometry 1920x1080 at
  // (1920, 0) on a scale-2 monitor reports 3840x2160 at (3840, 0).
  int s = std::max(1, gdk_monitor_get_scale_factor(m));
  // On X11 GDK gives the output's connector name as the model.
  if (const char* model = gdk_monitor_get_model(m)) out.name = model;
  GdkRectangle g{}, a{};
  gdk_monitor_get_geometry(m, &g);
  gdk_monitor_get_workarea(m, &a);
  out.position = PhysicalPosition{g.x * s, g.y * s};
  out.size = PhysicalSize{dim(g.width * s), dim(g.height * s)};
  out.scale_factor = s;
  out.work_area_position = PhysicalPosition{a.x * s, a.y * s};
  out.work_area_size = PhysicalSize{dim(a.width * s), dim(a.height * s)};
  return out;
}

// The test is half-open: the left and top edges belong to the monitor, the right and bottom edges
// do not. A point on the seam between two side-by-side monitors therefore belongs to the right
// one. Example: a monitor at x 0 with width 1920 does not hold x = 1920.
bool holds(const Monitor& m, double x, double y) {
  return x >= m.position.x && y >= m.position.y && x < static_cast<double>(m.position.x) + m.size.width &&
         y < static_cast<double>(m.position.y) + m.size.height;
}

// "Adwaita-dark", "Adwaita:dark" (the form GTK_THEME takes).
bool names_dark_variant(std::string_view name) {
  // Only the last five characters are compared, lowercased. Example: "Adwaita-Dark" ends in
  // "-dark" and counts as dark; a name shorter than five characters never does.
  if (name.size() < 5) return false;
  std::string tail(name.substr(name.size() - 5));
  for (auto& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return tail == "-dark" || tail == ":dark";
}

GdkDevice* pointer_of(GtkWidget* w) {
  // The default seat's pointer, or null when the display has no seat.
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(w));
  return seat ? gdk_seat_get_pointer(seat) : nullptr;
}

GdkWindowEdge edge_of(ResizeDirection d) {
  switch (d) {
    case ResizeDirection::kEast: return GDK_WINDOW_EDGE_EAST;
    case ResizeDirection::kNorth: return GDK_WINDOW_EDGE_NORTH;
    case ResizeDirection::kNorthEast: return GDK_WINDOW_EDGE_NORTH_EAST;
    case ResizeDirection::kNorthWest: return GDK_WINDOW_EDGE_NORTH_WEST;
    case ResizeDirection::kSouth: return GDK_WINDOW_EDGE_SOUTH;
    case ResizeDirection::kSouthEast: return GDK_WINDOW_EDGE_SOUTH_EAST;
    case ResizeDirection::kSouthWest: return GDK_WINDOW_EDGE_SOUTH_WEST;
    case ResizeDirection::kWest: return GDK_WINDOW_EDGE_WEST;
  }
  // Reached only by a value outside the listed directions, which then resizes from the south-east
  // corner.
  return GDK_WINDOW_EDGE_SOUTH_EAST;
}

}  // namespace

WebKitWindow::WebKitWindow(const WindowConfig& c, WebKitWebView* view) : label_(c.label), view_(view) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // ref_sink gives this object its own reference to the toplevel, which the destructor gives back.
  // The GObject therefore outlives gtk_widget_destroy until then.
  g_object_ref_sink(window_);
  GtkWindow* w = GTK_WINDOW(window_);
  gtk_window_set_title(w, c.title.c_str());
  gtk_window_set_default_size(w, static_cast<int>(dim(c.width)), static_cast<int>(dim(c.height)));
  gtk_window_set_decorated(w, c.decorations);
  gtk_window_set_resizable(w, c.resizable);
  gtk_window_set_keep_above(w, c.always_on_top);
  gtk_window_set_accept_focus(w, c.focusable);
  gtk_window_set_skip_taskbar_hint(w, c.skip_taskbar);
  gtk_window_set_deletable(w, c.closable);
  // on_top_ answers is_always_on_top. maximizable_ and minimizable_ have no GTK setting and live
  // only in the window-manager functions that apply_functions builds.
  on_top_ = c.always_on_top;
  maximizable_ = c.maximizable;
  minimizable_ = c.minimizable;
  // No shadow to refuse: GTK draws one only around its own client-side decorations, and X11 has no
  // standard hint that asks a compositor to leave one out.
  // No zoom keys to turn off either: WebKitGTK binds neither Ctrl+plus/minus nor Ctrl+scroll (a
  // browser adds them), so the page zoom changes only through set_zoom.
  // The window-manager functions must be on the X window before it is first mapped.
  g_signal_connect(window_, "realize",
                   G_CALLBACK(+[](GtkWidget*, gpointer self) { static_cast<WebKitWindow*>(self)->apply_functions(); }),
                   this);
  if (c.transparent) {
    // An RGBA visual lets what the page leaves transparent show the desktop behind.
    GdkScreen* screen = gtk_widget_get_screen(window_);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window_, visual);
    gtk_widget_set_app_paintable(window_, TRUE);
  }
  // Limits apply only when both width and height are configured, and they are taken as GTK sizes
  // without dividing by the scale.
  if (c.min_width && c.min_height) min_ = PhysicalSize{dim(*c.min_width), dim(*c.min_height)};
  if (c.max_width && c.max_height) max_ = PhysicalSize{dim(*c.max_width), dim(*c.max_height)};
  apply_size_hints();
  // Asks GTK to place the window at the screen centre when it is first shown.
  if (c.center) gtk_window_set_position(w, GTK_WIN_POS_CENTER);
  g_signal_connect(
      window_, "window-state-event", G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* ev, gpointer self) -> gboolean {
        // minimized_ follows the iconified bit of every state change. FALSE lets other handlers
        // see the event too.
        static_cast<WebKitWindow*>(self)->minimized_ = (ev->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
        return FALSE;
      }),
      this);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  // Only the view is shown here; the window stays hidden until show().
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
  // destroyed_ is checked on the main loop, when the body is about to run, so a close that landed
  // between the call and the run is still seen. Results and errors pass back through call_on_main.
  return call_on_main<T>([this, f]() -> Result<T> {
    if (destroyed_.load()) return err("window " + label_ + " is closed");
    return f();
  });
}

// Never below 1, so divisions by the scale elsewhere are safe.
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
  // With neither limit set, the mask is 0 and the hints clear earlier limits.
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &g, static_cast<GdkWindowHints>(mask));
  int w = 0, h = 0;
  gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
  int cw = w, ch = h;
  // The current size is clamped into the new limits at once. Example: min 400x300 and a current
  // size of 320x480 resize the window to 400x480, while a size already inside the limits is not
  // resized.
  if (min_) cw = std::max(cw, static_cast<int>(min_->width)), ch = std::max(ch, static_cast<int>(min_->height));
  if (max_) cw = std::min(cw, static_cast<int>(max_->width)), ch = std::min(ch, static_cast<int>(max_->height));
  if (cw != w || ch != h) gtk_window_resize(GTK_WINDOW(window_), std::max(cw, 1), std::max(ch, 1));
}

// _MOTIF_WM_HINTS functions: what the window manager offers the user. GTK rewrites them when the
// close button changes, so they are set whole from the window's flags each time.
void WebKitWindow::apply_functions() {
  GdkWindow* gw = gtk_widget_get_window(window_);
  // The realize handler installed in the constructor calls this again once the window exists.
  if (!gw) return;  // set when the window is realized
  bool resizable = gtk_window_get_resizable(GTK_WINDOW(window_)) != FALSE;
  int f = GDK_FUNC_MOVE;
  if (resizable) f |= GDK_FUNC_RESIZE;
  // A window of fixed size cannot be maximised either.
  if (resizable && maximizable_) f |= GDK_FUNC_MAXIMIZE;
  if (minimizable_) f |= GDK_FUNC_MINIMIZE;
  // The close function follows GTK's deletable flag, so set_closable-style changes through GTK are
  // picked up here.
  if (gtk_window_get_deletable(GTK_WINDOW(window_))) f |= GDK_FUNC_CLOSE;
  gdk_window_set_functions(gw, static_cast<GdkWMFunction>(f));
}

GdkMonitor* WebKitWindow::monitor_of_window() {
  GdkDisplay* display = gtk_widget_get_display(window_);
  // A realized window asks GDK for its monitor directly.
  if (GdkWindow* gw = gtk_widget_get_window(window_)) return gdk_display_get_monitor_at_window(display, gw);
  // Not realized yet: the monitor under the middle of where it will appear.
  int x = 0, y = 0, w = 0, h = 0;
  gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
  gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
  // Example: position (100, 50) and size 800x600 look up the monitor under (500, 350).
  return gdk_display_get_monitor_at_point(display, x + w / 2, y + h / 2);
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
    // Focus on map is turned back on so the next show takes the focus too, and present raises and
    // focuses now.
    gtk_window_set_focus_on_map(GTK_WINDOW(window_), TRUE);
    gtk_window_present(GTK_WINDOW(window_));
    return ok();
  });
}

Result<void> WebKitWindow::set_position(PhysicalPosition p) {
  return on_main<void>([this, p]() -> Result<void> {
    int s = scale();
    // Integer division drops the odd physical pixel. Example: (1001, 500) at scale 2 moves the
    // window to (500, 250).
    gtk_window_move(GTK_WINDOW(window_), p.x / s, p.y / s);
    return ok();
  });
}

Result<PhysicalPosition> WebKitWindow::outer_position() {
  return on_main<PhysicalPosition>([this]() -> Result<PhysicalPosition> {
    int s = scale();
    GdkWindow* gw = gtk_widget_get_window(window_);
    // A mapped window reports its frame, decorations included. Otherwise the position GTK last
    // recorded is used.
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
    // A mapped window reports the origin of its client area in root coordinates; an unmapped one
    // falls back to the recorded position.
    if (gw && gtk_widget_get_mapped(window_)) gdk_window_get_origin(gw, &x, &y);
    else gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
    return PhysicalPosition{x * s, y * s};
  });
}

Result<void> WebKitWindow::set_size(PhysicalSize size) {
  return on_main<void>([this, size]() -> Result<void> {
    int s = scale();
    int w = static_cast<int>(size.width) / s, h = static_cast<int>(size.height) / s;
    // The limits are already GTK sizes, so they clamp after the division. Example: 3000x2000 at
    // scale 2 with max 1200x900 becomes 1200x900.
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
    // gtk_window_get_size gives the client area without decorations.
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
      // The frame extents include the decorations the window manager adds.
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
    // Stored in GTK pixels with integer division. Example: 801x601 at scale 2 becomes 400x300.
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
    // The resize and maximise functions depend on resizability, so they are rebuilt.
    apply_functions();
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
  // The current monitor's, so that both answers agree; GDK on X11 has one scale for all of them.
  return on_main<double>([this]() -> Result<double> {
    // Falls back to the widget's own factor when no monitor is found.
    if (GdkMonitor* m = monitor_of_window()) return static_cast<double>(std::max(1, gdk_monitor_get_scale_factor(m)));
    return static_cast<double>(scale());
  });
}

Result<std::string> WebKitWindow::title() {
  return on_main<std::string>([this]() -> Result<std::string> {
    const char* t = gtk_window_get_title(GTK_WINDOW(window_));
    return std::string(t ? t : "");
  });
}

Result<void> WebKitWindow::start_dragging() {
  return on_main<void>([this]() -> Result<void> {
    // A move drag needs a mapped window, and the pointer's root position is where the drag begins.
    if (!gtk_widget_get_mapped(window_)) return err("start_dragging: the window is not shown");
    GdkDisplay* display = gtk_widget_get_display(window_);
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return err("start_dragging: no pointer device");
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    // Button 1 with GDK_CURRENT_TIME, so the drag does not rely on an event being handled.
    gtk_window_begin_move_drag(GTK_WINDOW(window_), 1, x, y, GDK_CURRENT_TIME);
    return ok();
  });
}

Result<void> WebKitWindow::center() {
  return on_main<void>([this]() -> Result<void> {
    GdkDisplay* display = gtk_widget_get_display(window_);
    GdkMonitor* monitor = nullptr;
    if (GdkWindow* gw = gtk_widget_get_window(window_)) monitor = gdk_display_get_monitor_at_window(display, gw);
    // Tries the window's monitor, then the primary monitor, then the first one.
    if (!monitor) monitor = gdk_display_get_primary_monitor(display);
    if (!monitor) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return err("center: no monitor");
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
    // Centres in the work area in GTK pixels. Example: a work area at x 0 with width 1920 and a
    // window 800 wide gives x = 560.
    gtk_window_move(GTK_WINDOW(window_), area.x + (area.width - w) / 2, area.y + (area.height - h) / 2);
    return ok();
  });
}

Result<void> WebKitWindow::close() {
  return on_main<void>([this]() -> Result<void> {
    // Destroying the widget emits "destroy", whose backend handler marks this window destroyed and
    // forgets it.
    gtk_widget_destroy(window_);
    return ok();
  });
}

Result<void> WebKitWindow::set_zoom(double zoom) {
  // Checked on the calling thread before anything is posted: NaN, infinities, zero and negative
  // values are refused.
  if (!std::isfinite(zoom) || zoom <= 0) return err("invalid zoom factor: expected a positive number");
  return on_main<void>([this, zoom]() -> Result<void> {
    webkit_web_view_set_zoom_level(view_, zoom);
    return ok();
  });
}

Result<std::optional<Monitor>> WebKitWindow::current_monitor() {
  return on_main<std::optional<Monitor>>([this]() -> Result<std::optional<Monitor>> {
    GdkMonitor* m = monitor_of_window();
    if (!m) return std::optional<Monitor>();
    return std::optional<Monitor>(monitor_record(m));
  });
}

Result<std::optional<Monitor>> WebKitWindow::primary_monitor() {
  return on_main<std::optional<Monitor>>([this]() -> Result<std::optional<Monitor>> {
    GdkDisplay* display = gtk_widget_get_display(window_);
    GdkMonitor* m = gdk_display_get_primary_monitor(display);
    // A display that names no primary: the first one stands for it.
    if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
    if (!m) return std::optional<Monitor>();
    return std::optional<Monitor>(monitor_record(m));
  });
}

Result<std::vector<Monitor>> WebKitWindow::available_monitors() {
  return on_main<std::vector<Monitor>>([this]() -> Result<std::vector<Monitor>> {
    GdkDisplay* display = gtk_widget_get_display(window_);
    std::vector<Monitor> out;
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i)
      if (GdkMonitor* m = gdk_display_get_monitor(display, i)) out.push_back(monitor_record(m));
    return out;
  });
}

Result<std::optional<Monitor>> WebKitWindow::monitor_from_point(double x, double y) {
  // The monitor list comes from the main loop, and the point is then tested here in physical
  // pixels.
  auto all = available_monitors();
  if (!all) return std::move(all).take_error();
  for (auto& m : *all)
    if (holds(m, x, y)) return std::optional<Monitor>(std::move(m));
  return std::optional<Monitor>();
}

Result<PhysicalPosition> WebKitWindow::cursor_position() {
  return on_main<PhysicalPosition>([this]() -> Result<PhysicalPosition> {
    GdkDevice* pointer = pointer_of(window_);
    if (!pointer) return err("cursor_position: no pointer device");
    // GDK divides the root position by the scale: the fraction keeps the physical pixel exact.
    double x = 0, y = 0;
    gdk_device_get_position_double(pointer, nullptr, &x, &y);
    int s = scale();
    // Example: a root x of 100.5 at scale 2 gives 201.
    return PhysicalPosition{static_cast<int32_t>(std::lround(x * s)), static_cast<int32_t>(std::lround(y * s))};
  });
}

// Dark when GTK is told to draw dark: the dark-theme preference, or a theme named as a dark variant.
// Light when a theme is configured that is not dark. None when GTK falls back to its built-in
// default theme without any preference: the desktop said nothing then. GTK_THEME, when set,
// replaces the settings (as it does for GTK's own drawing).
Result<std::optional<Theme>> WebKitWindow::theme() {
  return on_main<std::optional<Theme>>([this]() -> Result<std::optional<Theme>> {
    using Answer = std::optional<Theme>;
    if (const char* forced = g_getenv("GTK_THEME"); forced && *forced)
      return Answer(names_dark_variant(forced) ? Theme::kDark : Theme::kLight);
    GtkSettings* settings = gtk_settings_get_for_screen(gtk_widget_get_screen(window_));
    if (!settings) return Answer();
    gboolean prefer_dark = FALSE;
    gchar* name = nullptr;
    // Both properties are read in one call, and the theme name is copied before g_free releases
    // it.
    g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name, nullptr);
    std::string theme = name ? name : "";
    g_free(name);
    if (prefer_dark || names_dark_variant(theme)) return Answer(Theme::kDark);
    GParamSpec* property = g_object_class_find_property(G_OBJECT_GET_CLASS(settings), "gtk-theme-name");
    // The property's default value is the name GTK uses when nothing is configured.
    const char* fallback =
        property && G_IS_PARAM_SPEC_STRING(property) ? G_PARAM_SPEC_STRING(property)->default_value : nullptr;
    // Example: with no preference, a theme equal to the property's default gives no answer, while
    // any other non-dark name gives Theme::kLight.
    if (theme.empty() || (fallback && theme == fallback)) return Answer();
    return Answer(Theme::kLight);
  });
}

Result<void> WebKitWindow::set_maximizable(bool on) {
  return on_main<void>([this, on]() -> Result<void> {
    maximizable_ = on;
    apply_functions();
    return ok();
  });
}
Result<bool> WebKitWindow::is_maximizable() {
  return on_main<bool>([this]() -> Result<bool> { return maximizable_; });
}
Result<void> WebKitWindow::set_minimizable(bool on) {
  return on_main<void>([this, on]() -> Result<void> {
    minimizable_ = on;
    apply_functions();
    return ok();
  });
}
Result<bool> WebKitWindow::is_minimizable() {
  return on_main<bool>([this]() -> Result<bool> { return minimizable_; });
}
Result<bool> WebKitWindow::is_closable() {
  return on_main<bool>([this]() -> Result<bool> { return gtk_window_get_deletable(GTK_WINDOW(window_)) != FALSE; });
}
Result<bool> WebKitWindow::is_maximized() {
  return on_main<bool>([this]() -> Result<bool> { return gtk_window_is_maximized(GTK_WINDOW(window_)) != FALSE; });
}

Result<void> WebKitWindow::toggle_maximize() {
  return on_main<void>([this]() -> Result<void> {
    GtkWindow* w = GTK_WINDOW(window_);
    // A window that may not be maximised, or has a fixed size, stays as it is; that is no error:
    // the page's maximise control just does nothing, as a disabled title-bar button would.
    if (!maximizable_ || !gtk_window_get_resizable(w)) return ok();
    if (gtk_window_is_maximized(w)) gtk_window_unmaximize(w);
    else gtk_window_maximize(w);
    return ok();
  });
}

Result<void> WebKitWindow::start_resize_dragging(ResizeDirection direction) {
  return on_main<void>([this, direction]() -> Result<void> {
    GtkWindow* w = GTK_WINDOW(window_);
    // A window of fixed size does not start a resize that could not change it.
    if (!gtk_window_get_resizable(w)) return ok();
    if (!gtk_widget_get_mapped(window_)) return err("start_resize_dragging: the window is not shown");
    GdkDevice* pointer = pointer_of(window_);
    if (!pointer) return err("start_resize_dragging: no pointer device");
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    // The timestamp of the event being handled is used, or GDK_CURRENT_TIME when there is none.
    gtk_window_begin_resize_drag(w, edge_of(direction), 1, x, y, gtk_get_current_event_time());
    return ok();
  });
}

Result<PhysicalPosition> WebKitWindow::webview_position() {
  return on_main<PhysicalPosition>([this]() -> Result<PhysicalPosition> {
    int s = scale(), x = 0, y = 0;
    // Before the first layout the view has no place yet; it will fill the window from its corner.
    if (!gtk_widget_translate_coordinates(GTK_WIDGET(view_), window_, 0, 0, &x, &y)) x = y = 0;
    return PhysicalPosition{x * s, y * s};
  });
}

Result<PhysicalSize> WebKitWindow::webview_size() {
  return on_main<PhysicalSize>([this]() -> Result<PhysicalSize> {
    int s = scale();
    int w = 0, h = 0;
    // A realized view reports its allocation; before that, the window's client size stands in.
    if (gtk_widget_get_realized(GTK_WIDGET(view_))) {
      w = gtk_widget_get_allocated_width(GTK_WIDGET(view_));
      h = gtk_widget_get_allocated_height(GTK_WIDGET(view_));
    } else {
      gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
    }
    return PhysicalSize{dim(w * s), dim(h * s)};
  });
}

Result<void> WebKitWindow::toggle_devtools() { return err("developer tools are not available in this build"); }

}  // namespace tovali::shell::webkit
