// The loopback branch of start_capture: the process tap where the system has it, else the audio of
// a screen-capture stream.
#include <Foundation/Foundation.h>

#include <mutex>

#include "base/output_line.h"
#include "src/audio_mac/audio_capture.h"
#include "src/audio_mac/screen_capture.h"
#include "src/audio_mac_tap/process_tap.h"

namespace tovali::audio_mac {

Result<void> start_loopback_capture(shell::App& app, AudioCaptureState& state, const std::string& label,
                                    uint64_t generation) {
  // Loopback starts build one at a time: the tap's private device has one UID per process, so an
  // overtaken start must have released its own before the next one creates another. Stops never
  // take this lock; one that begins meanwhile overtakes this start, which then keeps nothing.
  std::lock_guard building(state.current->building);
  // A later start or stop has begun: whatever this one built would be replaced or stopped.
  if (overtaken(*state.current, generation)) return ok();
  if (!NSProcessInfo::processInfo()->isOperatingSystemAtLeastVersion({14, 4, 0})) {
    write_line(stderr, "[loopback] macOS < 14.4: using ScreenCaptureKit (no process tap)\n");
  } else {
    auto tap = audio_mac_tap::start_process_tap(app, state.running, label);
    if (tap) {
      write_line(stderr, "[loopback] using Core Audio process tap (macOS 14.4+)\n");
      store_capture(*state.current, std::move(*tap), generation);
      return ok();
    }
    write_line(stderr, "[loopback] process tap unavailable (" + tap.error() + "); falling back to ScreenCaptureKit\n");
  }
  return start_screen_capture_loopback(app, state.services, state.running, state.current, state.restarting, label,
                                       generation);
}

}  // namespace tovali::audio_mac
