#include "src/app/window_commands.h"

#include <CoreGraphics/CoreGraphics.h>

#include <cmath>
#include <limits>

#include "base/io_error.h"

namespace tovali {

int32_t saturating_i32(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  if (v <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);  // truncates toward zero
}

Result<std::array<int32_t, 2>> get_cursor_position() {
  CGEventRef event = CGEventCreate(nullptr);
  if (!event) return err("Failed to create CGEvent");
  CGPoint p = CGEventGetLocation(event);
  CFRelease(event);
  return std::array<int32_t, 2>{saturating_i32(p.x), saturating_i32(p.y)};
}

Result<void> set_window_geometry(shell::WindowBackend& window, int32_t x, int32_t y, int32_t width, int32_t height) {
  if (auto r = window.set_position({x, y}); !r) return r;
  auto w = static_cast<uint32_t>(std::max(width, 0));
  auto h = static_cast<uint32_t>(std::max(height, 0));
  if (auto r = window.set_size({w, h}); !r) return r;
  return ok();
}

std::string app_channel_of(const ordered_json& plugins) {
  auto it = plugins.find("updater");
  if (it == plugins.end()) return "stable";
  // Compact rendering; JSON escaping leaves "/" as it is.
  std::string text = it->dump();
  return text.find("tovali-beta") != std::string::npos ? "beta" : "stable";
}

std::string get_app_channel(const shell::App& app) { return app_channel_of(app.config().plugins); }

void open_external_url(const std::string& url) { open_with_system(url); }

bool macos_screen_capture_status() { return CGPreflightScreenCaptureAccess(); }
bool macos_request_screen_capture() { return CGRequestScreenCaptureAccess(); }

Result<void> open_privacy_settings(const std::string& name) {
  const char* anchor = nullptr;
  if (name == "screen_recording") anchor = "Privacy_ScreenCapture";
  else if (name == "microphone") anchor = "Privacy_Microphone";
  else return err("unknown permission: " + name);
  std::string url = std::string("x-apple.systempreferences:com.apple.preference.security?") + anchor;
  return spawn_detached(kSystemOpener, url);
}

}  // namespace tovali
