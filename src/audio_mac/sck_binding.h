// The slice of ScreenCaptureKit and CoreMedia that the screen-capture path uses, as a narrow
// interface: completion handlers are awaited inside, registrations are owned objects. The
// application uses the binding over the framework; tests pass another one in its services.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace tovali::audio_mac::sck {

enum class OutputType { Screen, Audio, Microphone };

// What ScreenCaptureKit says when it stops a stream.
struct StreamError {
  long code = 0;
  std::string message;
};
// The diagnostic rendering written in the restart line.
std::string describe(const StreamError& error);

// One entry of a sample buffer's audio buffer list.
struct AudioBuffer {
  uint32_t channels = 0;
  uint32_t byte_size = 0;
  const void* data = nullptr;
};

// A delivered sample buffer. Owned by whoever holds it; destroying it releases the buffer and
// the block buffer its audio buffer list came with.
class SampleBuffer {
 public:
  virtual ~SampleBuffer() = default;
  // The audio buffer list; its memory stays valid while this object lives. Empty when the buffer
  // carries none.
  virtual std::vector<AudioBuffer> audio_buffers() = 0;
};

// Objects of the shareable content; the handles mean something only to the binding that made them.
struct Display {
  uint32_t id = 0;
  std::shared_ptr<void> handle;
};
struct Application {
  std::optional<std::string> bundle_identifier;
  std::shared_ptr<void> handle;
};
struct ShareableContent {
  std::vector<Display> displays;
  std::vector<Application> applications;
};

struct StreamConfiguration {
  bool captures_audio = true;
  uint32_t sample_rate = 48000;
  uint32_t channel_count = 2;
  uint32_t width = 2;
  uint32_t height = 2;
};

using OutputHandler = std::function<void(std::unique_ptr<SampleBuffer> buffer, OutputType type)>;
using ErrorHandler = std::function<void(const StreamError& error)>;

// The registration of one stream output; owns its handler.
class OutputRegistration {
 public:
  virtual ~OutputRegistration() = default;
};

// A stream with its delegate registration. Destroying it ends the delegate registration (its
// handler goes with it) and releases the stream; it does not stop the capture.
class Stream {
 public:
  virtual ~Stream() = default;
  // Adds an output on a serial queue of its own; null when ScreenCaptureKit refuses it.
  virtual std::unique_ptr<OutputRegistration> add_stream_output(OutputType type, OutputHandler handler) = 0;
  // Removes the output; its handler is dropped once no delivery runs it any more.
  virtual void remove_stream_output(std::unique_ptr<OutputRegistration> output, OutputType type) = 0;
  // Both wait for the completion handler, with no time limit.
  virtual Result<void> start_capture() = 0;
  virtual Result<void> stop_capture() = 0;
};

class Binding {
 public:
  virtual ~Binding() = default;
  // Waits for the answer. Errors read "No shareable content available: <reason>".
  virtual Result<ShareableContent> shareable_content(bool excluding_desktop_windows, bool on_screen_windows_only) = 0;
  // The filter of `display` without `excluded`, the configuration, and a delegate that forwards
  // stream:didStopWithError: to `on_error`. Start errors read "Failed to start capture: ...".
  virtual std::unique_ptr<Stream> create_stream(const Display& display, const std::vector<Application>& excluded,
                                                const StreamConfiguration& configuration, ErrorHandler on_error) = 0;
};

// The binding over ScreenCaptureKit.
std::shared_ptr<Binding> framework_binding();

}  // namespace tovali::audio_mac::sck
