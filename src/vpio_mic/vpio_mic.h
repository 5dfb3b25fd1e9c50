// The voice-processing (echo-cancelling) microphone.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/shell/app.h"
#include "src/lib/base/result.h"

namespace tovali::vpio_mic {

struct VpioSession;

struct SessionCell {
  std::mutex mu;
  std::unique_ptr<VpioSession> session;
  SessionCell();
  ~SessionCell();
};

struct VpioMicState {
  std::shared_ptr<SessionCell> session = std::make_shared<SessionCell>();
};

Result<void> vpio_mic_start(shell::App& app, VpioMicState& state, const std::optional<std::string>& device_label);
Result<void> vpio_mic_stop(VpioMicState& state);

}  // namespace tovali::vpio_mic
