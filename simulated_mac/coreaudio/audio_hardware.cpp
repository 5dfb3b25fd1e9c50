/*
 * Simulates the HAL object model over the shared world: the system object, devices, streams,
 * processes and taps answer property queries. Process taps and aggregate devices can be created
 * and destroyed, and registered I/O procedures run on their own threads. value_of is the single
 * resolver behind HasProperty, GetPropertyDataSize and GetPropertyData, and it consults world
 * overrides before the built-in answers. I/O procedures live in a global registry keyed by the
 * address of a marker. AudioDeviceStart takes a snapshot of the device as a Source and feeds it
 * through CycleBuffers into the procedure once per cycle. World and registry state are read and
 * written under mu(), while I/O threads are started and stopped outside that lock.
 */
#include <CoreAudio/AudioHardware.h>
#include <CoreAudio/CATapDescription.h>
#include <CoreFoundation/CoreFoundation.h>

#include <mach/mach_time.h>
#include <algorithm>
#include <cstring>
#include <list>
#include <memory>

#include "tovali_sim/fault.h"
#include "tovali_sim/world.h"

namespace {

using namespace tovali::sim;
using namespace tovali::sim::detail;

// Global and any other scope count as neither input nor output, so device queries in those scopes
// cover both directions.
bool is_input(AudioObjectPropertyScope s) { return s == kAudioObjectPropertyScopeInput; }
bool is_output(AudioObjectPropertyScope s) { return s == kAudioObjectPropertyScopeOutput; }

// Only CFStrings are accepted; any other type, or null, counts as no text.
std::optional<std::string> cf_text(CFTypeRef v) {
  if (!v || CFGetTypeID(v) != CFStringGetTypeID()) return std::nullopt;
  // CFStringGetCStringPtr may return NULL even for a valid string, and such a string is then
  // treated as absent.
  const char* p = CFStringGetCStringPtr(static_cast<CFStringRef>(v), kCFStringEncodingUTF8);
  return p ? std::optional<std::string>(p) : std::nullopt;
}

// Accepts a CFBoolean or a CFNumber; any nonzero number is true, and every other type or null is
// false.
bool cf_true(CFTypeRef v) {
  if (!v) return false;
  if (CFGetTypeID(v) == CFBooleanGetTypeID()) return CFBooleanGetValue(static_cast<CFBooleanRef>(v));
  if (CFGetTypeID(v) == CFNumberGetTypeID()) {
    int64_t n = 0;
    CFNumberGetValue(static_cast<CFNumberRef>(v), kCFNumberSInt64Type, &n);
    return n != 0;
  }
  return false;
}

// Describes 32-bit float PCM. For example, stereo interleaved gives 8 bytes per frame, while
// non-interleaved gives 4, because each buffer then holds a single channel.
AudioStreamBasicDescription float_format(double rate, uint32_t channels, bool non_interleaved) {
  AudioStreamBasicDescription f{};
  f.mSampleRate = rate;
  f.mFormatID = kAudioFormatLinearPCM;
  f.mFormatFlags =
      kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked | (non_interleaved ? kAudioFormatFlagIsNonInterleaved : 0);
  f.mFramesPerPacket = 1;
  f.mChannelsPerFrame = channels;
  f.mBitsPerChannel = 32;
  f.mBytesPerFrame = non_interleaved ? 4 : 4 * channels;
  f.mBytesPerPacket = f.mBytesPerFrame;
  return f;
}

// One registered I/O procedure. It is shared between the registry and the code that stops its
// thread, so it outlives removal from the map.
struct IOProcEntry {
  AudioObjectID device = 0;
  AudioDeviceIOProc proc = nullptr;
  void* client = nullptr;
  std::unique_ptr<IoThread> thread;
  // Read and written only under mu(); device_running reports the device as running through this
  // flag.
  bool running = false;
};
// Keyed by the id handed out; the id is the address of this marker, never called.
struct IdMarker {
  // Gives the allocation a size, so each live marker has its own address and no two registrations
  // share an id while both markers exist.
  char unused;
};
// Allocated once and never freed, so the registry is never destroyed during static teardown.
std::map<AudioDeviceIOProcID, std::pair<std::unique_ptr<IdMarker>, std::shared_ptr<IOProcEntry>>>& ioprocs() {
  static auto* m =
      new std::map<AudioDeviceIOProcID, std::pair<std::unique_ptr<IdMarker>, std::shared_ptr<IOProcEntry>>>();
  return *m;  // guarded by mu()
}

// Caller must hold mu(). A device counts as running while any of its registered procedures is
// marked running.
bool device_running(AudioObjectID dev) {
  for (auto& [id, e] : ioprocs())
    if (e.second->device == dev && e.second->running) return true;
  return false;
}

// Returns the first flagged device in the map's order, or 0 when none is flagged.
AudioObjectID default_device(const World& w, bool input) {
  for (auto& [id, d] : w.devices)
    if (input ? d.desc.default_input : d.desc.default_output) return id;
  return 0;
}

// Results follow the order of uids; unknown uids are skipped, and a uid shared by several devices
// adds each of them.
std::vector<AudioObjectID> device_ids_of_uids(const World& w, const std::vector<std::string>& uids) {
  std::vector<AudioObjectID> out;
  for (auto& uid : uids)
    for (auto& [id, d] : w.devices)
      if (d.desc.uid == uid) out.push_back(id);
  return out;
}

// The simulated value of a property; std::nullopt with *status set when there is none.
std::optional<Value> value_of(World& w, AudioObjectID obj, const AudioObjectPropertyAddress& a, UInt32 qsize,
                              const void* qual, OSStatus* status) {
  *status = 0;
  // A world override wins over every built-in answer, for any object, including unknown ids.
  if (auto o = find_override(w, obj, a.mSelector, a.mScope)) return o;
  const auto sel = a.mSelector;
  auto unknown = [&]() -> std::optional<Value> {
    *status = kAudioHardwareUnknownPropertyError;
    return std::nullopt;
  };
  // Objects are resolved in a fixed order: system, device, stream, process, tap; an id matching
  // none of them gives BadObject.
  if (obj == kAudioObjectSystemObject) {
    switch (sel) {
      case kAudioObjectPropertyClass: return Value::u32(kAudioSystemObjectClassID);
      case kAudioObjectPropertyBaseClass: return Value::u32(kAudioObjectClassID);
      case kAudioObjectPropertyOwner: return Value::u32(0);
      case kAudioHardwarePropertyDevices: {
        std::vector<uint32_t> ids;
        for (auto& [id, d] : w.devices) ids.push_back(id);
        return Value::ids(ids);
      }
      case kAudioHardwarePropertyDefaultInputDevice: return Value::u32(default_device(w, true));
      case kAudioHardwarePropertyDefaultOutputDevice:
      case kAudioHardwarePropertyDefaultSystemOutputDevice: return Value::u32(default_device(w, false));
      case kAudioHardwarePropertyProcessObjectList: {
        std::vector<uint32_t> ids;
        for (auto& p : w.processes) ids.push_back(p.id);
        return Value::ids(ids);
      }
      case kAudioHardwarePropertyTapList: {
        std::vector<uint32_t> ids;
        for (auto& [id, t] : w.taps) ids.push_back(id);
        return Value::ids(ids);
      }
      // The qualifier is required here, and its absence is reported as a size error. HasProperty
      // still counts that as existing.
      case kAudioHardwarePropertyTranslatePIDToProcessObject: {
        if (!qual || qsize < sizeof(pid_t)) {
          *status = kAudioHardwareBadPropertySizeError;
          return std::nullopt;
        }
        pid_t pid;
        std::memcpy(&pid, qual, sizeof pid);
        for (auto& p : w.processes)
          if (p.desc.pid == pid) return Value::u32(p.id);
        // An unknown pid is a successful answer of kAudioObjectUnknown, not an error.
        return Value::u32(kAudioObjectUnknown);
      }
      // A qualifier that is not a readable CFString never matches, so it too yields
      // kAudioObjectUnknown.
      case kAudioHardwarePropertyTranslateUIDToDevice: {
        if (!qual || qsize < sizeof(CFStringRef)) {
          *status = kAudioHardwareBadPropertySizeError;
          return std::nullopt;
        }
        CFStringRef s;
        std::memcpy(&s, qual, sizeof s);
        auto text = cf_text(s);
        for (auto& [id, d] : w.devices)
          if (text && d.desc.uid == *text) return Value::u32(id);
        return Value::u32(kAudioObjectUnknown);
      }
    }
    return unknown();
  }
  // Device ids are checked before streams, so an id in both maps resolves as a device.
  if (auto it = w.devices.find(obj); it != w.devices.end()) {
    auto& d = it->second;
    const uint32_t in_ch = d.desc.input_channels, out_ch = d.desc.output_channels;
    switch (sel) {
      case kAudioObjectPropertyClass:
        // An aggregate reports the aggregate class with the device class as its base; a plain
        // device reports the device class over the object class.
        return Value::u32(d.aggregate ? kAudioAggregateDeviceClassID : kAudioDeviceClassID);
      case kAudioObjectPropertyBaseClass: return Value::u32(d.aggregate ? kAudioDeviceClassID : kAudioObjectClassID);
      case kAudioObjectPropertyOwner: return Value::u32(kAudioObjectSystemObject);
      case kAudioObjectPropertyName: return Value::string(d.desc.name);
      case kAudioObjectPropertyManufacturer: return Value::string(d.desc.manufacturer);
      case kAudioDevicePropertyDeviceUID: return Value::string(d.desc.uid);
      case kAudioDevicePropertyModelUID: return Value::string(d.desc.model_uid);
      case kAudioDevicePropertyTransportType:
        return Value::u32(d.aggregate ? uint32_t(kAudioDeviceTransportTypeAggregate) : d.desc.transport);
      case kAudioDevicePropertyDeviceIsAlive: return Value::u32(1);
      // Derived from the I/O procedure registry, so the value changes with AudioDeviceStart and
      // AudioDeviceStop.
      case kAudioDevicePropertyDeviceIsRunning: return Value::u32(device_running(obj) ? 1 : 0);
      case kAudioDevicePropertyIsHidden: return Value::u32(0);
      case kAudioDevicePropertyLatency:
      case kAudioDevicePropertySafetyOffset: return Value::u32(0);
      case kAudioDevicePropertyBufferFrameSize: return Value::u32(d.desc.buffer_frames);
      case kAudioDevicePropertyNominalSampleRate: return Value::f64(d.desc.nominal_rate);
      // A single range whose minimum and maximum are both the current nominal rate.
      case kAudioDevicePropertyAvailableNominalSampleRates: {
        AudioValueRange r{d.desc.nominal_rate, d.desc.nominal_rate};
        return Value::of(r);
      }
      // Input scope lists only the input stream, output scope only the output stream, and any
      // other scope both; a zero stream id is never listed.
      case kAudioDevicePropertyStreams: {
        std::vector<uint32_t> ids;
        if (d.input_stream && !is_output(a.mScope)) ids.push_back(d.input_stream);
        if (d.output_stream && !is_input(a.mScope)) ids.push_back(d.output_stream);
        return Value::ids(ids);
      }
      // All channels go in one buffer. For example, 2 in and 2 out in global scope give 1 buffer
      // of 4 channels; zero channels give 0 buffers.
      case kAudioDevicePropertyStreamConfiguration: {
        uint32_t ch = is_input(a.mScope) ? in_ch : is_output(a.mScope) ? out_ch : in_ch + out_ch;
        AudioBufferList l{};
        l.mNumberBuffers = ch ? 1 : 0;
        l.mBuffers[0].mNumberChannels = ch;
        return Value::of(l);
      }
    }
    return unknown();
  }
  // Each stream id maps to the device that owns it; anything that is not the device's input stream
  // is treated as output.
  if (auto it = w.stream_owner.find(obj); it != w.stream_owner.end()) {
    // at() requires the owner to still exist, which holds because
    // AudioHardwareDestroyAggregateDevice removes the stream mapping with the device.
    auto& d = w.devices.at(it->second);
    bool input = obj == d.input_stream;
    uint32_t ch = input ? d.desc.input_channels : d.desc.output_channels;
    switch (sel) {
      case kAudioObjectPropertyClass: return Value::u32(kAudioStreamClassID);
      case kAudioObjectPropertyBaseClass: return Value::u32(kAudioObjectClassID);
      case kAudioObjectPropertyOwner: return Value::u32(d.id);
      case kAudioStreamPropertyDirection: return Value::u32(input ? 1 : 0);
      case kAudioStreamPropertyIsActive: return Value::u32(1);
      case kAudioStreamPropertyStartingChannel: return Value::u32(1);
      case kAudioStreamPropertyTerminalType:
        return Value::u32(input ? kAudioStreamTerminalTypeMicrophone : kAudioStreamTerminalTypeUnknown);
      case kAudioStreamPropertyVirtualFormat:
      case kAudioStreamPropertyPhysicalFormat: return Value::of(float_format(d.desc.nominal_rate, ch, false));
    }
    return unknown();
  }
  // Processes are matched by linear search over the list.
  for (auto& p : w.processes) {
    if (p.id != obj) continue;
    switch (sel) {
      case kAudioObjectPropertyClass: return Value::u32(kAudioProcessClassID);
      case kAudioObjectPropertyBaseClass: return Value::u32(kAudioObjectClassID);
      case kAudioObjectPropertyOwner: return Value::u32(kAudioObjectSystemObject);
      case kAudioProcessPropertyPID: return Value::u32(static_cast<uint32_t>(p.desc.pid));
      case kAudioProcessPropertyBundleID:
        if (!p.desc.bundle_id) return unknown();
        return Value::string(*p.desc.bundle_id);
      case kAudioProcessPropertyIsRunning: return Value::u32(p.desc.running_input || p.desc.running_output);
      case kAudioProcessPropertyIsRunningInput: return Value::u32(p.desc.running_input);
      case kAudioProcessPropertyIsRunningOutput: return Value::u32(p.desc.running_output);
      case kAudioProcessPropertyDevices:
        // Output scope always returns an empty list; any other scope lists the devices named by
        // the process's input uids.
        if (is_output(a.mScope)) return Value::ids({});
        return Value::ids(device_ids_of_uids(w, p.desc.input_devices));
    }
    return unknown();
  }
  // A tap answers with the name, uid and format it was given at creation.
  if (auto it = w.taps.find(obj); it != w.taps.end()) {
    switch (sel) {
      case kAudioObjectPropertyClass: return Value::u32(kAudioTapClassID);
      case kAudioObjectPropertyBaseClass: return Value::u32(kAudioObjectClassID);
      case kAudioObjectPropertyOwner: return Value::u32(kAudioObjectSystemObject);
      case kAudioObjectPropertyName: return Value::string(it->second.info.name);
      case kAudioTapPropertyUID: return Value::string(it->second.info.uid);
      case kAudioTapPropertyFormat: return Value::of(it->second.format);
    }
    return unknown();
  }
  *status = kAudioHardwareBadObjectError;
  return std::nullopt;
}

// A string's size is that of one CFStringRef, since GetPropertyData returns a newly created string
// pointer rather than the text.
UInt32 size_of(const Value& v) { return v.type == Value::Type::String ? sizeof(CFStringRef) : UInt32(v.bytes.size()); }

// What an I/O cycle of a device hears, fixed when its I/O starts.
struct Source {
  // The signals whose mixed sample the I/O cycle delivers to the procedure.
  Mix mix;
  double rate = 48000;
  uint32_t channels = 0;
  uint32_t frames = 512;
  bool non_interleaved = false;
  uint32_t output_channels = 0;
};

// For an aggregate, the mix is the world's output excluding the tap's excluded processes, with the
// tap's channel count and layout. If the tap no longer exists, channels stay 0 and the procedure
// gets an empty input.
Source source_of(World& w, const DeviceObj& d) {
  Source s;
  s.rate = d.desc.nominal_rate;
  s.frames = d.desc.buffer_frames;
  s.output_channels = d.desc.output_channels;
  if (d.aggregate) {
    if (auto t = w.taps.find(d.tap); t != w.taps.end()) {
      std::set<AudioObjectID> excluded(t->second.info.excluded.begin(), t->second.info.excluded.end());
      s.mix = output_mix(w, excluded);
      s.channels = t->second.format.mChannelsPerFrame;
      s.non_interleaved = (t->second.format.mFormatFlags & kAudioFormatFlagIsNonInterleaved) != 0;
    }
  } else {
    // A plain device delivers its own input signal with its input channel count.
    s.mix.sources.push_back(d.desc.input);
    s.channels = d.desc.input_channels;
  }
  return s;
}

// Buffers of one I/O thread, reused every cycle.
struct CycleBuffers {
  // Takes a snapshot of the Source and builds every buffer once. samples is never resized
  // afterwards, so the mData pointers stay valid for the life of the object.
  explicit CycleBuffers(const Source& s) : src(s) {
    // Buffer count: 0 with no channels, one per channel when non-interleaved, otherwise 1. For
    // example, stereo at 512 frames gives either 1 buffer of 1024 floats or 2 buffers of 512
    // floats each.
    uint32_t n = s.channels == 0 ? 0 : (s.non_interleaved ? s.channels : 1);
    uint32_t per = s.non_interleaved ? s.frames : s.frames * s.channels;
    samples.assign(size_t(n) * per, 0.0f);
    // Room is reserved for at least one AudioBuffer, so in->mBuffers[0] stays addressable even
    // when the list holds none.
    in_storage.assign(sizeof(AudioBufferList) + sizeof(AudioBuffer) * std::max<uint32_t>(n, 1), 0);
    in = reinterpret_cast<AudioBufferList*>(in_storage.data());
    in->mNumberBuffers = n;
    for (uint32_t b = 0; b < n; ++b) {
      in->mBuffers[b].mNumberChannels = s.non_interleaved ? 1 : s.channels;
      in->mBuffers[b].mDataByteSize = per * 4;
      // in points into this object's own storage, so a copy would still point at the original's;
      // the object is shared through a pointer instead.
      in->mBuffers[b].mData = samples.data() + size_t(b) * per;
    }
    // The output list is one interleaved buffer of output channels, or a list of zero buffers with
    // a null mData when the device has no output.
    out_samples.assign(size_t(s.frames) * s.output_channels, 0.0f);
    out.mNumberBuffers = s.output_channels ? 1 : 0;
    out.mBuffers[0].mNumberChannels = s.output_channels;
    out.mBuffers[0].mDataByteSize = UInt32(out_samples.size() * 4);
    out.mBuffers[0].mData = out_samples.empty() ? nullptr : out_samples.data();
  }
  // Sample indices continue across cycles. For example, cycle 2 of 512 frames reads samples
  // 1024–1535 of the mix.
  void fill(uint64_t cycle) {
    uint64_t base = cycle * src.frames;
    for (uint32_t f = 0; f < src.frames; ++f)
      for (uint32_t c = 0; c < src.channels; ++c) {
        float v = src.mix.sample(base + f, c, src.rate);
        // Non-interleaved data fills a whole channel's buffer in turn, whereas interleaved data
        // places the channels of a frame side by side.
        if (src.non_interleaved) samples[size_t(c) * src.frames + f] = v;
        else samples[size_t(f) * src.channels + c] = v;
      }
    std::fill(out_samples.begin(), out_samples.end(), 0.0f);
  }
  Source src;
  std::vector<float> samples;
  std::vector<uint8_t> in_storage;
  AudioBufferList* in;
  std::vector<float> out_samples;
  AudioBufferList out{};
};

}  // namespace

extern "C" {

// Answers from value_of, so overrides and computed values count, and no fault is consulted.
Boolean AudioObjectHasProperty(AudioObjectID obj, const AudioObjectPropertyAddress* a) {
  if (!a) return false;
  ensure_loaded();
  std::lock_guard l(mu());
  OSStatus st;
  // A translation without its qualifier still exists.
  auto v = value_of(world(), obj, *a, 0, nullptr, &st);
  return v.has_value() || st == kAudioHardwareBadPropertySizeError;
}

// True only for the nominal rate of an aggregate device. Every other object or selector, including
// unknown ids, reports false with status 0.
OSStatus AudioObjectIsPropertySettable(AudioObjectID obj, const AudioObjectPropertyAddress* a, Boolean* out) {
  if (!a || !out) return kAudioHardwareIllegalOperationError;
  ensure_loaded();
  if (auto f = tovali::fault::hit("AudioObjectIsPropertySettable", a->mSelector, obj)) return *f;
  std::lock_guard l(mu());
  auto& w = world();
  auto it = w.devices.find(obj);
  *out = it != w.devices.end() && it->second.aggregate && a->mSelector == kAudioDevicePropertyNominalSampleRate;
  return 0;
}

// The size comes from the same resolution as GetPropertyData, so the qualifier matters for
// translation selectors.
OSStatus AudioObjectGetPropertyDataSize(AudioObjectID obj, const AudioObjectPropertyAddress* a, UInt32 qsize,
                                        const void* qual, UInt32* out) {
  if (!a || !out) return kAudioHardwareIllegalOperationError;
  ensure_loaded();
  if (auto f = tovali::fault::hit("AudioObjectGetPropertyDataSize", a->mSelector, obj)) return *f;
  std::lock_guard l(mu());
  OSStatus st;
  auto v = value_of(world(), obj, *a, qsize, qual, &st);
  if (!v) return st;
  *out = size_of(*v);
  return 0;
}

// The value is copied out under mu() and written to the caller's buffer after the lock is
// released.
OSStatus AudioObjectGetPropertyData(AudioObjectID obj, const AudioObjectPropertyAddress* a, UInt32 qsize,
                                    const void* qual, UInt32* io_size, void* out) {
  if (!a || !io_size || !out) return kAudioHardwareIllegalOperationError;
  ensure_loaded();
  if (auto f = tovali::fault::hit("AudioObjectGetPropertyData", a->mSelector, obj)) return *f;
  Value v;
  {
    std::lock_guard l(mu());
    OSStatus st;
    auto found = value_of(world(), obj, *a, qsize, qual, &st);
    if (!found) return st;
    v = std::move(*found);
  }
  // The value's type decides how a buffer that is too small is handled.
  switch (v.type) {
    case Value::Type::List: {
      // Lists are truncated to whole ids rather than rejected. For example, 10 bytes offered for 5
      // ids return 2 ids and set *io_size to 8.
      UInt32 n = std::min<UInt32>(*io_size / 4, UInt32(v.bytes.size() / 4));
      std::memcpy(out, v.bytes.data(), size_t(n) * 4);
      *io_size = n * 4;
      return 0;
    }
    case Value::Type::Bytes:
      if (*io_size < v.bytes.size()) return kAudioHardwareBadPropertySizeError;
      std::memcpy(out, v.bytes.data(), v.bytes.size());
      *io_size = UInt32(v.bytes.size());
      return 0;
    // Writes a newly created CFString. Under the Core Foundation Create rule the caller owns it,
    // and a value without text writes a null pointer.
    case Value::Type::String: {
      if (*io_size < sizeof(CFStringRef)) return kAudioHardwareBadPropertySizeError;
      CFStringRef s = nullptr;
      if (v.text)
        s = CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8*>(v.text->data()), CFIndex(v.text->size()),
                                    kCFStringEncodingUTF8, false);
      std::memcpy(out, &s, sizeof s);
      *io_size = sizeof s;
      return 0;
    }
  }
  return 0;
}

// The qualifier is ignored, and only an aggregate device's nominal rate can be written.
OSStatus AudioObjectSetPropertyData(AudioObjectID obj, const AudioObjectPropertyAddress* a, UInt32, const void*,
                                    UInt32 size, const void* data) {
  if (!a) return kAudioHardwareIllegalOperationError;
  ensure_loaded();
  if (auto f = tovali::fault::hit("AudioObjectSetPropertyData", a->mSelector, obj)) return *f;
  std::lock_guard l(mu());
  auto& w = world();
  auto it = w.devices.find(obj);
  // An object that exists but is not a device gets UnknownProperty, while an id that matches
  // nothing gets BadObject.
  if (it == w.devices.end()) {
    bool known = obj == kAudioObjectSystemObject || w.stream_owner.count(obj) || w.taps.count(obj) ||
                 std::any_of(w.processes.begin(), w.processes.end(), [&](auto& p) { return p.id == obj; });
    return known ? kAudioHardwareUnknownPropertyError : kAudioHardwareBadObjectError;
  }
  // A plain device refuses the rate with IllegalOperation, as opposed to UnknownProperty for other
  // selectors.
  if (a->mSelector != kAudioDevicePropertyNominalSampleRate) return kAudioHardwareUnknownPropertyError;
  if (!it->second.aggregate) return kAudioHardwareIllegalOperationError;
  if (!data || size != sizeof(Float64)) return kAudioHardwareBadPropertySizeError;
  Float64 rate;
  std::memcpy(&rate, data, sizeof rate);
  // Accepts rates in (0, 768000]; the negated form also rejects NaN. A procedure already running
  // keeps the rate from its Start snapshot.
  if (!(rate > 0 && rate <= 768000)) return kAudioDeviceUnsupportedFormatError;
  it->second.desc.nominal_rate = rate;
  return 0;
}

// *out is set to unknown before any check, so every failure leaves it set that way.
OSStatus AudioHardwareCreateProcessTap(CATapDescription* desc, AudioObjectID* out) {
  if (!out) return kAudioHardwareIllegalOperationError;
  *out = kAudioObjectUnknown;
  ensure_loaded();
  if (auto f = tovali::fault::hit("AudioHardwareCreateProcessTap")) return *f;
  if (!desc) return kAudioHardwareIllegalOperationError;
  std::lock_guard l(mu());
  auto& w = world();
  TapObj t;
  t.info.id = w.next_id++;
  t.info.name = desc->name();
  t.info.uid = desc->UUIDString();
  t.info.is_private = desc->isPrivate();
  t.info.mute_behavior = desc->muteBehavior();
  t.info.excluded = desc->processes();
  // The tap takes the rate of the default output device, or 48000 when there is none. The rate is
  // fixed at creation.
  double rate = 48000;
  if (auto d = w.devices.find(default_device(w, false)); d != w.devices.end()) rate = d->second.desc.nominal_rate;
  // Mono gives 1 channel and anything else 2; the scenario chooses whether the tap's buffers are
  // interleaved.
  t.format = float_format(rate, desc->isMono() ? 1 : 2, w.scenario.tap_non_interleaved);
  *out = t.info.id;
  w.taps[t.info.id] = t;
  count(Kind::Tap, +1);
  return 0;
}

// Removing a tap leaves any aggregate that used it pointing at a missing id, so a later
// AudioDeviceStart on that aggregate gets a zero-channel Source.
OSStatus AudioHardwareDestroyProcessTap(AudioObjectID tap) {
  ensure_loaded();
  if (auto f = tovali::fault::hit("AudioHardwareDestroyProcessTap")) return *f;
  std::lock_guard l(mu());
  // An id that is not a live tap, including one already destroyed, gives BadObject.
  if (!world().taps.erase(tap)) return kAudioHardwareBadObjectError;
  count(Kind::Tap, -1);
  world().destroyed.push_back(Kind::Tap);
  return 0;
}

// Dictionary values are parsed before mu() is taken; only the uniqueness check and the insertion
// happen under the lock.
OSStatus AudioHardwareCreateAggregateDevice(CFDictionaryRef desc, AudioObjectID* out) {
  if (!out) return kAudioHardwareIllegalOperationError;
  *out = kAudioObjectUnknown;
  ensure_loaded();
  if (auto f = tovali::fault::hit("AudioHardwareCreateAggregateDevice")) return *f;
  // Only the UID key is required, and it must be a non-empty string; the name defaults to an empty
  // string.
  if (!desc || CFGetTypeID(desc) != CFDictionaryGetTypeID()) return kAudioHardwareIllegalOperationError;
  auto uid = cf_text(CFDictionaryGetValue(desc, CFSTR(kAudioAggregateDeviceUIDKey)));
  if (!uid || uid->empty()) return kAudioHardwareIllegalOperationError;
  DeviceObj d;
  d.aggregate = true;
  d.agg.uid = *uid;
  d.agg.name = cf_text(CFDictionaryGetValue(desc, CFSTR(kAudioAggregateDeviceNameKey))).value_or("");
  d.agg.is_private = cf_true(CFDictionaryGetValue(desc, CFSTR(kAudioAggregateDeviceIsPrivateKey)));
  d.agg.tap_autostart = cf_true(CFDictionaryGetValue(desc, CFSTR(kAudioAggregateDeviceTapAutoStartKey)));
  CFTypeRef taps = CFDictionaryGetValue(desc, CFSTR(kAudioAggregateDeviceTapListKey));
  if (taps && CFGetTypeID(taps) == CFArrayGetTypeID()) {
    auto arr = static_cast<CFArrayRef>(taps);
    for (CFIndex i = 0; i < CFArrayGetCount(arr); ++i) {
      CFTypeRef entry = CFArrayGetValueAtIndex(arr, i);
      if (!entry || CFGetTypeID(entry) != CFDictionaryGetTypeID()) continue;
      auto sub = static_cast<CFDictionaryRef>(entry);
      d.agg.taps.emplace_back(cf_text(CFDictionaryGetValue(sub, CFSTR(kAudioSubTapUIDKey))).value_or(""),
                              cf_true(CFDictionaryGetValue(sub, CFSTR(kAudioSubTapDriftCompensationKey))));
    }
  }
  // The UID must differ from the UID of every existing device, aggregate or not.
  std::lock_guard l(mu());
  auto& w = world();
  for (auto& [id, other] : w.devices)
    if (other.desc.uid == *uid) return kAudioHardwareIllegalOperationError;
  d.desc.name = d.agg.name;
  d.desc.uid = d.agg.uid;
  d.desc.transport = kAudioDeviceTransportTypeAggregate;
  // Only the first tap found in list order is attached, because of the !d.tap check. Its channel
  // count and rate become the device's input. A list naming no existing tap leaves the device with
  // no input channels and no input stream.
  for (auto& [tap_uid, drift] : d.agg.taps)
    for (auto& [tid, t] : w.taps)
      if (t.info.uid == tap_uid && !d.tap) {
        d.tap = tid;
        d.desc.input_channels = t.format.mChannelsPerFrame;
        d.desc.nominal_rate = t.format.mSampleRate;
      }
  // The device id and, if the device has input, its stream id are taken consecutively from the
  // shared counter.
  d.id = w.next_id++;
  d.agg.id = d.id;
  if (d.desc.input_channels) {
    d.input_stream = w.next_id++;
    w.stream_owner[d.input_stream] = d.id;
  }
  w.devices[d.id] = d;
  *out = d.id;
  count(Kind::AggregateDevice, +1);
  return 0;
}

// Only aggregates can be destroyed; a plain device or an unknown id gives BadObject.
OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID dev) {
  ensure_loaded();
  if (auto f = tovali::fault::hit("AudioHardwareDestroyAggregateDevice")) return *f;
  std::vector<std::shared_ptr<IOProcEntry>> orphans;
  {
    std::lock_guard l(mu());
    auto& w = world();
    auto it = w.devices.find(dev);
    if (it == w.devices.end() || !it->second.aggregate) return kAudioHardwareBadObjectError;
    // The stream mapping is erased along with the device, so no stream lookup can reach a removed
    // owner.
    if (it->second.input_stream) w.stream_owner.erase(it->second.input_stream);
    w.devices.erase(it);
    // Procedures are collected under the lock, and their threads are stopped after it is released.
    for (auto& [id, e] : ioprocs())
      if (e.second->device == dev) orphans.push_back(e.second);
    count(Kind::AggregateDevice, -1);
    w.destroyed.push_back(Kind::AggregateDevice);
  }
  // Their I/O procedures stay registered (and counted) until destroyed, but no longer run.
  for (auto& e : orphans)
    if (e->thread) e->thread->stop();
  return 0;
}

// The procedure is required; the client pointer is passed back unchanged and may be null.
OSStatus AudioDeviceCreateIOProcID(AudioObjectID dev, AudioDeviceIOProc proc, void* client, AudioDeviceIOProcID* out) {
  if (!out) return kAudioHardwareIllegalOperationError;
  *out = nullptr;
  ensure_loaded();
  if (auto f = tovali::fault::hit("AudioDeviceCreateIOProcID")) return *f;
  if (!proc) return kAudioHardwareIllegalOperationError;
  std::lock_guard l(mu());
  if (!world().devices.count(dev)) return kAudioHardwareBadDeviceError;
  // The returned id is the marker's address, so it differs from every other live registration's
  // id.
  auto marker = std::make_unique<IdMarker>();
  auto id = reinterpret_cast<AudioDeviceIOProcID>(marker.get());
  auto e = std::make_shared<IOProcEntry>();
  e->device = dev;
  e->proc = proc;
  e->client = client;
  ioprocs()[id] = {std::move(marker), e};
  *out = id;
  count(Kind::IOProc, +1);
  return 0;
}

// The id must belong to the device given, otherwise IllegalOperation.
OSStatus AudioDeviceDestroyIOProcID(AudioObjectID dev, AudioDeviceIOProcID id) {
  ensure_loaded();
  if (auto f = tovali::fault::hit("AudioDeviceDestroyIOProcID")) return *f;
  std::shared_ptr<IOProcEntry> e;
  std::unique_ptr<IdMarker> marker;
  {
    std::lock_guard l(mu());
    auto it = ioprocs().find(id);
    if (it == ioprocs().end() || it->second.second->device != dev) return kAudioHardwareIllegalOperationError;
    e = it->second.second;
    // The marker is freed when the function returns, after the thread has been stopped, so its
    // address cannot be handed to a new registration while this procedure's thread may still be
    // running.
    marker = std::move(it->second.first);
    ioprocs().erase(it);
    count(Kind::IOProc, -1);
    world().destroyed.push_back(Kind::IOProc);
  }
  if (e->thread) e->thread->stop();
  return 0;
}

// A null id succeeds without running anything. An id registered on another device gives
// IllegalOperation, and a procedure already running returns 0 unchanged.
OSStatus AudioDeviceStart(AudioObjectID dev, AudioDeviceIOProcID id) {
  ensure_loaded();
  if (auto f = tovali::fault::hit("AudioDeviceStart")) return *f;
  std::shared_ptr<IOProcEntry> e;
  Source src;
  {
    std::lock_guard l(mu());
    auto& w = world();
    auto d = w.devices.find(dev);
    if (d == w.devices.end()) return kAudioHardwareBadDeviceError;
    if (!id) return 0;  // starts the hardware only
    auto it = ioprocs().find(id);
    if (it == ioprocs().end() || it->second.second->device != dev) return kAudioHardwareIllegalOperationError;
    e = it->second.second;
    if (e->running) return 0;
    // Marked running under the lock before the thread exists, so a concurrent Start for the same
    // id returns 0 instead of creating a second thread.
    e->running = true;
    src = source_of(w, d->second);
  }
  // Buffers and Source are fixed for the life of this thread, so later rate, tap or world changes
  // reach the procedure only after a stop and restart.
  auto buffers = std::make_shared<CycleBuffers>(src);
  AudioDeviceIOProc proc = e->proc;
  void* client = e->client;
  AudioObjectID device = dev;
  e->thread = std::make_unique<IoThread>("tovali.sim.device." + std::to_string(dev), src.rate, src.frames,
                                         [buffers, proc, client, device](uint64_t cycle) {
                                           // The buffers are refilled and the output zeroed before
                                           // every call, so the procedure never sees data from the
                                           // previous cycle.
                                           buffers->fill(cycle);
                                           AudioTimeStamp now{};
                                           now.mSampleTime = double(cycle * buffers->src.frames);
                                           now.mHostTime = mach_absolute_time();
                                           now.mRateScalar = 1.0;
                                           now.mFlags =
                                               kAudioTimeStampSampleHostTimeValid | kAudioTimeStampRateScalarValid;
                                           // The output time is one buffer ahead of the input. For
                                           // example, with 512 frames, cycle 4 reports input 2048
                                           // and output 2560.
                                           AudioTimeStamp out_time = now;
                                           out_time.mSampleTime += buffers->src.frames;
                                           // The same timestamp is passed as both now and the
                                           // input time.
                                           proc(device, &now, buffers->in, &now, &buffers->out, &out_time, client);
                                         });
  // If the thread fails to start, the entry is reset under the lock, so the device does not report
  // running.
  if (auto started = e->thread->start(); !started) {
    // No I/O thread: the device does not run, as when the system cannot start the hardware.
    std::lock_guard l(mu());
    e->thread.reset();
    e->running = false;
    return kAudioHardwareUnspecifiedError;
  }
  return 0;
}

// A null id, or a procedure that is not running, returns 0 without doing anything.
OSStatus AudioDeviceStop(AudioObjectID dev, AudioDeviceIOProcID id) {
  ensure_loaded();
  if (auto f = tovali::fault::hit("AudioDeviceStop")) return *f;
  std::shared_ptr<IOProcEntry> e;
  {
    std::lock_guard l(mu());
    if (!world().devices.count(dev)) return kAudioHardwareBadDeviceError;
    if (!id) return 0;
    auto it = ioprocs().find(id);
    if (it == ioprocs().end() || it->second.second->device != dev) return kAudioHardwareIllegalOperationError;
    e = it->second.second;
    // The running flag is cleared under the lock, while the thread is stopped outside it. The
    // stopped thread stays in the entry until the next Start replaces it.
    if (!e->running) return 0;
    e->running = false;
  }
  if (e->thread) e->thread->stop();
  return 0;
}
}
