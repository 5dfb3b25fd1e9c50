// Update channel, opening URLs, screen-capture permission, privacy panes.
#pragma once

#include <string>

#include "base/json.h"
#include "base/result.h"
#include "shell/app.h"

namespace tovali {

std::string get_app_channel(const shell::App& app);
// The channel for a configuration's plug-in sections.
std::string app_channel_of(const ordered_json& plugins);
void open_external_url(const std::string& url);
bool macos_screen_capture_status();
bool macos_request_screen_capture();
Result<void> open_privacy_settings(const std::string& name);

}  // namespace tovali
