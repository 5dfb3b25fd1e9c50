#include "src/audio_mac/audio_capture.h"

#include <utility>

#include "src/audio_mac/device_list.h"
#include "src/audio_mac/mic_stream.h"

namespace tovali::audio_mac {
namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// A stop, or the stop a start begins with; answers the generation it began, which the next start or
// stop ends. `running` is also written under mu with each step of the generation, so that of
// overlapping starts and stops the one that began last leaves it as it leaves the slot.
uint64_t stop_and_begin(AudioCaptureState& state, bool starting) {
  state.running->store(false, std::memory_order_release);
  state.restarting->store(false, std::memory_order_release);
  CaptureSlot& slot = *state.current;
  {
    // Starts in flight learn at once that they are overtaken, even while a release is under way.
    std::lock_guard lock(slot.mu);
    ++slot.generation;
    state.running->store(false, std::memory_order_release);
  }
  std::lock_guard teardown(slot.teardown);
  uint64_t generation = 0;
  std::optional<ActiveCapture> taken;
  {
    // Bumped again with the take: a screen-capture restart that took its stream in between
    // rebuilds with an older generation and keeps nothing.
    std::lock_guard lock(slot.mu);
    generation = ++slot.generation;
    state.running->store(false, std::memory_order_release);
    taken = std::exchange(slot.capture, std::nullopt);
  }
  // Closing a stream can wait on its I/O thread; the slot stays free for starts in flight.
  if (taken) release_capture(std::move(*taken));
  if (starting) {
    // Only once the old capture is gone, so it emits nothing more, and only while no later start
    // or stop has begun. Set before the new capture exists: its callbacks may emit as soon as
    // audio arrives. A failed start leaves it set; nothing emits since nothing was stored.
    std::lock_guard lock(slot.mu);
    if (slot.generation == generation) state.running->store(true, std::memory_order_release);
  }
  return generation;
}

}  // namespace

void to_json(ordered_json& j, const MacAudioDeviceInfo& d) {
  j = ordered_json{{"id", d.id}, {"name", d.name}, {"device_type", d.device_type}, {"is_default", d.is_default}};
}

void release_capture(ActiveCapture capture) {
  std::visit(Overloaded{
                 [](MicCapture& mic) { mic.stream.reset(); },
                 [](ScreenCapture& screen) { screen.stop_and_release(); },
                 [](ProcessTap& tap) { audio_mac_tap::release_process_tap(tap); },
             },
             capture);
}

void store_capture(CaptureSlot& slot, ActiveCapture capture) {
  std::lock_guard lock(slot.mu);
  std::optional<ActiveCapture> replaced = std::exchange(slot.capture, std::move(capture));
  if (replaced) release_capture(std::move(*replaced));
}

bool store_capture(CaptureSlot& slot, ActiveCapture capture, uint64_t generation) {
  {
    std::lock_guard lock(slot.mu);
    if (slot.generation == generation) {
      std::optional<ActiveCapture> replaced = std::exchange(slot.capture, std::move(capture));
      if (replaced) release_capture(std::move(*replaced));
      return true;
    }
  }
  release_capture(std::move(capture));
  return false;
}

bool overtaken(CaptureSlot& slot, uint64_t generation) {
  std::lock_guard lock(slot.mu);
  return slot.generation != generation;
}

void stop_capture(AudioCaptureState& state) { (void)stop_and_begin(state, /*starting=*/false); }

Result<void> start_capture(shell::App& app, AudioCaptureState& state, AudioInput& input, const std::string& mode,
                           const std::optional<std::string>& device_id, const std::optional<std::string>& source) {
  const uint64_t generation = stop_and_begin(state, /*starting=*/true);
  const std::string label = source ? *source : mode;
  if (mode == "loopback") return start_loopback_capture(app, state, label, generation);
  return start_mic_stream(app, state, input, device_id, label, generation);
}

Result<void> start_audio_capture(shell::App& app, AudioCaptureState& state, const std::string& mode,
                                 const std::optional<std::string>& device_id,
                                 const std::optional<std::string>& source) {
  AudioCaptureState copy = state;
  return start_capture(app, copy, *copy.services.input, mode, device_id, source);
}

Result<void> stop_audio_capture(AudioCaptureState& state, const std::optional<std::string>&) {
  AudioCaptureState copy = state;
  stop_capture(copy);
  return ok();
}

Result<std::vector<MacAudioDeviceInfo>> list_audio_devices(const AudioCaptureState& state) {
  return list_input_devices(*state.services.input);
}

}  // namespace tovali::audio_mac
