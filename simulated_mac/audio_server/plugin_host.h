// What the audio server does with a driver bundle: load it through its Info.plist and factory, list the
// devices it publishes, and run an I/O client on one of them.
#pragma once

#include <CoreAudio/AudioServerPlugIn.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "base/result.h"

namespace tovali::audio_server {

// A loaded and initialised driver. Released (and the executable closed) when it goes away.
class LoadedPlugIn {
 public:
  LoadedPlugIn() = default;
  LoadedPlugIn(LoadedPlugIn&& other) noexcept;
  LoadedPlugIn& operator=(LoadedPlugIn&&) = delete;
  LoadedPlugIn(const LoadedPlugIn&) = delete;
  ~LoadedPlugIn();

  AudioServerPlugInDriverRef driver = nullptr;
  AudioServerPlugInDriverInterface* table() const { return *driver; }
  std::string executable;
  std::string factory_uuid;
  std::string factory_name;
  void* handle = nullptr;
};

// The host interface handed to drivers: it accepts notifications and keeps no storage.
AudioServerPlugInHostRef host_interface();

Result<LoadedPlugIn> load_plugin(const std::string& bundle_dir, AudioServerPlugInHostRef host);

struct StreamInfo {
  AudioObjectID id = 0;
  uint32_t direction = 0;  // 1 input
  AudioStreamBasicDescription format{};
};
struct DeviceInfo {
  AudioObjectID id = 0;
  std::string name, uid;
  double sample_rate = 0;
  std::vector<StreamInfo> input_streams, output_streams;
};
Result<std::vector<DeviceInfo>> list_devices(const LoadedPlugIn& plugin);

struct RecordOptions {
  AudioObjectID device = 0;
  AudioObjectID stream = 0;
  uint32_t buffer_frames = 512;
  double sample_rate = 48000;
  double seconds = 1;
  bool real_time = true;                        // one cycle per buffer duration, as the device clock runs
  std::function<void()> started;                // after StartIO, before the first cycle
  std::function<void(size_t frames)> recorded;  // after each cycle, with the frames recorded so far
  const std::atomic<bool>* stop = nullptr;      // when set, ends the recording early; what it holds is kept
};
// StartIO, the I/O cycles (zero time stamp, will-do, begin, do, end) of a mono input stream, StopIO.
Result<std::vector<float>> record(const LoadedPlugIn& plugin, const RecordOptions& options);

// A mono 32-bit float WAV file.
Result<void> write_wav(const std::string& path, const std::vector<float>& samples, uint32_t sample_rate);

}  // namespace tovali::audio_server
