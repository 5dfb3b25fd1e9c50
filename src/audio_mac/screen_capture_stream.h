// The started screen-capture stream as the capture slot holds it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "src/audio_mac/sck_binding.h"

namespace tovali::audio_mac {

struct ScreenCaptureOutput {
  std::unique_ptr<sck::OutputRegistration> registration;  // owns its ScreenCaptureAudioContext
  sck::OutputType type = sck::OutputType::Audio;
};

// The stream and the outputs added to it (one audio output, or none when it was refused).
// Releasing removes the outputs and releases the stream, which drops the delegate registration
// with its restart context. It does not stop the capture: whoever takes it out of the slot
// stops it first (stop_and_release).
class ScreenCapture {
 public:
  ScreenCapture() = default;
  ScreenCapture(std::unique_ptr<sck::Stream> stream, std::vector<ScreenCaptureOutput> outputs, uint64_t serial)
      : stream_(std::move(stream)), outputs_(std::move(outputs)), serial_(serial) {}
  ScreenCapture(ScreenCapture&& other) noexcept = default;
  ScreenCapture& operator=(ScreenCapture&& other) noexcept {
    if (this != &other) {
      release();
      stream_ = std::move(other.stream_);
      outputs_ = std::move(other.outputs_);
      serial_ = other.serial_;
    }
    return *this;
  }
  ~ScreenCapture() { release(); }

  sck::Stream* stream() const { return stream_.get(); }
  // Tells this stream apart from every other one this process started.
  uint64_t serial() const { return serial_; }

  void release() {
    for (auto& output : outputs_)
      if (stream_) stream_->remove_stream_output(std::move(output.registration), output.type);
    outputs_.clear();
    stream_.reset();
  }
  // Asks the stream to stop and waits for the answer, whatever it is, then releases it.
  void stop_and_release() {
    if (stream_) (void)stream_->stop_capture();
    release();
  }

 private:
  std::unique_ptr<sck::Stream> stream_;
  std::vector<ScreenCaptureOutput> outputs_;
  uint64_t serial_ = 0;
};

}  // namespace tovali::audio_mac
