// The host side of the virtual microphone: the shared-memory ring and its commands.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "src/lib/base/result.h"

namespace tovali::virtual_mic {

struct VirtualMicRing;

struct VirtualMicState {
  std::mutex mu;
  std::unique_ptr<VirtualMicRing> ring;
  std::atomic<bool> active{false};
  VirtualMicState();
  ~VirtualMicState();
};

Result<void> virtual_mic_start(VirtualMicState& state);
void virtual_mic_stop(VirtualMicState& state);
Result<void> virtual_mic_write(const std::string& samples_b64, VirtualMicState& state);
int64_t virtual_mic_consumer_pos();

}  // namespace tovali::virtual_mic
