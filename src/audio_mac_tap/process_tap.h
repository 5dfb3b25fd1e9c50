// The computer's sound through a Core Audio process tap that leaves out the application's own
// processes, carried by a private aggregate device forced to 48000 Hz.
#pragma once

#include <sys/types.h>
#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <CoreAudio/AudioHardware.h>

#include "base/result.h"
#include "shell/app.h"
#include "src/audio_mac_tap/tap_io.h"

namespace tovali::audio_mac_tap {

inline constexpr std::string_view kTapName = "Tovali System Audio Tap";
inline constexpr std::string_view kAggregateName = "Tovali Tap Aggregate";
inline constexpr std::string_view kAggregateUidPrefix = "com.corvantide.tovali.tap.";

// A started tap. It has no automatic clean-up: only release_process_tap (a stop) tears it down,
// so a copy left behind never destroys objects that are still in use.
struct ProcessTap {
  AudioDeviceIOProcID io_proc_id = nullptr;
  TapIoContext* context = nullptr;  // owned; freed by release_process_tap
  AudioObjectID aggregate_device_id = kAudioObjectUnknown;
  AudioObjectID tap_id = kAudioObjectUnknown;
};

// Stops the device, destroys the I/O procedure, the aggregate device and the tap, then frees the
// context. Status codes are ignored.
void release_process_tap(ProcessTap& tap);

// The process object of `pid`, or "TranslatePIDToProcessObject failed: OSStatus <status>".
Result<AudioObjectID> own_pid_process_object(pid_t pid);

// The process objects that are this process (`own_pid`) or run on its behalf, in the system's
// order. Writes the "[loopback]" line of what it found; falls back to own_pid's object alone.
Result<std::vector<AudioObjectID>> own_process_objects(pid_t own_pid);

// Creates the tap, its aggregate device and the I/O procedure and starts the device. On failure
// every step already done is undone, in reverse order, before the error text is answered.
Result<ProcessTap> start_process_tap(shell::App& app, std::shared_ptr<std::atomic<bool>> running,
                                     const std::string& source);

// The shortest decimal text that reads back as `value` ("44100", "47999.5").
std::string shortest_decimal(double value);

}  // namespace tovali::audio_mac_tap
