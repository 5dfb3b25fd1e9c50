#include "src/virtual_mic/virtual_mic.h"

namespace tovali::virtual_mic {

struct VirtualMicRing {};
VirtualMicState::VirtualMicState() = default;
VirtualMicState::~VirtualMicState() = default;

Result<void> virtual_mic_start(VirtualMicState&) { return err("virtual microphone is not built yet"); }
void virtual_mic_stop(VirtualMicState&) {}
Result<void> virtual_mic_write(const std::string&, VirtualMicState&) { return err("virtual microphone is not built yet"); }
int64_t virtual_mic_consumer_pos() { return -1; }

}  // namespace tovali::virtual_mic
