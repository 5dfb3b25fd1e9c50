/*
 * Captures the system's sound on macOS through a stereo global process tap that leaves out this
 * process and the processes it is responsible for, wrapped in a private aggregate device forced to
 * 48000 Hz, with an I/O procedure that gets a heap context. start_process_tap runs the steps in a
 * fixed order: find own process objects, create the tap, read its UID and float format, build the
 * aggregate, force its rate, create the I/O procedure, then start it. Each success is recorded in
 * TapInProgress, so a failure part way undoes exactly what exists, in reverse order. On success
 * the four handles pass to ProcessTap, and release_process_tap tears them down.
 */
#include "src/audio_mac_tap/process_tap.h"

#include <CoreAudio/CATapDescription.h>
#include <CoreFoundation/CoreFoundation.h>
#include <Foundation/Foundation.h>
#include <responsibility.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/output_line.h"

// The tap calls exist only from macOS 14.2 on; bound weakly so that start-up never needs them.
#pragma weak AudioHardwareCreateProcessTap
#pragma weak AudioHardwareDestroyProcessTap

namespace tovali::audio_mac_tap {
namespace {

// Every property this file touches uses global scope and the main element; only the selector
// varies.
constexpr AudioObjectPropertyAddress global(AudioObjectPropertySelector selector) {
  return {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

std::string status_text(const std::string& what, OSStatus status) {
  return what + " failed: OSStatus " + std::to_string(status);
}

// Releases a CF temporary at scope end, on every path.
struct CFHeld {
  // Copying is deleted so one reference can never be released twice.
  CFTypeRef ref = nullptr;
  explicit CFHeld(CFTypeRef r = nullptr) : ref(r) {}
  CFHeld(const CFHeld&) = delete;
  CFHeld& operator=(const CFHeld&) = delete;
  ~CFHeld() {
    if (ref) CFRelease(ref);
  }
};

// Releases the tap description at scope end, covering both the error returns in create_tap and its
// success path.
struct TapDescriptionHeld {
  CATapDescription* ref = nullptr;
  ~TapDescriptionHeld() {
    if (ref) ref->release();
  }
};

// The caller owns the new string; a null result is caught by the CFHeld checks that follow.
CFStringRef make_string(std::string_view text) {
  return CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(text.data()), CFIndex(text.size()),
                                 kCFStringEncodingUTF8, false);
}

// The address of the weakly bound call is null where the system lacks it, and destroying is then
// skipped.
void destroy_tap(AudioObjectID tap) {
  if (&AudioHardwareDestroyProcessTap) (void)AudioHardwareDestroyProcessTap(tap);
}

std::string hex(uint32_t value) {
  // Room for "0x", up to eight hex digits of a 32-bit value and the terminator.
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", value);
  return text;
}

// Array of numbers, one per process object; null when CoreFoundation cannot make it.
CFArrayRef exclusion_array(const std::vector<AudioObjectID>& objects) {
  // kCFTypeArrayCallBacks makes the array retain each number, so the local reference is dropped
  // right after appending.
  CFMutableArrayRef array = CFArrayCreateMutable(kCFAllocatorDefault, CFIndex(objects.size()), &kCFTypeArrayCallBacks);
  if (!array) return nullptr;
  for (AudioObjectID id : objects) {
    CFNumberRef n = NSNumber::numberWithUnsignedInt(id);
    // A failed number drops the partial array, so the caller only ever sees a whole list or null.
    if (!n) {
      CFRelease(array);
      return nullptr;
    }
    CFArrayAppendValue(array, n);
    CFRelease(n);
  }
  return array;
}

// {"name", "uid", "private", "tapautostart", "taps": [{"uid", "drift"}]}; null when CoreFoundation
// cannot make it.
CFDictionaryRef aggregate_description(const std::string& uid, CFStringRef tap_uid) {
  CFHeld name(make_string(kAggregateName));
  CFHeld uid_text(make_string(uid));
  CFHeld sub(CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                       &kCFTypeDictionaryValueCallBacks));
  CFHeld taps(CFArrayCreateMutable(kCFAllocatorDefault, 1, &kCFTypeArrayCallBacks));
  // The CoreAudio key constants are plain C strings, so each becomes a CFString held for this
  // scope.
  CFHeld k_name(make_string(kAudioAggregateDeviceNameKey)), k_uid(make_string(kAudioAggregateDeviceUIDKey)),
      k_private(make_string(kAudioAggregateDeviceIsPrivateKey)),
      k_autostart(make_string(kAudioAggregateDeviceTapAutoStartKey)),
      k_taps(make_string(kAudioAggregateDeviceTapListKey)), k_sub_uid(make_string(kAudioSubTapUIDKey)),
      k_drift(make_string(kAudioSubTapDriftCompensationKey));
  // If any temporary failed, answer null; the held ones still release as the scope ends.
  for (const CFHeld* held :
       {&name, &uid_text, &sub, &taps, &k_name, &k_uid, &k_private, &k_autostart, &k_taps, &k_sub_uid, &k_drift})
    if (!held->ref) return nullptr;
  // desc is not held: on success the caller owns it.
  CFMutableDictionaryRef desc = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                                          &kCFTypeDictionaryValueCallBacks);
  if (!desc) return nullptr;
  // CFHeld stores a CFTypeRef, so the mutable dictionary and array need these casts back.
  auto sub_dict = static_cast<CFMutableDictionaryRef>(const_cast<void*>(sub.ref));
  CFDictionarySetValue(sub_dict, k_sub_uid.ref, tap_uid);
  CFDictionarySetValue(sub_dict, k_drift.ref, kCFBooleanTrue);
  // The array and dictionaries retain their values, so desc keeps sub, taps and the strings alive
  // after the holders release them.
  CFArrayAppendValue(static_cast<CFMutableArrayRef>(const_cast<void*>(taps.ref)), sub_dict);
  CFDictionarySetValue(desc, k_name.ref, name.ref);
  CFDictionarySetValue(desc, k_uid.ref, uid_text.ref);
  CFDictionarySetValue(desc, k_private.ref, kCFBooleanTrue);
  CFDictionarySetValue(desc, k_autostart.ref, kCFBooleanTrue);
  CFDictionarySetValue(desc, k_taps.ref, taps.ref);
  return desc;
}

// The stereo global tap that leaves out `excluded`; its description and exclusion list are released
// before it answers.
Result<AudioObjectID> create_tap(const std::vector<AudioObjectID>& excluded) {
  // Checks the weak symbol before the first call that needs it.
  if (!&AudioHardwareCreateProcessTap) return err("AudioHardwareCreateProcessTap is not available");
  CFHeld processes(exclusion_array(excluded));
  if (!processes.ref) return err("could not build the tap's exclusion list");
  TapDescriptionHeld description{
      CATapDescription::initStereoGlobalTapButExcludeProcesses(static_cast<CFArrayRef>(processes.ref))};
  description.ref->setName(std::string(kTapName));
  description.ref->setPrivate(true);
  description.ref->setMuteBehavior(CATapUnmuted);
  AudioObjectID tap = kAudioObjectUnknown;
  OSStatus st = AudioHardwareCreateProcessTap(description.ref, &tap);
  // A zero status with no tap ID is also a failure; its message then shows OSStatus 0.
  if (st != 0 || tap == kAudioObjectUnknown) return err(status_text("AudioHardwareCreateProcessTap", st));
  return tap;
}

// The tap's UID, which the caller releases. A failed read leaves nothing to release.
Result<CFStringRef> read_tap_uid(AudioObjectID tap) {
  CFStringRef uid = nullptr;
  const auto address = global(kAudioTapPropertyUID);
  // size is in-out: the call learns the buffer size and reports what it wrote.
  UInt32 size = sizeof uid;
  OSStatus st = AudioObjectGetPropertyData(tap, &address, 0, nullptr, &size, &uid);
  if (st != 0 || !uid) return err(status_text("read kAudioTapPropertyUID", st));
  return uid;
}

// What the tap delivers; the I/O procedure takes floats only.
Result<AudioStreamBasicDescription> read_float_tap_format(AudioObjectID tap) {
  AudioStreamBasicDescription format{};
  const auto address = global(kAudioTapPropertyFormat);
  UInt32 size = sizeof format;
  if (OSStatus st = AudioObjectGetPropertyData(tap, &address, 0, nullptr, &size, &format); st != 0)
    return err(status_text("read kAudioTapPropertyFormat", st));
  // Only the float flag is checked; rate and channel count are taken as reported.
  if ((format.mFormatFlags & kAudioFormatFlagIsFloat) == 0)
    return err("tap format is not float (flags=" + hex(format.mFormatFlags) + "); unexpected");
  return format;
}

Result<AudioObjectID> create_aggregate_device(CFDictionaryRef description) {
  AudioObjectID device = kAudioObjectUnknown;
  OSStatus st = AudioHardwareCreateAggregateDevice(description, &device);
  if (st != 0 || device == kAudioObjectUnknown) return err(status_text("AudioHardwareCreateAggregateDevice", st));
  return device;
}

// 48000 Hz, confirmed by reading it back.
Result<void> force_nominal_rate_48000(AudioObjectID device) {
  const auto address = global(kAudioDevicePropertyNominalSampleRate);
  // The set's status alone is not trusted; the rate is read back below.
  Float64 rate = 48000.0;
  if (OSStatus st = AudioObjectSetPropertyData(device, &address, 0, nullptr, sizeof rate, &rate); st != 0)
    return err(status_text("set nominal sample rate 48000", st));
  Float64 actual = 0;
  UInt32 size = sizeof actual;
  if (OSStatus st = AudioObjectGetPropertyData(device, &address, 0, nullptr, &size, &actual); st != 0)
    return err(status_text("read-back nominal sample rate", st));
  // Accepts within 1 Hz, so 47999.5 passes and 44100 fails; written as !(<=) so a NaN read also
  // fails.
  if (!(std::fabs(actual - 48000.0) <= 1.0))
    return err("aggregate nominal rate is " + shortest_decimal(actual) + " Hz, not 48000; refusing tap path");
  return ok();
}

Result<AudioDeviceIOProcID> create_io_proc(AudioObjectID device, TapIoContext* context) {
  AudioDeviceIOProcID proc = nullptr;
  // The context pointer is handed to every call of tap_io_proc, so it must outlive the procedure.
  if (OSStatus st = AudioDeviceCreateIOProcID(device, tap_io_proc, context, &proc); st != 0 || !proc)
    return err(status_text("AudioDeviceCreateIOProcID", st));
  return proc;
}

// What a start has made so far. Each field is set only once its step has succeeded.
struct TapInProgress {
  // Defaults mean "not made", which lets undo_start skip steps never reached.
  AudioObjectID tap = kAudioObjectUnknown;
  AudioObjectID device = kAudioObjectUnknown;
  std::unique_ptr<TapIoContext> context;
  AudioDeviceIOProcID proc = nullptr;
};

// Reverse order of creation; the context goes once the device that calls into it is gone.
void undo_start(TapInProgress& made) {
  // The procedure is destroyed while its device still exists.
  if (made.proc) (void)AudioDeviceDestroyIOProcID(made.device, made.proc);
  if (made.device != kAudioObjectUnknown) (void)AudioHardwareDestroyAggregateDevice(made.device);
  // Freed only after the procedure and device are gone, so no callback can still reach it.
  made.context.reset();
  destroy_tap(made.tap);
}

}  // namespace

std::string shortest_decimal(double value) {
  char text[64];
  // to_chars gives the shortest text that reads back the same, so 44100.0 becomes "44100";
  // to_string's six decimals are only the fallback.
  auto [end, ec] = std::to_chars(text, text + sizeof text, value);
  if (ec != std::errc()) return std::to_string(value);
  return std::string(text, end);
}

Result<AudioObjectID> own_pid_process_object(pid_t pid) {
  const auto address = global(kAudioHardwarePropertyTranslatePIDToProcessObject);
  AudioObjectID object = kAudioObjectUnknown;
  UInt32 size = sizeof object;
  // The PID is passed as the qualifier of the translation query.
  OSStatus st = AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, sizeof pid, &pid, &size, &object);
  if (st != 0) return err(status_text("TranslatePIDToProcessObject", st));
  return object;
}

Result<std::vector<AudioObjectID>> own_process_objects(pid_t own_pid) {
  std::string failure;
  std::vector<AudioObjectID> kept;
  const auto list = global(kAudioHardwarePropertyProcessObjectList);
  UInt32 size = 0;
  if (OSStatus st = AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &list, 0, nullptr, &size); st != 0) {
    failure = "ProcessObjectList size query failed: OSStatus " + std::to_string(st);
  } else if (size >= 4) {
    // Four bytes per AudioObjectID; a size under 4 means an empty list, which skips the read and
    // lands in the "found no self processes" branch.
    std::vector<AudioObjectID> ids(size / 4);
    UInt32 read = UInt32(ids.size() * 4);
    if (OSStatus st = AudioObjectGetPropertyData(kAudioObjectSystemObject, &list, 0, nullptr, &read, ids.data());
        st != 0) {
      failure = "ProcessObjectList read failed: OSStatus " + std::to_string(st);
    } else {
      // Trims to the entries actually written, never past the allocation.
      ids.resize(std::min<size_t>(read / 4, ids.size()));
      const auto pid_address = global(kAudioProcessPropertyPID);
      for (AudioObjectID id : ids) {
        pid_t pid = 0;
        UInt32 pid_size = sizeof pid;
        // A process whose PID cannot be read is skipped, not treated as a failure.
        if (AudioObjectGetPropertyData(id, &pid_address, 0, nullptr, &pid_size, &pid) != 0) continue;
        // Keeps this process and any process whose responsible PID is this one.
        if (pid == own_pid || responsibility_get_pid_responsible_for_pid(pid) == own_pid) kept.push_back(id);
      }
    }
  }
  // Only a non-empty match returns the list; a failed enumeration and an empty match both fall
  // back to the own PID's single object.
  if (!failure.empty()) {
    write_line(stderr, "[loopback] process enumeration failed (" + failure + "); excluding own PID only\n");
  } else if (!kept.empty()) {
    write_line(stderr, "[loopback] tap excluding " + std::to_string(kept.size()) +
                           " of our process objects (main + helpers)\n");
    return kept;
  } else {
    write_line(stderr, "[loopback] enumeration found no self processes; excluding own PID only\n");
  }
  auto own = own_pid_process_object(own_pid);
  if (!own) return std::move(own).take_error();
  return std::vector<AudioObjectID>{*own};
}

Result<ProcessTap> start_process_tap(shell::App& app, std::shared_ptr<std::atomic<bool>> running,
                                     const std::string& source) {
  const pid_t own_pid = getpid();
  auto excluded = own_process_objects(own_pid);
  if (!excluded) return std::move(excluded).take_error();
  auto tap = create_tap(*excluded);
  if (!tap) return std::move(tap).take_error();

  // From here on a failure undoes what was made, then answers; the CoreFoundation holders in scope
  // release their objects after that, as they go.
  TapInProgress made;
  made.tap = *tap;
  // Every later error goes through here so the partial start is undone before answering.
  auto fail = [&made](std::string text) -> Result<ProcessTap> {
    undo_start(made);
    return err(std::move(text));
  };

  // The tap's UID and what it delivers.
  auto uid = read_tap_uid(made.tap);
  if (!uid) return fail(uid.error());
  // Held so the UID is released on every return from here on, after any undo has run.
  CFHeld tap_uid_held(*uid);
  const auto tap_uid = static_cast<CFStringRef>(tap_uid_held.ref);
  auto format = read_float_tap_format(made.tap);
  if (!format) return fail(format.error());
  // The native rate is only logged; the context is given kTapSampleRate instead.
  const auto native_rate = static_cast<uint32_t>(format->mSampleRate);
  // Clamps the count into uint16_t, and a reported 0 becomes 1.
  uint16_t channels = static_cast<uint16_t>(std::min<UInt32>(format->mChannelsPerFrame, 0xFFFF));
  if (channels == 0) channels = 1;
  // Passed to the context so the I/O procedure knows the buffer layout.
  const bool non_interleaved = (format->mFormatFlags & kAudioFormatFlagIsNonInterleaved) != 0;

  // The private aggregate device around the tap.
  {
    // The device UID is the prefix followed by the PID, e.g. pid 512 appends "512"; the
    // description is released when this block ends, after the device exists.
    CFHeld description(aggregate_description(std::string(kAggregateUidPrefix) + std::to_string(own_pid), tap_uid));
    if (!description.ref) return fail("could not build the aggregate device description");
    auto device = create_aggregate_device(static_cast<CFDictionaryRef>(description.ref));
    if (!device) return fail(device.error());
    // Recorded only after creation succeeded, so undo_start destroys it only then.
    made.device = *device;
  }
  // A device that will not hold 48000 Hz is undone rather than used.
  if (auto rate = force_nominal_rate_48000(made.device); !rate) return fail(rate.error());
  write_line(stderr, "[loopback] tap native rate " + std::to_string(native_rate) + " Hz, " + std::to_string(channels) +
                         " ch; aggregate forced to 48000 Hz\n");

  // The context, the I/O procedure, and the start that begins the capture.
  made.context.reset(new TapIoContext{&app, source, std::move(running), kTapSampleRate, channels, non_interleaved});
  // The context is already owned by made, so a failed procedure creation still frees it.
  auto proc = create_io_proc(made.device, made.context.get());
  if (!proc) return fail(proc.error());
  made.proc = *proc;
  // A failed start undoes the procedure, device, context and tap.
  if (OSStatus st = AudioDeviceStart(made.device, made.proc); st != 0) return fail(status_text("AudioDeviceStart", st));
  // release() hands the raw context to ProcessTap; made is not undone on this path.
  return ProcessTap{made.proc, made.context.release(), made.device, made.tap};
}

// Mirrors undo_start with a stop first; the context is deleted only after the device that calls
// into it is destroyed.
void release_process_tap(ProcessTap& tap) {
  (void)AudioDeviceStop(tap.aggregate_device_id, tap.io_proc_id);
  (void)AudioDeviceDestroyIOProcID(tap.aggregate_device_id, tap.io_proc_id);
  (void)AudioHardwareDestroyAggregateDevice(tap.aggregate_device_id);
  destroy_tap(tap.tap_id);
  delete tap.context;
  // Leaves the ProcessTap holding default values rather than the destroyed IDs and the freed
  // context.
  tap = ProcessTap{};
}

}  // namespace tovali::audio_mac_tap
