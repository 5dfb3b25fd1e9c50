// The shell's built-in plug-ins ("window", "webview", "app", "event") acting on the calling window.
#include <cmath>
#include <cstdint>

#include "shell/app.h"

namespace tovali::shell {
namespace {

template <class T>
void answer(Responder& r, const Result<T>& result) {
  if (result) {
    if constexpr (std::is_same_v<T, PhysicalSize>)
      r.resolve(json{{"width", result->width}, {"height", result->height}});
    else if constexpr (std::is_same_v<T, PhysicalPosition>) r.resolve(json{{"x", result->x}, {"y", result->y}});
    else r.resolve(*result);
  } else {
    r.reject(result.error());
  }
}
void answer(Responder& r, const Result<void>& result) {
  if (result) r.resolve(nullptr);
  else r.reject(result.error());
}

Result<bool> bool_value(const json& args) {
  auto it = args.find("value");
  if (it == args.end() || !it->is_boolean()) return err("invalid args `value`: expected a boolean");
  return it->get<bool>();
}

// {"value": {"x","y"}} or {"value": {"Physical"|"Logical": {...}}}; logical values are scaled.
Result<json> unit_value(const json& args, bool& logical) {
  auto it = args.find("value");
  if (it == args.end() || !it->is_object()) return err("invalid args `value`: expected an object");
  const json* v = &*it;
  logical = false;
  if (v->contains("Physical")) v = &(*v)["Physical"];
  else if (v->contains("Logical")) {
    v = &(*v)["Logical"];
    logical = true;
  }
  return *v;
}

// One coordinate in physical pixels within [lo, hi]. A physical value must already be a whole
// number; a logical one is scaled and rounded to the nearest pixel. Nothing out of range is
// clamped or wrapped: such a value is refused, naming its key.
Result<int64_t> pixel_arg(const Invocation& inv, const json& v, const char* key, bool logical, double scale, int64_t lo,
                          int64_t hi, std::string_view what) {
  auto refuse = [&] { return err(invalid_arg_text(inv.cmd, key, what)); };
  const json& n = v[key];
  if (!logical && n.is_number_unsigned()) {
    uint64_t u = n.get<uint64_t>();
    if (u > static_cast<uint64_t>(hi)) return refuse();
    return static_cast<int64_t>(u);
  }
  if (!logical && n.is_number_integer()) {
    int64_t i = n.get<int64_t>();
    if (i < lo || i > hi) return refuse();
    return i;
  }
  double d = n.get<double>() * (logical ? scale : 1.0);
  if (!std::isfinite(d)) return refuse();
  if (logical) d = std::round(d);
  else if (d != std::trunc(d)) return refuse();
  if (d < static_cast<double>(lo) || d > static_cast<double>(hi)) return refuse();
  return static_cast<int64_t>(d);
}

Result<PhysicalPosition> position_value(const Invocation& inv, double scale) {
  bool logical = false;
  auto v = unit_value(inv.args, logical);
  if (!v) return std::move(v).take_error();
  if (!v->contains("x") || !v->contains("y") || !(*v)["x"].is_number() || !(*v)["y"].is_number())
    return err("invalid args `value`: expected a position");
  constexpr int64_t lo = INT32_MIN, hi = INT32_MAX;
  auto x = pixel_arg(inv, *v, "x", logical, scale, lo, hi, "expected a 32-bit integer");
  if (!x) return std::move(x).take_error();
  auto y = pixel_arg(inv, *v, "y", logical, scale, lo, hi, "expected a 32-bit integer");
  if (!y) return std::move(y).take_error();
  return PhysicalPosition{static_cast<int32_t>(*x), static_cast<int32_t>(*y)};
}

Result<PhysicalSize> size_value(const Invocation& inv, double scale) {
  bool logical = false;
  auto v = unit_value(inv.args, logical);
  if (!v) return std::move(v).take_error();
  if (!v->contains("width") || !v->contains("height") || !(*v)["width"].is_number() || !(*v)["height"].is_number())
    return err("invalid args `value`: expected a size");
  constexpr int64_t hi = UINT32_MAX;
  auto w = pixel_arg(inv, *v, "width", logical, scale, 0, hi, "expected an unsigned 32-bit integer");
  if (!w) return std::move(w).take_error();
  auto h = pixel_arg(inv, *v, "height", logical, scale, 0, hi, "expected an unsigned 32-bit integer");
  if (!h) return std::move(h).take_error();
  return PhysicalSize{static_cast<uint32_t>(*w), static_cast<uint32_t>(*h)};
}

bool window_command(App& app, WindowBackend& w, std::string_view c, Invocation& inv) {
  auto& r = inv.responder;
  const json& a = inv.args;
  auto scale = [&] {
    auto s = w.scale_factor();
    return s ? *s : 1.0;
  };
  if (c == "is_visible") answer(r, w.is_visible());
  else if (c == "is_minimized") answer(r, w.is_minimized());
  else if (c == "is_focused") answer(r, w.is_focused());
  else if (c == "is_always_on_top") answer(r, w.is_always_on_top());
  else if (c == "is_resizable") answer(r, w.is_resizable());
  else if (c == "is_decorated") answer(r, w.is_decorated());
  else if (c == "is_maximized" || c == "is_fullscreen") answer(r, Result<bool>(false));
  else if (c == "is_minimizable" || c == "is_maximizable" || c == "is_closable" || c == "is_enabled")
    answer(r, Result<bool>(true));
  else if (c == "minimize") answer(r, w.minimize());
  else if (c == "inner_size") answer(r, w.inner_size());
  else if (c == "outer_size") answer(r, w.outer_size());
  else if (c == "inner_position") answer(r, w.inner_position());
  else if (c == "outer_position") answer(r, w.outer_position());
  else if (c == "scale_factor") answer(r, w.scale_factor());
  else if (c == "title") answer(r, w.title());
  else if (c == "center") answer(r, w.center());
  else if (c == "close" || c == "destroy") answer(r, w.close());
  else if (c == "start_dragging") answer(r, w.start_dragging());
  else if (c == "set_always_on_top" || c == "set_resizable" || c == "set_decorations" ||
           c == "set_ignore_cursor_events") {
    auto v = bool_value(a);
    if (!v) {
      r.reject(v.error());
      return true;
    }
    if (c == "set_always_on_top") answer(r, w.set_always_on_top(*v));
    else if (c == "set_resizable") answer(r, w.set_resizable(*v));
    else if (c == "set_decorations") answer(r, w.set_decorations(*v));
    else answer(r, w.set_ignore_cursor_events(*v));
  } else if (c == "set_position") {
    auto p = position_value(inv, scale());
    if (!p) r.reject(p.error());
    else answer(r, w.set_position(*p));
  } else if (c == "set_size") {
    auto s = size_value(inv, scale());
    if (!s) r.reject(s.error());
    else answer(r, w.set_size(*s));
  } else if (c == "set_min_size" || c == "set_max_size") {
    std::optional<PhysicalSize> size;
    if (a.contains("value") && !a["value"].is_null()) {
      auto s = size_value(inv, scale());
      if (!s) {
        r.reject(s.error());
        return true;
      }
      size = *s;
    }
    answer(r, c == "set_min_size" ? w.set_min_size(size) : w.set_max_size(size));
  } else if (c == "get_all_windows") {
    r.resolve(json::array({app.get_webview_window("main") ? "main" : ""}));
  } else {
    return false;
  }
  return true;
}

}  // namespace

bool App::dispatch_core_plugin(std::string_view plugin, std::string_view command, Invocation& inv) {
  auto& r = inv.responder;
  if (plugin == "window" || plugin == "webview") {
    auto win = get_webview_window(inv.window_label);
    if (!win) {
      r.reject("window not found: " + inv.window_label);
      return true;
    }
    if (plugin == "webview") {
      if (command != "set_webview_zoom") return false;
      auto it = inv.args.find("value");
      if (it == inv.args.end() || !it->is_number() || !std::isfinite(it->get<double>())) {
        r.reject("invalid args `value`: expected a number");
        return true;
      }
      answer(r, (*win)->set_zoom(it->get<double>()));
      return true;
    }
    return window_command(*this, win->backend(), command, inv);
  }
  if (plugin == "app") {
    if (command == "version") r.resolve(package_info().version.to_string());
    else if (command == "name") r.resolve(package_info().name);
    else if (command == "identifier") r.resolve(config().identifier);
    else return false;
    return true;
  }
  if (plugin == "event") {
    if (command == "emit" || command == "emit_to") {
      auto it = inv.args.find("event");
      if (it == inv.args.end() || !it->is_string()) {
        r.reject("invalid args `event` for command `" + std::string(command) + "`: expected a string");
        return true;
      }
      json payload = inv.args.contains("payload") ? inv.args["payload"] : json(nullptr);
      emit(it->get<std::string>(), payload);
      r.resolve(nullptr);
    } else if (command == "listen") {
      // Pages receive every event through the backend; the id lets them unlisten.
      r.resolve(next_listener_.fetch_add(1));
    } else if (command == "unlisten") {
      r.resolve(nullptr);
    } else {
      return false;
    }
    return true;
  }
  return false;
}

}  // namespace tovali::shell
