// Which applications capture audio input right now, and from which input devices.
#pragma once

#include <CoreAudio/AudioHardware.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace tovali::virtual_mic {

struct ActiveMicrophoneConsumer {
  std::string app_id, app_name, device_id, device_name;
  bool is_tovali_virtual_mic = false;
};
void to_json(ordered_json& j, const ActiveMicrophoneConsumer& c);

// Core Audio property readers (element main).
Result<std::vector<AudioObjectID>> read_core_audio_list(AudioObjectID object, AudioObjectPropertySelector selector,
                                                        AudioObjectPropertyScope scope);
Result<std::string> read_core_audio_string(AudioObjectID object, AudioObjectPropertySelector selector);
Result<uint32_t> read_core_audio_u32(AudioObjectID object, AudioObjectPropertySelector selector);

// The display name of a bundle identifier: known browsers and meeting apps by name, else the last
// dot-separated component.
std::string app_display_name(std::string_view app_id);

// One entry per (application, input device) of every process capturing input, the own process
// left out. Empty before macOS 14.2.
Result<std::vector<ActiveMicrophoneConsumer>> find_active_microphone_consumers();

// Command body.
Result<std::vector<ActiveMicrophoneConsumer>> active_microphone_consumers();

}  // namespace tovali::virtual_mic
