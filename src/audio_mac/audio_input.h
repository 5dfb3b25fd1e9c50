// The audio input library as capture sees it: input devices of the default host, their
// configurations, and input streams of interleaved 32-bit floats.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tovali::audio_mac {

// A device as one library enumeration knows it; meaningful only to the library that made it.
// `library` keeps that enumeration valid for as long as any copy of the handle (or a stream built
// from it) lives, so a later enumeration by another caller never invalidates it.
struct InputDevice {
  int64_t index = -1;
  uint64_t generation = 0;
  std::shared_ptr<const void> library;
};

enum class SampleFormat { kFloat32, kInt16, kInt32, kOther };

struct InputConfig {
  uint16_t channels = 0;
  uint32_t sample_rate = 0;
  SampleFormat format = SampleFormat::kFloat32;
};

// One I/O cycle of interleaved samples.
using DataCallback = std::function<void(std::span<const float> samples)>;
using ErrorCallback = std::function<void(const std::string& error)>;

// A built input stream. Destroying it stops the device's I/O and frees both callbacks; no
// callback runs once the destructor has returned.
class InputStream {
 public:
  virtual ~InputStream() = default;
  virtual Result<void> start() = 0;
};

class AudioInput {
 public:
  virtual ~AudioInput() = default;
  // The bracketed tag of this library's diagnostics, e.g. "[PortAudio]".
  virtual std::string_view log_tag() const = 0;
  // Input devices of the default host in the system's order: only devices with an input config.
  virtual Result<std::vector<InputDevice>> input_devices() = 0;
  virtual std::optional<InputDevice> default_input_device() = 0;
  virtual Result<std::string> device_name(const InputDevice& device) = 0;
  virtual Result<InputConfig> default_input_config(const InputDevice& device) = 0;
  virtual Result<std::vector<InputConfig>> supported_input_configs(const InputDevice& device) = 0;
  // A 32-bit float stream with `config`'s channels and rate and the default buffer size.
  virtual Result<std::unique_ptr<InputStream>> build_input_stream(const InputDevice& device, const InputConfig& config,
                                                                  DataCallback data, ErrorCallback error) = 0;
};

// PortAudio, initialised on first use. An enumeration re-initialises it, so that devices that
// appeared since are seen, only while no caller holds a device or a stream of it; overlapping
// enumerations share one re-initialisation.
std::shared_ptr<AudioInput> portaudio_input();

}  // namespace tovali::audio_mac
