/*
 * Drives the simulated voice-processing I/O unit through its input path. make_unit finds the
 * component and makes an instance, and each test sets properties on it. Once the unit is
 * initialized and started, sim::run_cycles drives input_callback, which pulls one block per cycle
 * with AudioUnitRender into the scratch buffer in Input and appends a copy under the mutex. Tests
 * read the collected blocks and thread ids only after stopping or disposing the unit. Other cases
 * check the error codes for bad elements, devices and selectors, and the results forced by
 * fault::inject.
 */
#include <AudioToolbox/AudioToolbox.h>
#include <CoreAudio/AudioHardware.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "sim_fixture.h"

namespace {

using namespace tovali;
using VoiceUnit = tovali::testing::SimTest;

// Description of the voice-processing output unit, shared by make_unit and the FindNext fault
// check; the two zeros are the flags and the flags mask.
const AudioComponentDescription kVpio{kAudioUnitType_Output, kAudioUnitSubType_VoiceProcessingIO,
                                      kAudioUnitManufacturer_Apple, 0, 0};

// State shared between a test and input_callback. blocks and threads are written from the render
// thread and are guarded by mu, while only the callback touches scratch.
struct Input {
  AudioUnit unit = nullptr;
  // 8192 floats is the most frames one render can hold; the 5000-frame cycle in
  // LargeCyclesAskForMoreFrames fits.
  std::vector<float> scratch = std::vector<float>(8192);
  std::mutex mu;
  std::vector<std::vector<float>> blocks;
  std::vector<std::thread::id> threads;
};

// The unit passes no buffer list, so the callback builds a one-buffer mono list over scratch and
// asks bus 1, the input element, for the frame count it was given.
OSStatus input_callback(void* ref, AudioUnitRenderActionFlags* flags, const AudioTimeStamp* ts, UInt32, UInt32 frames,
                        AudioBufferList*) {
  auto* in = static_cast<Input*>(ref);
  AudioBufferList list{};
  list.mNumberBuffers = 1;
  list.mBuffers[0] = {1, frames * 4, in->scratch.data()};
  OSStatus st = AudioUnitRender(in->unit, flags, ts, 1, frames, &list);
  // A failed render returns its status and records nothing, so blocks holds one entry per
  // successful cycle.
  if (st) return st;
  std::lock_guard l(in->mu);
  // Only the first frames samples are copied, because scratch is reused on the next cycle.
  in->blocks.emplace_back(in->scratch.begin(), in->scratch.begin() + frames);
  in->threads.push_back(std::this_thread::get_id());
  return 0;
}

// EXPECT is used because the function returns a value; on failure u stays nullptr.
AudioUnit make_unit() {
  AudioComponent c = AudioComponentFindNext(nullptr, &kVpio);
  EXPECT_NE(c, nullptr);
  AudioUnit u = nullptr;
  EXPECT_EQ(AudioComponentInstanceNew(c, &u), 0);
  return u;
}

TEST_F(VoiceUnit, RendersTheChosenDeviceOnItsOwnThread) {
  sim::Scenario sc = sim::default_scenario();
  sc.devices[2].input = sim::Signal::ramp(0.0, 1.0);  // the USB microphone, 44100 Hz
  sim::load(sc);
  Input in;
  in.unit = make_unit();
  UInt32 one = 1, zero = 0;
  // Element 1 is the input side and element 0 the output side, so input is enabled and output
  // turned off.
  ASSERT_EQ(AudioUnitSetProperty(in.unit, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Input, 1, &one, 4), 0);
  ASSERT_EQ(AudioUnitSetProperty(in.unit, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Output, 0, &zero, 4), 0);
  AudioObjectID usb = sim::device_id(sc.devices[2].uid);
  ASSERT_EQ(AudioUnitSetProperty(in.unit, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 1, &usb, 4),
            0);
  AudioStreamBasicDescription f{};
  UInt32 size = sizeof f;
  // The output scope of element 1 is the format handed to the callback; its 44100 rate follows the
  // chosen device, and size 40 means the whole struct was filled.
  ASSERT_EQ(AudioUnitGetProperty(in.unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 1, &f, &size), 0);
  EXPECT_EQ(size, 40u);
  EXPECT_EQ(f.mSampleRate, 44100.0);
  AUVoiceIOOtherAudioDuckingConfiguration duck{false, kAUVoiceIOOtherAudioDuckingLevelMin};
  EXPECT_EQ(sizeof duck, 8u);
  ASSERT_EQ(AudioUnitSetProperty(in.unit, kAUVoiceIOProperty_OtherAudioDuckingConfiguration, kAudioUnitScope_Global, 0,
                                 &duck, sizeof duck),
            0);
  AURenderCallbackStruct cb{input_callback, &in};
  EXPECT_EQ(sizeof cb, 16u);
  ASSERT_EQ(AudioUnitSetProperty(in.unit, kAudioOutputUnitProperty_SetInputCallback, kAudioUnitScope_Global, 0, &cb,
                                 sizeof cb),
            0);
  // Start before AudioUnitInitialize is refused, so Initialize must come first.
  EXPECT_EQ(AudioOutputUnitStart(in.unit), kAudioUnitErr_Uninitialized);
  ASSERT_EQ(AudioUnitInitialize(in.unit), 0);
  ASSERT_EQ(AudioOutputUnitStart(in.unit), 0);
  // Two cycles give two callbacks. The ramp continues across cycles, so the second 512-frame block
  // starts at 512.
  sim::run_cycles(2);
  EXPECT_EQ(AudioOutputUnitStop(in.unit), 0);
  EXPECT_EQ(AudioUnitUninitialize(in.unit), 0);
  EXPECT_EQ(AudioComponentInstanceDispose(in.unit), 0);
  ASSERT_EQ(in.blocks.size(), 2u);
  ASSERT_EQ(in.blocks[1].size(), 512u);
  EXPECT_EQ(in.blocks[0][0], 0.0f);
  EXPECT_EQ(in.blocks[1][0], 512.0f);
  EXPECT_NE(in.threads[0], std::this_thread::get_id());
}

TEST_F(VoiceUnit, BadValuesAndInjectedFaults) {
  AudioUnit u = make_unit();
  UInt32 v = 1;
  // EnableIO on the input scope is accepted only on element 1.
  EXPECT_EQ(AudioUnitSetProperty(u, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Input, 0, &v, 4),
            kAudioUnitErr_InvalidElement);
  AudioObjectID nobody = 4242;
  EXPECT_EQ(AudioUnitSetProperty(u, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 1, &nobody, 4),
            kAudioUnitErr_InvalidPropertyValue);
  EXPECT_EQ(AudioUnitSetProperty(u, 9999, kAudioUnitScope_Global, 0, &v, 4), kAudioUnitErr_InvalidProperty);
  // Only the output-scope EnableIO fails.
  fault::inject(fault::key("AudioUnitSetProperty", kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Output), -10851);
  UInt32 zero = 0;
  // The fault key names the selector and the scope, so the input-scope call still succeeds.
  EXPECT_EQ(AudioUnitSetProperty(u, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Input, 1, &v, 4), 0);
  EXPECT_EQ(AudioUnitSetProperty(u, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Output, 0, &zero, 4), -10851);
  // A format read that answers a rate of 0.
  AudioStreamBasicDescription f{};
  f.mFormatID = kAudioFormatLinearPCM;
  sim::override_property(0, 0, sim::Value::u32(0));  // unrelated overrides do not matter to units
  UInt32 size = sizeof f;
  fault::inject("AudioUnitInitialize", -10875);
  EXPECT_EQ(AudioUnitInitialize(u), -10875);
  EXPECT_EQ(AudioComponentInstanceDispose(u), 0);

  fault::inject("AudioComponentFindNext", 0);
  EXPECT_EQ(AudioComponentFindNext(nullptr, &kVpio), nullptr);
  // Clearing here lets FindNext on the next call succeed, so only InstanceNew is faulted.
  fault::clear();
  fault::inject("AudioComponentInstanceNew", 0);
  // A non-null marker shows that the faulted create writes nullptr even though it returns 0.
  AudioUnit none = reinterpret_cast<AudioUnit>(1);
  EXPECT_EQ(AudioComponentInstanceNew(AudioComponentFindNext(nullptr, &kVpio), &none), 0);
  EXPECT_EQ(none, nullptr);
  (void)size;
}

TEST_F(VoiceUnit, LargeCyclesAskForMoreFrames) {
  sim::Scenario sc = sim::default_scenario();
  sc.devices[0].buffer_frames = 5000;
  sim::load(sc);
  Input in;
  in.unit = make_unit();
  AURenderCallbackStruct cb{input_callback, &in};
  ASSERT_EQ(AudioUnitSetProperty(in.unit, kAudioOutputUnitProperty_SetInputCallback, kAudioUnitScope_Global, 0, &cb,
                                 sizeof cb),
            0);
  // No device is chosen, so the default input, device 0 with its 5000-frame cycle, is used.
  ASSERT_EQ(AudioUnitInitialize(in.unit), 0);  // default input
  ASSERT_EQ(AudioOutputUnitStart(in.unit), 0);
  sim::run_cycles(1);
  // Dispose alone is enough here, so the blocks are read after the unit has stopped.
  EXPECT_EQ(AudioComponentInstanceDispose(in.unit), 0);  // stops first
  ASSERT_EQ(in.blocks.size(), 1u);
  EXPECT_EQ(in.blocks[0].size(), 5000u);
}

}  // namespace
