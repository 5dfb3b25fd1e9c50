#include "src/virtual_mic/driver_install.h"

namespace tovali::virtual_mic {

void to_json(ordered_json& j, const InstallResult& r) { j = ordered_json{{"installed", r.installed}, {"message", r.message}}; }
void to_json(ordered_json& j, const ActiveMicrophoneConsumer& c) {
  j = ordered_json{{"appId", c.app_id},
                   {"appName", c.app_name},
                   {"deviceId", c.device_id},
                   {"deviceName", c.device_name},
                   {"isTovaliVirtualMic", c.is_tovali_virtual_mic}};
}

bool virtual_mic_is_installed() { return false; }
bool virtual_mic_is_loaded() { return false; }
Result<InstallResult> virtual_mic_install(shell::App&) { return err("plug-in installation is not built yet"); }
Result<void> virtual_mic_uninstall() { return err("plug-in removal is not built yet"); }
Result<std::string> virtual_mic_diagnose() { return err("diagnosis is not built yet"); }
Result<std::vector<ActiveMicrophoneConsumer>> active_microphone_consumers() {
  return err("consumer list is not built yet");
}

}  // namespace tovali::virtual_mic
