// What the capture slot holds while a capture runs, one kind at a time.
#pragma once

#include <memory>
#include <variant>

#include "src/audio_mac/audio_input.h"
#include "src/audio_mac/screen_capture_stream.h"
#include "src/audio_mac_tap/process_tap.h"

namespace tovali::audio_mac {

// A microphone input stream. Dropping the last handle stops the device and frees the
// callback state with its pending samples.
struct MicCapture {
  std::shared_ptr<InputStream> stream;
};

// The process tap: I/O procedure id, its context, the private aggregate device and the tap.
// It owns no automatic clean-up; a stop tears it down.
using ProcessTap = audio_mac_tap::ProcessTap;

using ActiveCapture = std::variant<MicCapture, ScreenCapture, ProcessTap>;

// Stops and releases `capture` by kind, as a stop does.
void release_capture(ActiveCapture capture);

}  // namespace tovali::audio_mac
