/*
 * Builds the device list offered for selection from one enumeration. It reads the default device's
 * name, then keeps each input device that is not one of the application's own aggregates and has a
 * supported config, and marks as default every entry whose name equals the default's.
 */
#include "src/audio_mac/device_list.h"

#include <optional>

namespace tovali::audio_mac {

bool is_own_aggregate_device(std::string_view name) {
  // Voice-processing aggregates are matched by prefix, the tap aggregate by its exact name.
  return name.starts_with(kVoiceProcessingAggregatePrefix) || name == kTapAggregateName;
}

Result<std::vector<MacAudioDeviceInfo>> list_input_devices(AudioInput& input) {
  // Held to the end, so that the default and the list come from one enumeration.
  const std::optional<InputDevice> default_device = input.default_input_device();
  std::optional<std::string> default_name;
  if (default_device) {
    if (auto name = input.device_name(*default_device)) default_name = std::move(*name);
  }

  auto devices = input.input_devices();
  if (!devices) return err("Failed to enumerate input devices: " + devices.error());

  std::vector<MacAudioDeviceInfo> out;
  for (const auto& d : *devices) {
    auto read = input.device_name(d);
    std::string name = read ? std::move(*read) : std::string();
    if (is_own_aggregate_device(name)) continue;
    auto configs = input.supported_input_configs(d);
    if (!configs || configs->empty()) continue;
    const bool is_default = default_name && *default_name == name;
    out.push_back(MacAudioDeviceInfo{name, name, "capture", is_default});
  }
  return out;
}

}  // namespace tovali::audio_mac
