// The shell's built-in plug-ins ("window", "webview", "app", "event", "path") acting on the calling
// window.
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>

#include "base/io_error.h"
#include "shell/app.h"
#include "shell/args.h"
#include "shell/path.h"

namespace tovali::shell {
namespace {

// Turns a backend result into exactly one responder call. Sizes become {"width","height"} objects
// and positions become {"x","y"} objects; every other value is resolved as JSON directly, and an
// error is rejected with its own text.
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
// A successful action with no value resolves null, so the page still sees completion.
void answer(Responder& r, const Result<void>& result) {
  if (result) r.resolve(nullptr);
  else r.reject(result.error());
}

Result<bool> bool_value(const json& args) {
  auto it = args.find("value");
  // Unlike the args.h decoders, this text names the key but not the command; a missing key and a
  // non-boolean give the same refusal.
  if (it == args.end() || !it->is_boolean()) return err("invalid args `value`: expected a boolean");
  return it->get<bool>();
}

// {"value": {"x","y"}} or {"value": {"Physical"|"Logical": {...}}}; logical values are scaled.
Result<json> unit_value(const json& args, bool& logical) {
  auto it = args.find("value");
  if (it == args.end() || !it->is_object()) return err("invalid args `value`: expected an object");
  const json* v = &*it;
  logical = false;
  // "Physical" wins if both wrappers are present. An object with neither wrapper is itself taken
  // as the physical value, so {"x":1,"y":2} and {"Physical":{"x":1,"y":2}} mean the same thing.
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
  // An unsigned-stored value is never below lo, because both callers pass lo of zero or less, so
  // only the upper bound is checked.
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
  // Logical values, and physical values stored as floats, take this path. For example, at scale
  // 1.5 a logical 100.5 becomes 150.75, which rounds to 151. A physical 10.5 is refused, while a
  // physical 10.0 is accepted as 10. At scale 2, a logical 2e9 becomes 4e9, which is above
  // INT32_MAX and so refused.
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
  // pixel_arg reads v[key] without checking it, so presence and numeric type are checked here
  // first; a non-numeric coordinate gets this generic text rather than one naming x or y.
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
  // Sizes use the range 0 to UINT32_MAX, so a negative width or height is refused rather than
  // wrapped.
  constexpr int64_t hi = UINT32_MAX;
  auto w = pixel_arg(inv, *v, "width", logical, scale, 0, hi, "expected an unsigned 32-bit integer");
  if (!w) return std::move(w).take_error();
  auto h = pixel_arg(inv, *v, "height", logical, scale, 0, hi, "expected an unsigned 32-bit integer");
  if (!h) return std::move(h).take_error();
  return PhysicalSize{static_cast<uint32_t>(*w), static_cast<uint32_t>(*h)};
}

json monitor_json(const Monitor& m) {
  auto position = [](PhysicalPosition p) { return json{{"x", p.x}, {"y", p.y}}; };
  auto size = [](PhysicalSize s) { return json{{"width", s.width}, {"height", s.height}}; };
  // An empty monitor name is reported as null, not as "".
  return json{{"name", m.name.empty() ? json(nullptr) : json(m.name)},
              {"position", position(m.position)},
              {"size", size(m.size)},
              {"workArea", {{"position", position(m.work_area_position)}, {"size", size(m.work_area_size)}}},
              {"scaleFactor", m.scale_factor}};
}

void answer(Responder& r, const Result<std::optional<Monitor>>& result) {
  if (!result) r.reject(result.error());
  else r.resolve(*result ? monitor_json(**result) : json(nullptr));
}
void answer(Responder& r, const Result<std::vector<Monitor>>& result) {
  if (!result) {
    r.reject(result.error());
    return;
  }
  json all = json::array();
  for (const auto& m : *result) all.push_back(monitor_json(m));
  r.resolve(all);
}
void answer(Responder& r, const Result<std::optional<Theme>>& result) {
  if (!result) r.reject(result.error());
  else if (!*result) r.resolve(nullptr);
  else r.resolve(**result == Theme::kDark ? "dark" : "light");
}

Result<ResizeDirection> direction_arg(const Invocation& inv) {
  static constexpr std::pair<std::string_view, ResizeDirection> kNames[] = {
      {"East", ResizeDirection::kEast},           {"North", ResizeDirection::kNorth},
      {"NorthEast", ResizeDirection::kNorthEast}, {"NorthWest", ResizeDirection::kNorthWest},
      {"South", ResizeDirection::kSouth},         {"SouthEast", ResizeDirection::kSouthEast},
      {"SouthWest", ResizeDirection::kSouthWest}, {"West", ResizeDirection::kWest},
  };
  auto it = inv.args.find("value");
  if (it == inv.args.end()) return err(invalid_arg_text(inv.cmd, "value", "missing required key"));
  // Matching is exact and case-sensitive, and a non-string value falls through to the same refusal
  // as an unknown name.
  if (it->is_string())
    for (const auto& [name, dir] : kNames)
      if (it->get_ref<const std::string&>() == name) return dir;
  return err(invalid_arg_text(inv.cmd, "value",
                              "expected one of East, North, NorthEast, NorthWest, South, SouthEast, SouthWest, West"));
}

// Returns false only for a command it does not know, leaving the call unanswered for the caller;
// every known command answers the responder exactly once, including on argument errors.
bool window_command(App& app, WindowBackend& w, std::string_view c, Invocation& inv) {
  auto& r = inv.responder;
  const json& a = inv.args;
  auto scale = [&] {
    auto s = w.scale_factor();
    // If the backend cannot report its scale, 1.0 is used, so logical coordinates are then applied
    // unscaled.
    return s ? *s : 1.0;
  };
  if (c == "is_visible") answer(r, w.is_visible());
  else if (c == "is_minimized") answer(r, w.is_minimized());
  else if (c == "is_focused") answer(r, w.is_focused());
  else if (c == "is_always_on_top") answer(r, w.is_always_on_top());
  else if (c == "is_resizable") answer(r, w.is_resizable());
  else if (c == "is_decorated") answer(r, w.is_decorated());
  else if (c == "is_maximized") answer(r, w.is_maximized());
  else if (c == "is_maximizable") answer(r, w.is_maximizable());
  else if (c == "is_minimizable") answer(r, w.is_minimizable());
  else if (c == "is_closable") answer(r, w.is_closable());
  else if (c == "is_fullscreen") answer(r, Result<bool>(false));  // this shell never goes full screen
  else if (c == "is_enabled") answer(r, Result<bool>(true));
  else if (c == "current_monitor") answer(r, w.current_monitor());
  else if (c == "primary_monitor") answer(r, w.primary_monitor());
  else if (c == "available_monitors") answer(r, w.available_monitors());
  else if (c == "cursor_position") answer(r, w.cursor_position());
  else if (c == "theme") answer(r, w.theme());
  else if (c == "internal_toggle_maximize") answer(r, w.toggle_maximize());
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
           c == "set_ignore_cursor_events" || c == "set_maximizable" || c == "set_minimizable") {
    // The flag is decoded once for all six setters, so a bad "value" is refused before any setter
    // is chosen.
    auto v = bool_value(a);
    if (!v) {
      r.reject(v.error());
      return true;
    }
    if (c == "set_always_on_top") answer(r, w.set_always_on_top(*v));
    else if (c == "set_resizable") answer(r, w.set_resizable(*v));
    else if (c == "set_decorations") answer(r, w.set_decorations(*v));
    else if (c == "set_maximizable") answer(r, w.set_maximizable(*v));
    else if (c == "set_minimizable") answer(r, w.set_minimizable(*v));
    else answer(r, w.set_ignore_cursor_events(*v));
  } else if (c == "monitor_from_point") {
    auto x = finite_arg(inv, "x");
    // "y" is decoded only after "x" succeeds, so the refusal names the first failing key.
    auto y = x ? finite_arg(inv, "y") : Result<double>(0.0);
    if (!x) r.reject(x.error());
    else if (!y) r.reject(y.error());
    else answer(r, w.monitor_from_point(*x, *y));
  } else if (c == "start_resize_dragging") {
    auto d = direction_arg(inv);
    if (!d) r.reject(d.error());
    else answer(r, w.start_resize_dragging(*d));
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
    // An absent or null value sends no size to the setter; only a present, non-null value is
    // decoded and can be refused.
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
    r.resolve(json::array({app.find_window("main") ? "main" : ""}));
  } else {
    return false;
  }
  return true;
}

// A JSON integer that is not negative, however it was stored.
std::optional<uint64_t> count_value(const json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  // Accepts a non-negative integer whether the parser stored it signed or unsigned; -1 and 2.0
  // give nullopt.
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  return std::nullopt;
}

Result<std::string> current_directory() {
  // getcwd fails with ERANGE while the buffer is too small, so the buffer doubles (256, 512, 1024,
  // and so on) until it fits. Any other errno ends with an error, and c_str() trims the text at
  // the NUL that getcwd writes.
  std::string buf(256, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size())) return std::string(buf.c_str());
    if (errno != ERANGE) return err("cannot read the current directory: " + io_error_text(errno));
    buf.resize(buf.size() * 2);
  }
}

// Same contract as window_command: false means the command is unknown and nothing has been
// answered.
bool path_command(const App& app, std::string_view c, Invocation& inv) {
  auto& r = inv.responder;
  if (c == "basename" || c == "dirname" || c == "extname" || c == "is_absolute" || c == "normalize") {
    auto p = string_arg(inv, "path");
    if (!p) {
      r.reject(p.error());
      return true;
    }
    const std::string& text = *p;
    if (c == "basename") {
      // An absent or null "ext" is passed on as "".
      auto ext = optional_string_arg(inv, "ext");
      if (!ext) r.reject(ext.error());
      else r.resolve(path::basename(text, ext->value_or("")));
    } else if (c == "dirname") {
      r.resolve(path::dirname(text));
    } else if (c == "extname") {
      // The pages' API answers the extension without its dot and fails where there is none.
      std::string ext = path::extname(text);
      // For example, "a.txt" gives ".txt" and answers "txt", while an extname of "" or "." counts
      // as none.
      if (ext.size() <= 1) r.reject("the path has no extension");
      else r.resolve(ext.substr(1));
    } else if (c == "is_absolute") {
      r.resolve(path::is_absolute(text));
    } else {
      r.resolve(path::normalize(text));
    }
  } else if (c == "join" || c == "resolve") {
    auto parts = strings_arg(inv, "paths");
    if (!parts) {
      r.reject(parts.error());
      return true;
    }
    // Joining needs no directory, whereas resolve reads the process's current directory at call
    // time as its base.
    if (c == "join") {
      r.resolve(path::join(*parts));
      return true;
    }
    auto cwd = current_directory();
    if (!cwd) r.reject(cwd.error());
    else r.resolve(path::resolve(*parts, *cwd));
  } else if (c == "resolve_directory") {
    auto it = inv.args.find("directory");
    std::optional<path::BaseDirectory> kind;
    // The value is checked to be a non-negative integer no greater than 255 before it is narrowed.
    // Anything base_directory_from_number does not map is refused as well, and the text tells a
    // missing key apart from a bad value.
    std::optional<uint64_t> n = it == inv.args.end() ? std::nullopt : count_value(*it);
    if (n && *n <= 255) kind = path::base_directory_from_number(static_cast<int64_t>(*n));
    if (!kind) {
      r.reject(
          invalid_arg_text(inv.cmd, "directory",
                           it == inv.args.end() ? "missing required key" : "expected a directory kind from 1 to 23"));
      return true;
    }
    auto sub = optional_string_arg(inv, "path");
    if (!sub) {
      r.reject(sub.error());
      return true;
    }
    auto dir =
        path::base_directory(*kind, path::current_desktop_directories(app.config().identifier, app.resource_dir()));
    // If the directory cannot be found, it is rejected here; with no sub-path or an empty one, the
    // directory itself is answered. Otherwise the sub-path is joined onto it.
    if (!dir || !*sub || (*sub)->empty()) answer(r, dir);
    else r.resolve(path::join({*dir, **sub}));
  } else {
    return false;
  }
  return true;
}

}  // namespace

// Returns true once the call has been answered, including when it is refused; false means this
// plug-in and command pair is not handled here.
bool App::dispatch_core_plugin(std::string_view plugin, std::string_view command, Invocation& inv) {
  auto& r = inv.responder;
  if (plugin == "window" || plugin == "webview") {
    auto win = find_window(inv.window_label);
    // Window and webview commands act on the calling window named by inv.window_label; a missing
    // window is an answer, not a fall-through.
    if (!win) {
      r.reject("window not found: " + inv.window_label);
      return true;
    }
    if (plugin == "webview") {
      if (command == "set_webview_zoom") {
        auto it = inv.args.find("value");
        // The zoom must be a finite number; integers are accepted and converted to double.
        if (it == inv.args.end() || !it->is_number() || !std::isfinite(it->get<double>())) {
          r.reject("invalid args `value`: expected a number");
          return true;
        }
        answer(r, (*win)->set_zoom(it->get<double>()));
      } else if (command == "webview_position") {
        answer(r, (*win)->webview_position());
      } else if (command == "webview_size") {
        answer(r, (*win)->webview_size());
      } else if (command == "internal_toggle_devtools") {
        answer(r, (*win)->toggle_devtools());
      } else if (command == "get_all_webviews") {
        // Each window holds one web view of its own label.
        json all = json::array();
        {
          // The window map is read under windows_mu_, and the answer is sent only after the lock
          // is released.
          std::lock_guard lock(windows_mu_);
          for (const auto& [label, window] : windows_) all.push_back({{"label", label}, {"windowLabel", label}});
        }
        r.resolve(all);
      } else {
        return false;
      }
      return true;
    }
    // Any remaining window command goes to window_command, whose false result passes back to the
    // caller unchanged.
    return window_command(*this, win->backend(), command, inv);
  }
  if (plugin == "app") {
    if (command == "version") r.resolve(package_info().version.to_string());
    else if (command == "name") r.resolve(package_info().name);
    else if (command == "identifier") r.resolve(config().identifier);
    else if (command == "shell_version") r.resolve(TOVALI_SHELL_VERSION);
#if defined(__APPLE__)
    else if (command == "bundle_type") r.resolve("app");
#else
    else if (command == "bundle_type") r.resolve(nullptr);  // not packaged on this platform
#endif
    else if (command == "supports_multiple_windows") r.resolve(false);  // one window, made at start-up
    else if (command == "register_listener" || command == "remove_listener") {
      // The application raises no events of its own here; the id only lets the page remove its
      // listener again.
      auto event = string_arg(inv, "event");
      auto id = inv.args.find("id");
      // "id" is validated only for remove_listener and only when present, so an absent id is
      // accepted. register_listener draws from the same counter as event "listen", so ids are not
      // repeated across the two.
      if (!event) r.reject(event.error());
      else if (command == "remove_listener" && id != inv.args.end() && !count_value(*id))
        r.reject(invalid_arg_text(inv.cmd, "id", "expected a listener id"));
      else if (command == "register_listener") r.resolve(next_listener_.fetch_add(1));
      else r.resolve(nullptr);
    } else {
      return false;
    }
    return true;
  }
  if (plugin == "path") return path_command(*this, command, inv);
  if (plugin == "event") {
    // "emit_to" is handled exactly like "emit": no target is read, and the event goes through emit
    // to every native listener and every page.
    if (command == "emit" || command == "emit_to") {
      auto it = inv.args.find("event");
      if (it == inv.args.end() || !it->is_string()) {
        r.reject("invalid args `event` for command `" + std::string(command) + "`: expected a string");
        return true;
      }
      // A missing payload is sent as null, so listeners always receive a payload field.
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
