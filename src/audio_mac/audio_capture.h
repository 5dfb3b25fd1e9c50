// Native capture state and the capture and device-list commands.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell/app.h"
#include "src/lib/base/json.h"
#include "src/lib/base/result.h"

namespace tovali::audio_mac {

struct ActiveCapture;

struct CaptureSlot {
  std::mutex mu;
  std::unique_ptr<ActiveCapture> capture;
  CaptureSlot();
  ~CaptureSlot();
};

struct AudioCaptureState {
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<CaptureSlot> current = std::make_shared<CaptureSlot>();
  std::shared_ptr<std::atomic<bool>> restarting = std::make_shared<std::atomic<bool>>(false);
};

struct MacAudioDeviceInfo {
  std::string id;
  std::string name;
  std::string device_type;
  bool is_default = false;
};
void to_json(ordered_json& j, const MacAudioDeviceInfo& d);

Result<void> start_audio_capture(shell::App& app, AudioCaptureState& state, const std::string& mode,
                                 const std::optional<std::string>& device_id, const std::optional<std::string>& source);
Result<void> stop_audio_capture(AudioCaptureState& state, const std::optional<std::string>& source);
Result<std::vector<MacAudioDeviceInfo>> list_audio_devices();

}  // namespace tovali::audio_mac
