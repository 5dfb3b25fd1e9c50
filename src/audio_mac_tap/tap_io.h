// The aggregate device's I/O procedure: one "audio-chunk" per input buffer of the tap.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <CoreAudio/AudioHardware.h>

#include "shell/app.h"

namespace tovali::audio_mac_tap {

inline constexpr uint32_t kTapSampleRate = 48000;
// Larger buffers than this are taken as corrupt and skipped.
inline constexpr uint32_t kMaxTapBufferBytes = 0x400000;

// Client data of tap_io_proc. Written before the I/O procedure is installed and freed only after
// it is destroyed, so the I/O thread reads it without a lock.
struct TapIoContext {
  shell::App* app = nullptr;
  std::string source;
  std::shared_ptr<std::atomic<bool>> running;
  uint32_t sample_rate = kTapSampleRate;
  uint16_t channels = 1;
  bool non_interleaved = false;
};

// Always answers 0: a buffer that fails its checks only skips that cycle.
OSStatus tap_io_proc(AudioObjectID device, const AudioTimeStamp* now, const AudioBufferList* input,
                     const AudioTimeStamp* input_time, AudioBufferList* output, const AudioTimeStamp* output_time,
                     void* client_data);

}  // namespace tovali::audio_mac_tap
