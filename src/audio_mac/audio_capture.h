// Native capture state and the capture and device-list commands.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/thread.h"
#include "shell/app.h"
#include "src/audio_mac/active_capture.h"
#include "src/audio_mac/audio_input.h"
#include "src/audio_mac/sck_binding.h"

namespace tovali::audio_mac {

// The capture slot: at most one running capture.
struct CaptureSlot {
  std::mutex mu;
  std::optional<ActiveCapture> capture;
  // Guarded by mu. Every start and stop begins by bumping it, so a start that sees another value
  // than its own has been overtaken: what it would build would be replaced or stopped at once.
  uint64_t generation = 0;
  // Held by a stop from before it takes the capture out until that capture is released, so that
  // no later stop answers, and no later start sets `running`, while an earlier capture still
  // delivers. Taken before mu, never while holding it: a slow release holds later stops (and
  // the stop each start begins with), never a start that is already building.
  std::mutex teardown;
  // Held by a loopback start from its first look at the generation until what it built is stored
  // or released, so that the next one begins building only after that. Taken before mu, never
  // with teardown and never by a stop: a stop is never held behind a start that is building.
  std::mutex building;
};

// What capture uses of the world: the real libraries and threads unless a test passes others.
struct CaptureServices {
  // The microphone library of the device list and of every microphone start.
  std::shared_ptr<AudioInput> input = portaudio_input();
  // The screen-capture path of loopback.
  std::shared_ptr<sck::Binding> screen_capture = sck::framework_binding();
  // The unnamed detached thread that rebuilds a failed screen-capture stream.
  DetachedThreadStarter start_restart_thread = start_detached_thread;
};

// Copied by handle: a copy shares the same flags and slot. Callbacks get their own handle to
// `running` (the screen-capture path also to `current` and `restarting`), never the whole state.
struct AudioCaptureState {
  explicit AudioCaptureState(CaptureServices services = {}) : services(std::move(services)) {}

  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<CaptureSlot> current = std::make_shared<CaptureSlot>();
  std::shared_ptr<std::atomic<bool>> restarting = std::make_shared<std::atomic<bool>>(false);
  const CaptureServices services;
};

struct MacAudioDeviceInfo {
  std::string id;
  std::string name;
  std::string device_type;
  bool is_default = false;
};
void to_json(ordered_json& j, const MacAudioDeviceInfo& d);

// Command bodies; commands.cpp runs them on the blocking pool.
Result<void> start_audio_capture(shell::App& app, AudioCaptureState& state, const std::string& mode,
                                 const std::optional<std::string>& device_id, const std::optional<std::string>& source);
Result<void> stop_audio_capture(AudioCaptureState& state, const std::optional<std::string>& source);
Result<std::vector<MacAudioDeviceInfo>> list_audio_devices(const AudioCaptureState& state);

// Stops whatever runs, then starts `mode` ("loopback": the computer's sound; anything else: the
// microphone named `device_id`, or the default input). Chunks carry `source`, else `mode`.
// Sets `running` once the stop has released what ran, unless a later start or stop has begun.
// Loopback starts build one at a time, in the slot's `building` lock.
Result<void> start_capture(shell::App& app, AudioCaptureState& state, AudioInput& input, const std::string& mode,
                           const std::optional<std::string>& device_id, const std::optional<std::string>& source);
// Clears `running` and `restarting`, then takes the slot's capture out and releases it outside
// the slot's lock, after every capture an earlier stop took out has been released.
void stop_capture(AudioCaptureState& state);
// Puts `capture` into the slot. A capture already there (a start that overlapped this one)
// is released as a stop would, so nothing is left running unowned.
void store_capture(CaptureSlot& slot, ActiveCapture capture);
// The same for the start of `generation`; once a later start or stop has begun, `capture` is
// released instead, outside the lock. Answers whether it was stored.
bool store_capture(CaptureSlot& slot, ActiveCapture capture, uint64_t generation);
// Whether the start of `generation` has been overtaken by a later start or stop.
bool overtaken(CaptureSlot& slot, uint64_t generation);

// The loopback branch of start_capture for the start of `generation`.
Result<void> start_loopback_capture(shell::App& app, AudioCaptureState& state, const std::string& label,
                                    uint64_t generation);

}  // namespace tovali::audio_mac
