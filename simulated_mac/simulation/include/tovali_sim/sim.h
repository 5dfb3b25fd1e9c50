// The simulated system behind the audio and screen-capture stand-ins (not part of any real framework).
//
// Tests build a Scenario in code and load() it; the running application uses the scenario file named
// by TOVALI_SIM_SCENARIO, or the default scenario. The file is read and checked as the program loads
// (a bad one ends the process there); the system is built the first time a stand-in is used.
#pragma once

#include <sys/types.h>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <CoreAudio/AudioHardwareBase.h>

#include "base/result.h"

namespace tovali::sim {

// What a source produces: sample(frame, channel).
struct Signal {
  enum class Kind { Silence, Constant, Ramp, Sine };
  Kind kind = Kind::Silence;
  double value = 0;         // Constant: the value; Ramp: the first sample
  double step = 0;          // Ramp: added per frame
  uint64_t period = 0;      // Ramp: starts again every `period` frames (0: never)
  double channel_step = 0;  // Constant, Ramp: added per channel index
  double frequency = 0;     // Sine, Hz
  double amplitude = 0;     // Sine

  static Signal silence() { return {}; }
  static Signal constant(double v, double channel_step = 0);
  static Signal ramp(double start, double step, uint64_t period = 0, double channel_step = 0);
  static Signal sine(double frequency, double amplitude);
  float sample(uint64_t frame, uint32_t channel, double rate) const;
};

// Stands for the process running the stand-ins (getpid()).
constexpr pid_t kOwnPid = -1;

struct Device {
  std::string name;
  std::string uid;
  std::string manufacturer = "Apple Inc.";
  std::string model_uid;
  uint32_t transport = kAudioDeviceTransportTypeBuiltIn;
  uint32_t input_channels = 0;
  uint32_t output_channels = 0;
  double nominal_rate = 48000;
  uint32_t buffer_frames = 512;  // frames per I/O cycle
  Signal input;                  // what its input captures
  bool default_input = false;
  bool default_output = false;
};

struct Process {
  pid_t pid = 0;
  pid_t responsible = 0;  // 0: nobody (it answers itself); kOwnPid: the own process
  std::optional<std::string> bundle_id;
  bool running_input = false;
  bool running_output = false;
  std::vector<std::string> input_devices;  // device UIDs
  Signal output;                           // what it plays; heard by taps and screen capture unless excluded
};

struct Display {
  uint32_t id = 1;
  uint32_t width = 1728;
  uint32_t height = 1117;
};

struct Application {
  pid_t pid = 0;
  std::optional<std::string> bundle_id;
  std::string name;
};

struct Scenario {
  long os_major = 15, os_minor = 1, os_patch = 0;
  std::vector<Device> devices;
  std::vector<Process> processes;
  std::vector<Display> displays;
  std::vector<Application> applications;
  Signal system_output;  // the computer's sound besides what the processes play
  bool screen_capture_permitted = true;
  bool tap_non_interleaved = true;             // taps deliver one buffer per channel
  uint32_t screen_capture_buffers = 2;         // buffer-list entries per screen-capture sample buffer (1..3)
  uint32_t screen_capture_frames = 1024;       // frames per screen-capture sample buffer
  std::vector<uint32_t> screen_capture_bytes;  // byte size of each entry instead (for odd shapes); empty: frames * 4
  bool realtime = false;                       // I/O paced by the clock; false: only run_cycles drives it
};

// A plausible current Mac (see simulated_mac/README.md).
Scenario default_scenario();
// The JSON scenario format of simulated_mac/README.md.
Result<Scenario> parse_scenario(const std::string& json_text);
Result<Scenario> load_scenario_file(const std::string& path);

// Replaces the whole simulated system: running I/O stops, created objects and property overrides go.
// Faults (tovali_sim/fault.h) are separate. Also sets the OS version of tovali_system.
void load(const Scenario& scenario);
// What stand-ins call first: builds the scenario read at program load once, unless load() ran.
void ensure_loaded();

// Step-by-step I/O: every running I/O thread (device I/O procedures, audio units, screen-capture
// streams) runs `cycles` cycles on its own thread; returns when all of them have.
void run_cycles(int cycles = 1);
// The number of I/O threads running now.
int running_io();

// Every running screen-capture stream stops, and its delegate hears this error (on another thread).
void fail_screen_capture_streams(long code, const std::string& message);

// Objects that the code under test creates, counted so tests can assert that every path undid them.
enum class Kind { Tap, AggregateDevice, IOProc, AudioUnit, Stream, StreamOutput, SampleBuffer };
long live(Kind kind);
// The taps, aggregate devices and I/O procedures destroyed since the last load(), in the order their
// destroy calls ran, so tests can assert the order in which a path undid them.
std::vector<Kind> destroyed();

// A property value answered instead of the simulated one.
struct Value {
  enum class Type { Bytes, List, String };
  Type type = Type::Bytes;
  std::vector<uint8_t> bytes;       // Bytes and List (4 bytes per entry)
  std::optional<std::string> text;  // String; std::nullopt answers a NULL CFStringRef

  static Value u32(uint32_t v);
  static Value f64(double v);
  static Value ids(const std::vector<uint32_t>& ids);
  static Value string(std::string text);
  static Value null_string();
  static Value raw(std::vector<uint8_t> bytes);
  template <class T>
  static Value of(const T& v) {
    Value out;
    out.bytes.resize(sizeof v);
    __builtin_memcpy(out.bytes.data(), &v, sizeof v);
    return out;
  }
};
// Applies to reads of `selector` on `object` in `scope` (wildcard: every scope).
void override_property(AudioObjectID object, AudioObjectPropertySelector selector, Value value,
                       AudioObjectPropertyScope scope = kAudioObjectPropertyScopeWildcard);
void clear_overrides();

// Look-ups for tests.
AudioObjectID device_id(const std::string& uid);
AudioObjectID process_object(pid_t pid);  // kOwnPid for the own process
struct TapInfo {
  AudioObjectID id = 0;
  std::string name, uid;
  bool is_private = false;
  long mute_behavior = 0;
  std::vector<AudioObjectID> excluded;
};
std::vector<TapInfo> taps();
struct AggregateInfo {
  AudioObjectID id = 0;
  std::string name, uid;
  bool is_private = false, tap_autostart = false;
  std::vector<std::pair<std::string, bool>> taps;  // uid, drift compensation
  double nominal_rate = 0;
};
std::vector<AggregateInfo> aggregate_devices();

}  // namespace tovali::sim
