/*
 * Drives a microphone capture. start_mic_stream picks the device, reads its default config, sizes
 * 20 ms chunks and builds a stream whose data callback is mic_input_proc and whose error callback
 * is on_mic_stream_error. mic_input_proc runs on the library's I/O thread and regroups each
 * cycle's samples into fixed chunks. The generation is checked before enumeration and again before
 * the stream is built, so a later start or stop cuts this one short.
 */
#include "src/audio_mac/mic_stream.h"

#include <cstdio>

#include "base/output_line.h"
#include "src/audio_chunk/audio_chunk.h"

namespace tovali::audio_mac {

void mic_input_proc(MicCallbackState& state, std::span<const float> samples) {
  // While stopped, the cycle is dropped and pending is left as it was.
  if (!state.running->load(std::memory_order_acquire)) return;
  const size_t n = state.chunk_len;
  if (n == 0) return;
  // Example: at 48000 Hz stereo chunk_len is 1920. With 1000 samples pending and 3000 arriving,
  // chunks at offsets 0 and 1920 are emitted and the 160 samples left over stay pending.
  state.pending.insert(state.pending.end(), samples.begin(), samples.end());
  size_t taken = 0;
  while (state.pending.size() - taken >= n) {
    (void)audio_chunk::emit_audio_chunk(*state.app, std::span<const float>(state.pending.data() + taken, n),
                                        state.sample_rate, state.channels, state.source);
    taken += n;
  }
  // One erase after the loop moves the remainder to the front once per cycle, not once per chunk.
  state.pending.erase(state.pending.begin(), state.pending.begin() + static_cast<std::ptrdiff_t>(taken));
}

void on_mic_stream_error(std::string_view tag, const std::string& error) {
  std::string line;
  line.reserve(tag.size() + error.size() + 16);
  line += tag;
  line += " Stream error: ";
  line += error;
  line += '\n';
  write_line(stderr, line);
}

namespace {

Result<InputDevice> choose_device(AudioInput& input, const std::optional<std::string>& device_name) {
  if (!device_name) {
    auto device = input.default_input_device();
    if (!device) return err("No default input device");
    return *device;
  }
  auto devices = input.input_devices();
  if (!devices) return err("Failed to enumerate devices: " + devices.error());
  for (const auto& d : *devices) {
    auto name = input.device_name(d);
    // The first device in enumeration order with that name wins; a device whose name cannot be
    // read never matches.
    if (name && *name == *device_name) return d;
  }
  return err("Device not found: " + *device_name);
}

}  // namespace

Result<void> start_mic_stream(shell::App& app, AudioCaptureState& state, AudioInput& input,
                              const std::optional<std::string>& device_name, const std::string& source,
                              uint64_t generation) {
  // Under a flood of starts and stops most starts end here, before they enumerate.
  if (overtaken(*state.current, generation)) return ok();
  // Kept until the stream is built: the handle keeps its enumeration valid until the stream holds it.
  auto device = choose_device(input, device_name);
  if (!device) return std::move(device).take_error();

  auto config = input.default_input_config(*device);
  if (!config) return err("Failed to get default input config: " + config.error());
  const uint32_t rate = config->sample_rate;
  const uint16_t channels = config->channels;
  const size_t n = chunk_length(rate, channels);
  // For example, 44100 Hz stereo gives 882 frames, 1764 samples; a rate under 50 Hz gives 0 and is
  // refused here.
  if (n == 0)
    return err("Unsupported input config: " + std::to_string(rate) + " Hz with " + std::to_string(channels) +
               " channels holds no 20 ms chunk");

  // The data lambda owns cb through a shared pointer, so this state lives as long as the stream
  // keeps its callback.
  auto cb = std::make_shared<MicCallbackState>();
  cb->app = &app;
  cb->source = source;
  cb->running = state.running;
  cb->chunk_len = n;
  cb->sample_rate = rate;
  cb->channels = channels;
  cb->pending.reserve(n);

  // Checked again before the stream exists: each one holds a device and an I/O thread.
  if (overtaken(*state.current, generation)) return ok();
  InputConfig stream_config{channels, rate, SampleFormat::kFloat32};
  std::string tag(input.log_tag());
  auto stream = input.build_input_stream(
      *device, stream_config, [cb](std::span<const float> samples) { mic_input_proc(*cb, samples); },
      [tag](const std::string& error) { on_mic_stream_error(tag, error); });
  if (!stream) return err("Failed to build input stream: " + stream.error());

  std::shared_ptr<InputStream> handle(std::move(*stream));
  if (auto started = handle->start(); !started) {
    // Destroying the stream stops its I/O and frees both callbacks before the error is returned.
    handle.reset();
    return err("Failed to start stream: " + started.error());
  }
  (void)store_capture(*state.current, MicCapture{std::move(handle)}, generation);
  return ok();
}

}  // namespace tovali::audio_mac
