#include "src/audio_mac/audio_capture.h"

namespace tovali::audio_mac {

struct ActiveCapture {};
CaptureSlot::CaptureSlot() = default;
CaptureSlot::~CaptureSlot() = default;

void to_json(ordered_json& j, const MacAudioDeviceInfo& d) {
  j = ordered_json{{"id", d.id}, {"name", d.name}, {"device_type", d.device_type}, {"is_default", d.is_default}};
}

Result<void> start_audio_capture(shell::App&, AudioCaptureState&, const std::string&, const std::optional<std::string>&,
                                 const std::optional<std::string>&) {
  return err("native capture is not built yet");
}
Result<void> stop_audio_capture(AudioCaptureState&, const std::optional<std::string>&) {
  return err("native capture is not built yet");
}
Result<std::vector<MacAudioDeviceInfo>> list_audio_devices() { return err("native capture is not built yet"); }

}  // namespace tovali::audio_mac
