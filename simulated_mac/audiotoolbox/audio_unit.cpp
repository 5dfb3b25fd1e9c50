/*
 * Simulates a voice-processing audio unit whose input side reads from the simulated device world.
 * AudioComponentFindNext hands out one of two static component records, and
 * AudioComponentInstanceNew turns any non-null component into a heap Unit that stores property
 * values as raw bytes. AudioUnitInitialize needs a resolvable input device, and
 * AudioOutputUnitStart then takes a snapshot of that device's signal and rate and runs an IoThread
 * that calls the client's input callback once per buffer. The client pulls the samples through
 * AudioUnitRender. Calls that touch the world take the world mutex mu() together with the unit's
 * own mutex, and threads are moved out and destroyed only after the unit's mutex is released.
 */
#include <AudioToolbox/AudioToolbox.h>
#include <CoreAudio/AudioHardware.h>

#include <mach/mach_time.h>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <vector>

#include "tovali_sim/fault.h"
#include "tovali_sim/world.h"

namespace {

using namespace tovali::sim;
using namespace tovali::sim::detail;

// A component handle is the address of one of the two records below, cast to AudioComponent;
// FindNext matches only against desc.
struct Component {
  AudioComponentDescription desc;
};
// Listed before g_hal in FindNext, so a search with a zero subtype returns this record first.
const Component g_vpio{
    {kAudioUnitType_Output, kAudioUnitSubType_VoiceProcessingIO, kAudioUnitManufacturer_Apple, 0, 0}};
const Component g_hal{{kAudioUnitType_Output, kAudioUnitSubType_HALOutput, kAudioUnitManufacturer_Apple, 0, 0}};

// The object behind every AudioUnit handle, created by AudioComponentInstanceNew and deleted by
// AudioComponentInstanceDispose.
struct Unit {
  std::mutex mu;  // guards everything below
  // Values as the caller passed them, keyed by the exact (property, scope, element). No default is
  // stored here; GetProperty computes defaults for the few properties that have one.
  std::map<std::tuple<AudioUnitPropertyID, AudioUnitScope, AudioUnitElement>, std::vector<uint8_t>> props;
  bool initialized = false;
  std::unique_ptr<IoThread> thread;
  // What bus 1 renders; fixed at start.
  Signal input;
  // Copied from the input device at Start, so a later rate change on the device does not affect a
  // running unit.
  double rate = 48000;
  // Next sample index for AudioUnitRender. Start resets it to 0 and each Render advances it by the
  // frames it wrote.
  uint64_t position = 0;
};

// Valid only for handles made by AudioComponentInstanceNew, since no check is done on the pointer.
Unit* unit_of(AudioUnit u) { return reinterpret_cast<Unit*>(u); }

// Returns a copy of the stored bytes, so the caller keeps its value after the unit's lock is
// released.
std::optional<std::vector<uint8_t>> prop(Unit& u, AudioUnitPropertyID id, AudioUnitScope s, AudioUnitElement e) {
  auto it = u.props.find({id, s, e});
  if (it == u.props.end()) return std::nullopt;
  return it->second;
}

// Treats a stored value whose size differs from sizeof(T) as absent, so the memcpy never reads
// past the stored bytes.
template <class T>
std::optional<T> prop_as(Unit& u, AudioUnitPropertyID id, AudioUnitScope s, AudioUnitElement e) {
  auto b = prop(u, id, s, e);
  if (!b || b->size() != sizeof(T)) return std::nullopt;
  T v;
  std::memcpy(&v, b->data(), sizeof v);
  return v;
}

// The input device: the one set as current, else the default input.
const DeviceObj* input_device(World& w, Unit& u) {
  // Resolves the device the unit reads from: a CurrentDevice set on element 1 wins over one set on
  // element 0. If an id was set but is no longer in the world, the result is nullptr and there is
  // no fallback to the default input. Without any id, the first device flagged default_input in
  // the map's order is used. Callers must hold mu().
  auto cur = prop_as<AudioObjectID>(u, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 1);
  if (!cur) cur = prop_as<AudioObjectID>(u, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0);
  if (cur) {
    auto it = w.devices.find(*cur);
    return it == w.devices.end() ? nullptr : &it->second;
  }
  for (auto& [id, d] : w.devices)
    if (d.desc.default_input) return &d;
  return nullptr;
}

// Describes one 32-bit float channel, 4 bytes per frame. This is the layout AudioUnitRender always
// writes, whatever format was set.
AudioStreamBasicDescription mono_float(double rate) {
  AudioStreamBasicDescription f{};
  f.mSampleRate = rate;
  f.mFormatID = kAudioFormatLinearPCM;
  f.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
  f.mBytesPerPacket = 4;
  f.mFramesPerPacket = 1;
  f.mBytesPerFrame = 4;
  f.mChannelsPerFrame = 1;
  f.mBitsPerChannel = 32;
  return f;
}

// Fault keys of unit calls: "AudioUnitSetProperty:<id>@<scope>".
std::optional<int32_t> unit_fault(const char* call, AudioUnitPropertyID id, AudioUnitScope scope) {
  return tovali::fault::hit(call, id, scope);
}

}  // namespace

extern "C" {

// Walks the two records in fixed order. When previous is non-null, every record up to and
// including previous is skipped, so the sequence is null → vpio → hal → null. A previous that is
// neither record yields nullptr.
AudioComponent AudioComponentFindNext(AudioComponent previous, const AudioComponentDescription* d) {
  ensure_loaded();
  if (tovali::fault::hit("AudioComponentFindNext")) return nullptr;
  if (!d) return nullptr;
  bool after_previous = previous == nullptr;
  for (const Component* c : {&g_vpio, &g_hal}) {
    auto as_ref = reinterpret_cast<AudioComponent>(const_cast<Component*>(c));
    if (!after_previous) {
      after_previous = as_ref == previous;
      continue;
    }
    // A zero field in the request is a wildcard. For example, type Output with subtype 0 and
    // manufacturer 0 matches both records. The flags fields are never compared.
    auto match = [](OSType want, OSType have) { return want == 0 || want == have; };
    if (match(d->componentType, c->desc.componentType) && match(d->componentSubType, c->desc.componentSubType) &&
        match(d->componentManufacturer, c->desc.componentManufacturer))
      return as_ref;
  }
  return nullptr;
}

// *out is cleared before the fault check, so a caller sees a null instance on every failure.
OSStatus AudioComponentInstanceNew(AudioComponent c, AudioComponentInstance* out) {
  if (!out) return kAudio_ParamError;
  *out = nullptr;
  ensure_loaded();
  if (auto f = tovali::fault::hit("AudioComponentInstanceNew")) return *f;
  if (!c) return kAudio_ParamError;
  *out = reinterpret_cast<AudioComponentInstance>(new Unit());
  count(Kind::AudioUnit, +1);
  return 0;
}

// The fault check comes before the null check, so an injected fault returns without disposing the
// instance.
OSStatus AudioComponentInstanceDispose(AudioComponentInstance inst) {
  if (auto f = tovali::fault::hit("AudioComponentInstanceDispose")) return *f;
  if (!inst) return kAudio_ParamError;
  Unit* u = unit_of(inst);
  std::unique_ptr<IoThread> thread;
  {
    std::lock_guard l(u->mu);
    // The thread is taken out under the lock and destroyed after it is released. A callback still
    // inside AudioUnitRender, which takes u->mu, can then finish before the join completes.
    thread = std::move(u->thread);
  }
  thread.reset();  // joins: no callback runs after this
  delete u;
  count(Kind::AudioUnit, -1);
  return 0;
}

// Each known property is validated before anything is stored. Unknown property ids return
// InvalidProperty and change nothing. The fault check comes before the null checks.
OSStatus AudioUnitSetProperty(AudioUnit unit, AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element,
                              const void* data, UInt32 size) {
  if (auto f = unit_fault("AudioUnitSetProperty", id, scope)) return *f;
  if (!unit) return kAudio_ParamError;
  if (!data) return kAudio_ParamError;
  // Sizes must match exactly: a 4-byte property given 8 bytes is rejected, not truncated.
  auto need = [&](UInt32 n) { return size == n; };
  switch (id) {
    case kAudioOutputUnitProperty_EnableIO:
      if (!need(4)) return kAudioUnitErr_InvalidPropertyValue;
      // EnableIO is accepted only for input scope on element 1 or output scope on element 0. The
      // stored flag is not read by any other call here.
      if (!((scope == kAudioUnitScope_Input && element == 1) || (scope == kAudioUnitScope_Output && element == 0)))
        return kAudioUnitErr_InvalidElement;
      break;
    // The device must exist when the id is set, checked under the world lock. It may vanish later,
    // and input_device then reports no device.
    case kAudioOutputUnitProperty_CurrentDevice: {
      if (!need(4)) return kAudioUnitErr_InvalidPropertyValue;
      AudioObjectID dev;
      std::memcpy(&dev, data, 4);
      std::lock_guard l(mu());
      auto it = world().devices.find(dev);
      if (it == world().devices.end()) return kAudioUnitErr_InvalidPropertyValue;
      break;
    }
    case kAudioUnitProperty_StreamFormat: {
      if (!need(sizeof(AudioStreamBasicDescription))) return kAudioUnitErr_InvalidPropertyValue;
      AudioStreamBasicDescription f;
      std::memcpy(&f, data, sizeof f);
      // Only the rate and the format id are checked. The !(x > 0) form also rejects a NaN rate.
      // The stored format is returned by GetProperty but does not change what AudioUnitRender
      // produces.
      if (!(f.mSampleRate > 0) || f.mFormatID != kAudioFormatLinearPCM) return kAudioDeviceUnsupportedFormatError;
      break;
    }
    // Stored under whatever scope and element are given, but Start reads the callback only from
    // Global scope, element 0.
    case kAudioOutputUnitProperty_SetInputCallback:
      if (!need(sizeof(AURenderCallbackStruct))) return kAudioUnitErr_InvalidPropertyValue;
      break;
    case kAudioUnitProperty_MaximumFramesPerSlice:
    case kAUVoiceIOProperty_VoiceProcessingEnableAGC:
    case kAUVoiceIOProperty_BypassVoiceProcessing:
    case kAUVoiceIOProperty_MuteOutput:
      if (!need(4)) return kAudioUnitErr_InvalidPropertyValue;
      break;
    case kAUVoiceIOProperty_OtherAudioDuckingConfiguration:
      if (!need(sizeof(AUVoiceIOOtherAudioDuckingConfiguration))) return kAudioUnitErr_InvalidPropertyValue;
      break;
    // Every other id is refused with InvalidProperty.
    default: return kAudioUnitErr_InvalidProperty;
  }
  Unit* u = unit_of(unit);
  std::lock_guard l(u->mu);
  auto* bytes = static_cast<const uint8_t*>(data);
  // Overwrites any earlier value at the same address.
  u->props[{id, scope, element}] = std::vector<uint8_t>(bytes, bytes + size);
  return 0;
}

// A value that was set is returned as stored. Otherwise only StreamFormat and CurrentDevice have
// defaults, and every other id returns InvalidProperty.
OSStatus AudioUnitGetProperty(AudioUnit unit, AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element,
                              void* out, UInt32* io_size) {
  if (auto f = unit_fault("AudioUnitGetProperty", id, scope)) return *f;
  if (!unit || !out || !io_size) return kAudio_ParamError;
  Unit* u = unit_of(unit);
  std::vector<uint8_t> value;
  {
    // scoped_lock takes mu() and the unit's mutex together without a fixed ordering, and
    // input_device needs the world.
    std::scoped_lock l(mu(), u->mu);
    if (auto b = prop(*u, id, scope, element)) {
      value = *b;
    } else if (id == kAudioUnitProperty_StreamFormat) {
      const DeviceObj* d = input_device(world(), *u);
      auto f = mono_float(d ? d->desc.nominal_rate : 48000);
      value.resize(sizeof f);
      std::memcpy(value.data(), &f, sizeof f);
    } else if (id == kAudioOutputUnitProperty_CurrentDevice) {
      const DeviceObj* d = input_device(world(), *u);
      AudioObjectID dev = d ? d->id : 0;
      value.resize(4);
      std::memcpy(value.data(), &dev, 4);
    } else {
      return kAudioUnitErr_InvalidProperty;
    }
  }
  // A short buffer gets an error and nothing is written. A larger one is accepted, and *io_size
  // shrinks to the real size; for example, 8 bytes offered for CurrentDevice returns 4.
  if (*io_size < value.size()) return kAudioUnitErr_InvalidPropertyValue;
  std::memcpy(out, value.data(), value.size());
  *io_size = UInt32(value.size());
  return 0;
}

// Succeeds only while an input device resolves; no other property is checked.
OSStatus AudioUnitInitialize(AudioUnit unit) {
  if (auto f = tovali::fault::hit("AudioUnitInitialize")) return *f;
  if (!unit) return kAudio_ParamError;
  Unit* u = unit_of(unit);
  std::scoped_lock l(mu(), u->mu);
  // Returns NoConnection without setting initialized, so Start will then fail with Uninitialized.
  if (!input_device(world(), *u)) return kAudioUnitErr_NoConnection;
  u->initialized = true;
  return 0;
}

// The thread is taken out under the lock and destroyed when the function returns, outside the
// lock. The unit then needs a new Initialize before Start works.
OSStatus AudioUnitUninitialize(AudioUnit unit) {
  if (auto f = tovali::fault::hit("AudioUnitUninitialize")) return *f;
  if (!unit) return kAudio_ParamError;
  Unit* u = unit_of(unit);
  std::unique_ptr<IoThread> thread;
  {
    std::lock_guard l(u->mu);
    thread = std::move(u->thread);
    u->initialized = false;
  }
  return 0;
}

// Requires Initialize first. A second Start while the thread exists returns 0 without restarting
// or resetting position.
OSStatus AudioOutputUnitStart(AudioUnit unit) {
  if (auto f = tovali::fault::hit("AudioOutputUnitStart")) return *f;
  if (!unit) return kAudio_ParamError;
  Unit* u = unit_of(unit);
  std::scoped_lock l(mu(), u->mu);
  if (!u->initialized) return kAudioUnitErr_Uninitialized;
  if (u->thread) return 0;
  const DeviceObj* d = input_device(world(), *u);
  if (!d) return kAudioUnitErr_NoConnection;
  // The signal and rate are fixed here, so Render keeps reading the same source even if the device
  // changes later.
  u->input = d->desc.input;
  u->rate = d->desc.nominal_rate;
  // Restarts rendering at sample 0 on every fresh start, including after a Stop.
  u->position = 0;
  // The callback is copied by value into the thread's lambda, so setting a new callback affects
  // only the next Start.
  auto cb = prop_as<AURenderCallbackStruct>(*u, kAudioOutputUnitProperty_SetInputCallback, kAudioUnitScope_Global, 0);
  AURenderCallbackStruct callback = cb.value_or(AURenderCallbackStruct{nullptr, nullptr});
  uint32_t frames = d->desc.buffer_frames;
  double rate = d->desc.nominal_rate;
  // One cycle per device buffer. A unit without a callback still runs the thread, but each cycle
  // returns at once.
  u->thread = std::make_unique<IoThread>("tovali.sim.vpio", rate, frames, [callback, frames, rate](uint64_t cycle) {
    if (!callback.inputProc) return;
    AudioUnitRenderActionFlags flags = 0;
    AudioTimeStamp ts{};
    // The sample time counts whole buffers; for example, with 512 frames, cycle 3 reports 1536.
    ts.mSampleTime = double(cycle * frames);
    ts.mHostTime = mach_absolute_time();
    ts.mRateScalar = 1.0;
    ts.mFlags = kAudioTimeStampSampleHostTimeValid;
    (void)rate;
    // Passes bus 1 and a null buffer list, so the callback itself carries no audio; the samples
    // come only from AudioUnitRender.
    callback.inputProc(callback.inputProcRefCon, &flags, &ts, 1, frames, nullptr);
  });
  if (auto started = u->thread->start(); !started) {
    u->thread.reset();  // the unit stays initialized and stopped
    return kAudioHardwareUnspecifiedError;
  }
  return 0;
}

// Leaves initialized set, so a later Start can run again without a new Initialize.
OSStatus AudioOutputUnitStop(AudioUnit unit) {
  if (auto f = tovali::fault::hit("AudioOutputUnitStop")) return *f;
  if (!unit) return kAudio_ParamError;
  Unit* u = unit_of(unit);
  std::unique_ptr<IoThread> thread;
  {
    std::lock_guard l(u->mu);
    thread = std::move(u->thread);
  }
  return 0;  // the thread is joined as it goes out of scope
}

// Only bus 1 renders, and only into the first buffer, which must hold at least frames * 4 bytes.
OSStatus AudioUnitRender(AudioUnit unit, AudioUnitRenderActionFlags*, const AudioTimeStamp*, UInt32 bus, UInt32 frames,
                         AudioBufferList* io) {
  if (auto f = tovali::fault::hit("AudioUnitRender")) return *f;
  if (!unit || !io) return kAudio_ParamError;
  if (bus != 1) return kAudioUnitErr_InvalidElement;
  // Any other buffers in the list are ignored and left untouched.
  if (io->mNumberBuffers < 1 || !io->mBuffers[0].mData || io->mBuffers[0].mDataByteSize < frames * 4)
    return kAudio_ParamError;
  Unit* u = unit_of(unit);
  std::lock_guard l(u->mu);
  auto* out = static_cast<float*>(io->mBuffers[0].mData);
  // Reads channel 0 of the signal captured at Start, continuing from the previous call. For
  // example, two calls of 512 frames produce samples 0–511, then 512–1023. Render does not require
  // the unit to be started; it only uses the signal, rate and position stored in the unit.
  for (UInt32 i = 0; i < frames; ++i) out[i] = u->input.sample(u->position + i, 0, u->rate);
  u->position += frames;
  // Reports exactly what was written, even when the buffer offered was larger.
  io->mBuffers[0].mDataByteSize = frames * 4;
  return 0;
}
}
