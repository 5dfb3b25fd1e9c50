// Installation, removal, presence, load check and diagnosis of the plug-in; microphone consumers.
#pragma once

#include <string>
#include <vector>

#include "platform/shell/app.h"
#include "src/lib/base/json.h"
#include "src/lib/base/result.h"

namespace tovali::virtual_mic {

struct InstallResult {
  bool installed = true;
  std::string message;
};
void to_json(ordered_json& j, const InstallResult& r);

struct ActiveMicrophoneConsumer {
  std::string app_id, app_name, device_id, device_name;
  bool is_tovali_virtual_mic = false;
};
void to_json(ordered_json& j, const ActiveMicrophoneConsumer& c);

bool virtual_mic_is_installed();
bool virtual_mic_is_loaded();
Result<InstallResult> virtual_mic_install(shell::App& app);
Result<void> virtual_mic_uninstall();
Result<std::string> virtual_mic_diagnose();
Result<std::vector<ActiveMicrophoneConsumer>> active_microphone_consumers();

}  // namespace tovali::virtual_mic
