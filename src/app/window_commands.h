// Cursor position, window geometry, update channel, opening URLs, screen-capture permission, privacy panes.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "base/result.h"
#include "shell/app.h"

namespace tovali {

Result<std::array<int32_t, 2>> get_cursor_position();
Result<void> set_window_geometry(shell::WindowBackend& window, int32_t x, int32_t y, int32_t width, int32_t height);
std::string get_app_channel(const shell::App& app);
// The channel for a configuration's plug-in sections.
std::string app_channel_of(const ordered_json& plugins);
void open_external_url(const std::string& url);
bool macos_screen_capture_status();
bool macos_request_screen_capture();
Result<void> open_privacy_settings(const std::string& name);

// Double to i32: truncation toward zero, saturating, NaN to 0.
int32_t saturating_i32(double v);

}  // namespace tovali
