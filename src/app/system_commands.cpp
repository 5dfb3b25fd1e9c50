/*
 * Small system commands: the update channel read from the updater configuration, opening URLs and
 * privacy panes through the system opener, and the screen-capture permission check and request.
 */
#include "src/app/system_commands.h"

#include <CoreGraphics/CoreGraphics.h>

#include "base/system_opener.h"

namespace tovali {

std::string app_channel_of(const ordered_json& plugins) {
  auto it = plugins.find("updater");
  if (it == plugins.end()) return "stable";
  // Compact rendering; JSON escaping leaves "/" as it is.
  std::string text = it->dump();
  // Any occurrence in the section's JSON text, such as inside an endpoint, selects beta; a missing
  // updater section means stable.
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
  // For example "microphone" gives the security pane URL ending in "?Privacy_Microphone"; any
  // other name is refused above.
  std::string url = std::string("x-apple.systempreferences:com.apple.preference.security?") + anchor;
  return spawn_detached(kSystemOpener, url);
}

}  // namespace tovali
