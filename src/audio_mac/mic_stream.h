// The microphone path: an input stream in the device's own configuration, cut into 20 ms chunks.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "shell/app.h"
#include "src/audio_mac/audio_capture.h"
#include "src/audio_mac/audio_input.h"

namespace tovali::audio_mac {

// 20 ms of interleaved samples; 0 when the configuration has under 50 frames a second or no channel.
constexpr size_t chunk_length(uint32_t sample_rate, uint16_t channels) {
  return static_cast<size_t>(sample_rate / 50) * channels;
}

// Owned by the stream's data callback; only the library's I/O thread touches `pending`.
struct MicCallbackState {
  shell::App* app = nullptr;
  std::string source;
  std::shared_ptr<std::atomic<bool>> running;
  size_t chunk_len = 0;  // never 0: such a start is refused
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
  std::vector<float> pending;  // samples short of a full chunk
};

// One I/O cycle: drops it while not running, else emits every full chunk and keeps the rest.
void mic_input_proc(MicCallbackState& state, std::span<const float> samples);
// One line on standard error: "<tag> Stream error: <error>".
void on_mic_stream_error(std::string_view tag, const std::string& error);

// Opens `device_name` (absent: the default input), starts it and stores it as the capture, for
// the start of `generation`. Once a later start or stop has begun it builds nothing more, releases
// what it built and answers success, as a start stopped at once would.
Result<void> start_mic_stream(shell::App& app, AudioCaptureState& state, AudioInput& input,
                              const std::optional<std::string>& device_name, const std::string& source,
                              uint64_t generation);

}  // namespace tovali::audio_mac
