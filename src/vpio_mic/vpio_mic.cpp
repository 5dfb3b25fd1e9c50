#include "src/vpio_mic/vpio_mic.h"

namespace tovali::vpio_mic {

struct VpioSession {};
SessionCell::SessionCell() = default;
SessionCell::~SessionCell() = default;

Result<void> vpio_mic_start(shell::App&, VpioMicState&, const std::optional<std::string>&) {
  return err("voice-processing microphone is not built yet");
}
Result<void> vpio_mic_stop(VpioMicState&) { return err("voice-processing microphone is not built yet"); }

}  // namespace tovali::vpio_mic
