// Which input device the voice-processing microphone uses, read from Core Audio.
#pragma once

#include <CoreAudio/CoreAudio.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tovali::vpio_mic {

struct DeviceCandidate {
  AudioObjectID id = 0;
  std::string name;
  bool operator==(const DeviceCandidate&) const = default;
};

// AudioObjectGetPropertyData at {selector, global, main}.
OSStatus get_object_property(AudioObjectID object, AudioObjectPropertySelector selector, UInt32& size, void* data);
// The device's name; none when it cannot be read or is 256 bytes or longer in UTF-8.
std::optional<std::string> device_name(AudioObjectID device);
// The product's own devices (the virtual microphone, the tap's aggregate device).
bool is_own_virtual_device(std::string_view name);
// Every id of the system's device list, in its order.
Result<std::vector<AudioObjectID>> system_device_ids();
// The devices with input streams and a readable name, in the order of `ids`.
std::vector<DeviceCandidate> input_devices_with_names(const std::vector<AudioObjectID>& ids);
// The label rule alone: the first candidate that is not an own device whose folded name equals
// the folded label; none for an absent or blank label.
std::optional<AudioObjectID> match_label(const std::vector<DeviceCandidate>& candidates,
                                         const std::optional<std::string>& label);
// Label, then the default input, then the first usable candidate.
Result<AudioObjectID> choose_input_device(const std::vector<DeviceCandidate>& candidates,
                                          const std::optional<std::string>& label);

}  // namespace tovali::vpio_mic
