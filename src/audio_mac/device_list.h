// The input devices the pages may pick, named as start_audio_capture looks them up.
#pragma once

#include <string_view>
#include <vector>

#include "base/result.h"
#include "src/audio_mac/audio_capture.h"
#include "src/audio_mac/audio_input.h"

namespace tovali::audio_mac {

// Devices the application makes itself, never offered as a microphone.
inline constexpr std::string_view kVoiceProcessingAggregatePrefix = "VPAUAggregateAudioDevice";
inline constexpr std::string_view kTapAggregateName = "Tovali Tap Aggregate";

bool is_own_aggregate_device(std::string_view name);

Result<std::vector<MacAudioDeviceInfo>> list_input_devices(AudioInput& input);

}  // namespace tovali::audio_mac
