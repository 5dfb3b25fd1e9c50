// The voice-processing (echo-cancelling) microphone.
#pragma once

#include <AudioToolbox/AudioToolbox.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "base/thread.h"
#include "shell/app.h"
#include "src/vpio_mic/block_channel.h"

namespace tovali::vpio_mic {

inline constexpr UInt32 kScratchFrames = 4096;

// What the input callback works with; its address is the callback's context.
struct VpioInputContext {
  BlockSender sender;
  std::vector<float> scratch;  // grown for a larger request, never shrunk
  AudioUnit unit = nullptr;    // rendered from, not owned
};

// One running voice-processing microphone.
struct VpioSession {
  std::shared_ptr<std::atomic<bool>> stop_flag;
  std::thread emit_thread;
  AudioComponentInstance unit = nullptr;
  std::unique_ptr<VpioInputContext> input_context;
};

struct SessionCell {
  std::mutex mu;
  std::unique_ptr<VpioSession> session;
  SessionCell();
  // A session still stored at shutdown goes on running until the process ends.
  ~SessionCell();
};

// What the microphone uses of the world: the real threads unless a test passes others.
struct VpioServices {
  // The thread "vpio-mic-emit" of each session.
  ThreadStarter start_emit_thread = start_thread;
};

struct VpioMicState {
  explicit VpioMicState(VpioServices services = {}) : services(std::move(services)) {}

  std::shared_ptr<SessionCell> session = std::make_shared<SessionCell>();
  const VpioServices services;
};

// The unit's input callback, on Core Audio's I/O thread: renders bus 1 and sends a copy.
OSStatus vpio_input_callback(void* context, AudioUnitRenderActionFlags* flags, const AudioTimeStamp* time, UInt32 bus,
                             UInt32 frames, AudioBufferList* data);

Result<void> start_vpio_session(shell::App& app, const std::optional<std::string>& device_label,
                                const std::shared_ptr<SessionCell>& cell, const VpioServices& services);
void stop_vpio_session(const std::shared_ptr<SessionCell>& cell);
void teardown_vpio_session(std::unique_ptr<VpioSession> session);

// The command bodies (run on the blocking pool).
Result<void> vpio_mic_start(shell::App& app, VpioMicState& state, const std::optional<std::string>& device_label);
Result<void> vpio_mic_stop(VpioMicState& state);

}  // namespace tovali::vpio_mic
