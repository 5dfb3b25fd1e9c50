/*
 * Exercises the simulated Core Audio HAL: the default device and process lists, the size rules for
 * property reads and writes, pid translation, property overrides, injected faults, and I/O from a
 * process tap through a private aggregate device. addr, read_list, read_string and read_u32 wrap
 * property reads on the main element. TapRig creates a tap that leaves out chosen process objects,
 * then an aggregate whose tap list names that tap's UID, and destroy removes the aggregate before
 * the tap. The I/O tests register record_proc, which copies each cycle's input buffers into
 * Captured, then start the device, drive cycles with sim::run_cycles or in real time, stop, and
 * only then inspect the capture.
 */
#include <CoreAudio/AudioHardware.h>
#include <CoreAudio/CATapDescription.h>
#include <CoreFoundation/CoreFoundation.h>
#include <Foundation/Foundation.h>
#include <responsibility.h>

#include <unistd.h>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "sim_fixture.h"

namespace {

using namespace tovali;
using CoreAudio = tovali::testing::SimTest;

AudioObjectPropertyAddress addr(AudioObjectPropertySelector s,
                                AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
  return {s, scope, kAudioObjectPropertyElementMain};
}

// Two-step read: the size query sets how many 4-byte IDs to allocate, the data call may shrink
// size, and the resize keeps only the entries written. An empty list gives an empty vector.
std::vector<AudioObjectID> read_list(AudioObjectID obj, AudioObjectPropertySelector s,
                                     AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
  auto a = addr(s, scope);
  UInt32 size = 0;
  EXPECT_EQ(AudioObjectGetPropertyDataSize(obj, &a, 0, nullptr, &size), 0);
  std::vector<AudioObjectID> ids(size / 4);
  EXPECT_EQ(AudioObjectGetPropertyData(obj, &a, 0, nullptr, &size, ids.data()), 0);
  ids.resize(size / 4);
  return ids;
}

std::optional<std::string> read_string(AudioObjectID obj, AudioObjectPropertySelector s) {
  auto a = addr(s);
  CFStringRef str = nullptr;
  UInt32 size = sizeof str;
  // An error status or a null string gives nullopt; the caller owns a returned string, so it is
  // released before any return that follows.
  if (AudioObjectGetPropertyData(obj, &a, 0, nullptr, &size, &str) != 0 || !str) return std::nullopt;
  char buf[1024] = {};
  // A string that needs more than 1023 bytes plus the NUL fails to copy and also gives nullopt.
  bool ok = CFStringGetCString(str, buf, sizeof buf, kCFStringEncodingUTF8);
  CFRelease(str);
  if (!ok) return std::nullopt;
  return std::string(buf);
}

// The status goes to st when one is given; v starts at 0, so a read that writes nothing returns 0.
uint32_t read_u32(AudioObjectID obj, AudioObjectPropertySelector s, OSStatus* st = nullptr) {
  auto a = addr(s);
  uint32_t v = 0;
  UInt32 size = 4;
  OSStatus r = AudioObjectGetPropertyData(obj, &a, 0, nullptr, &size, &v);
  if (st) *st = r;
  return v;
}

TEST_F(CoreAudio, DefaultScenarioIsAPlausibleMac) {
  auto devices = read_list(kAudioObjectSystemObject, kAudioHardwarePropertyDevices);
  ASSERT_EQ(devices.size(), 4u);
  std::vector<std::string> names;
  for (auto d : devices) names.push_back(read_string(d, kAudioObjectPropertyName).value_or("?"));
  EXPECT_EQ(names, (std::vector<std::string>{"MacBook Pro Microphone", "MacBook Pro Speakers", "USB Microphone",
                                             "Tovali Virtual Mic"}));
  AudioObjectID def = read_u32(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice);
  EXPECT_EQ(read_string(def, kAudioDevicePropertyDeviceUID), "BuiltInMicrophoneDevice");
  // Input streams only where there are input channels.
  auto speakers = sim::device_id("BuiltInSpeakerDevice");
  auto in = addr(kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput);
  // The size is preset to a non-zero value to prove that the call writes 0 for a device with no
  // input channels.
  UInt32 size = 99;
  EXPECT_EQ(AudioObjectGetPropertyDataSize(speakers, &in, 0, nullptr, &size), 0);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(read_list(def, kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput).size(), 1u);
  EXPECT_TRUE(NSProcessInfo::processInfo()->isOperatingSystemAtLeastVersion({15, 0, 0}));

  // Our own process, a helper we are responsible for, and two recorders, one from the virtual mic.
  auto procs = read_list(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList);
  ASSERT_EQ(procs.size(), 5u);
  int own = 0, helpers = 0, recorders = 0, on_virtual = 0;
  for (auto p : procs) {
    pid_t pid = pid_t(read_u32(p, kAudioProcessPropertyPID));
    // The own process is matched first, and the else keeps it out of the helper count.
    if (pid == getpid()) {
      ++own;
    } else if (responsibility_get_pid_responsible_for_pid(pid) == getpid()) {
      ++helpers;
    }
    // A process counts as a recorder only when IsRunningInput is non-zero; its input-scope device
    // list then decides whether it records from the virtual mic.
    if (read_u32(p, kAudioProcessPropertyIsRunningInput)) {
      ++recorders;
      for (auto d : read_list(p, kAudioProcessPropertyDevices, kAudioObjectPropertyScopeInput))
        if (read_string(d, kAudioObjectPropertyName) == "Tovali Virtual Mic") ++on_virtual;
    }
  }
  EXPECT_EQ(own, 1);
  EXPECT_EQ(helpers, 1);
  EXPECT_EQ(recorders, 2);
  EXPECT_EQ(on_virtual, 1);
}

TEST_F(CoreAudio, ListsAnswerWhatFitsAndValuesNeedTheirSize) {
  auto a = addr(kAudioHardwarePropertyDevices);
  AudioObjectID ids[2] = {};
  // With 9 bytes offered, only whole 4-byte IDs are written, so size comes back as 8 and both
  // slots are filled.
  UInt32 size = 9;  // room for two whole entries
  ASSERT_EQ(AudioObjectGetPropertyData(kAudioObjectSystemObject, &a, 0, nullptr, &size, ids), 0);
  EXPECT_EQ(size, 8u);
  EXPECT_NE(ids[1], 0u);

  auto mic = sim::device_id("BuiltInMicrophoneDevice");
  auto rate = addr(kAudioDevicePropertyNominalSampleRate);
  Float64 r = 0;
  size = 4;
  // A Float64 needs 8 bytes, so a size of 4 is rejected rather than truncated.
  EXPECT_EQ(AudioObjectGetPropertyData(mic, &rate, 0, nullptr, &size, &r), kAudioHardwareBadPropertySizeError);
  size = 8;
  EXPECT_EQ(AudioObjectGetPropertyData(mic, &rate, 0, nullptr, &size, &r), 0);
  EXPECT_EQ(r, 48000.0);
  auto name = addr(kAudioObjectPropertyName);
  CFStringRef s = nullptr;
  size = 7;
  // A CFStringRef needs pointer size; 7 fails and leaves s untouched.
  EXPECT_EQ(AudioObjectGetPropertyData(mic, &name, 0, nullptr, &size, &s), kAudioHardwareBadPropertySizeError);
  EXPECT_EQ(s, nullptr);

  auto who = addr(TOVALI_FOURCC('z', 'z', 'z', 'z'));
  size = 4;
  uint32_t v;
  EXPECT_EQ(AudioObjectGetPropertyData(mic, &who, 0, nullptr, &size, &v), kAudioHardwareUnknownPropertyError);
  // An unknown object ID fails with BadObject even for a property the devices have.
  EXPECT_EQ(AudioObjectGetPropertyData(9999, &name, 0, nullptr, &size, &v), kAudioHardwareBadObjectError);
  EXPECT_FALSE(AudioObjectHasProperty(mic, &who));
  EXPECT_TRUE(AudioObjectHasProperty(mic, &name));
}

TEST_F(CoreAudio, TranslatesPidsToProcessObjects) {
  auto a = addr(kAudioHardwarePropertyTranslatePIDToProcessObject);
  pid_t pid = getpid();
  AudioObjectID obj = 0;
  UInt32 size = 4;
  // The pid goes in as the qualifier, so its size is passed as the qualifier size.
  ASSERT_EQ(AudioObjectGetPropertyData(kAudioObjectSystemObject, &a, sizeof pid, &pid, &size, &obj), 0);
  EXPECT_EQ(obj, sim::process_object(sim::kOwnPid));
  pid = 1;  // nobody we know
  // An unknown pid is not an error: the call succeeds and answers object 0.
  EXPECT_EQ(AudioObjectGetPropertyData(kAudioObjectSystemObject, &a, sizeof pid, &pid, &size, &obj), 0);
  EXPECT_EQ(obj, 0u);
  // Without a qualifier there is no pid to translate, and the size check fails.
  EXPECT_EQ(AudioObjectGetPropertyData(kAudioObjectSystemObject, &a, 0, nullptr, &size, &obj),
            kAudioHardwareBadPropertySizeError);
}

TEST_F(CoreAudio, OverridesAnswerOddValues) {
  auto mic = sim::device_id("BuiltInMicrophoneDevice");
  // A null-string override reaches nullopt through the null check in read_string, with a status of
  // 0.
  sim::override_property(mic, kAudioObjectPropertyName, sim::Value::null_string());
  EXPECT_EQ(read_string(mic, kAudioObjectPropertyName), std::nullopt);
  sim::override_property(mic, kAudioObjectPropertyName, sim::Value::string(std::string(1024, 'n')));
  EXPECT_EQ(read_string(mic, kAudioObjectPropertyName), std::nullopt);  // does not fit 1024 bytes with its NUL
  // The override replaces the mic's scenario rate of 48000 for later reads.
  sim::override_property(mic, kAudioDevicePropertyNominalSampleRate, sim::Value::f64(44100));
  auto rate = addr(kAudioDevicePropertyNominalSampleRate);
  Float64 r = 0;
  UInt32 size = 8;
  EXPECT_EQ(AudioObjectGetPropertyData(mic, &rate, 0, nullptr, &size, &r), 0);
  EXPECT_EQ(r, 44100.0);
  // Scoped: only the output scope of the stream list is empty.
  sim::override_property(mic, kAudioDevicePropertyStreams, sim::Value::ids({}), kAudioObjectPropertyScopeOutput);
  // Reading the input scope shows that the output-scope override did not reach it.
  EXPECT_EQ(read_list(mic, kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput).size(), 1u);
}

TEST_F(CoreAudio, FaultsHitExactlyTheNamedCall) {
  auto procs = read_list(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList);
  // The key adds the selector and the object ID, so only the PID read on procs[1] fails; procs[0]
  // and another selector on procs[1] still pass.
  fault::inject(fault::key("AudioObjectGetPropertyData", kAudioProcessPropertyPID, procs[1]), -50);
  OSStatus st = 0;
  read_u32(procs[0], kAudioProcessPropertyPID, &st);
  EXPECT_EQ(st, 0);
  read_u32(procs[1], kAudioProcessPropertyPID, &st);
  EXPECT_EQ(st, -50);
  read_u32(procs[1], kAudioProcessPropertyIsRunningInput, &st);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(fault::fired(fault::key("AudioObjectGetPropertyData", kAudioProcessPropertyPID, procs[1])), 1);

  // A create call that "succeeds" with no object.
  fault::inject("AudioHardwareCreateProcessTap", 0, 0, 1);
  auto* desc = CATapDescription::initStereoGlobalTapButExcludeProcesses(nullptr);
  AudioObjectID tap = 77;
  // The fault above returns 0 on the next create, so the call reports success but overwrites the
  // 77 marker with 0 and leaves no live tap.
  EXPECT_EQ(AudioHardwareCreateProcessTap(desc, &tap), 0);
  EXPECT_EQ(tap, 0u);
  EXPECT_EQ(sim::live(sim::Kind::Tap), 0);
  desc->release();
}

// Builds the tap and its private aggregate device the way the capture code does.
struct TapRig {
  AudioObjectID tap = 0, agg = 0;
  // An ASSERT failure returns from make at that point; destroy skips any ID that is still 0.
  void make(const std::vector<AudioObjectID>& exclude) {
    CFMutableArrayRef arr = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
    for (auto id : exclude) {
      // Each excluded process object ID goes in as an unsigned number, and the array's retain
      // keeps it alive after the local release.
      CFNumberRef n = NSNumber::numberWithUnsignedInt(id);
      CFArrayAppendValue(arr, n);
      CFRelease(n);
    }
    auto* desc = CATapDescription::initStereoGlobalTapButExcludeProcesses(arr);
    desc->setName("Tovali System Audio Tap");
    desc->setPrivate(true);
    desc->setMuteBehavior(0);
    ASSERT_EQ(AudioHardwareCreateProcessTap(desc, &tap), 0);
    desc->release();
    CFRelease(arr);
    ASSERT_NE(tap, 0u);
    auto uid_addr = addr(kAudioTapPropertyUID);
    CFStringRef uid = nullptr;
    UInt32 size = sizeof uid;
    // The caller owns the returned UID string; sub retains it, and it is released at the end of
    // make.
    ASSERT_EQ(AudioObjectGetPropertyData(tap, &uid_addr, 0, nullptr, &size, &uid), 0);
    CFMutableDictionaryRef sub =
        CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    // The tap entry's drift flag shows up as the second member of each tap pair the simulator
    // records.
    CFDictionarySetValue(sub, CFSTR("uid"), uid);
    CFDictionarySetValue(sub, CFSTR("drift"), kCFBooleanTrue);
    CFMutableArrayRef taps = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
    CFArrayAppendValue(taps, sub);
    CFMutableDictionaryRef d =
        CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    CFDictionarySetValue(d, CFSTR("name"), CFSTR("Tovali Tap Aggregate"));
    // The aggregate needs a uid; FailedCreatesLeaveNothing shows that creating one without it
    // fails.
    CFDictionarySetValue(d, CFSTR("uid"), CFSTR("com.corvantide.tovali.tap.1"));
    CFDictionarySetValue(d, CFSTR("private"), kCFBooleanTrue);
    CFDictionarySetValue(d, CFSTR("tapautostart"), kCFBooleanTrue);
    CFDictionarySetValue(d, CFSTR("taps"), taps);
    ASSERT_EQ(AudioHardwareCreateAggregateDevice(d, &agg), 0);
    CFRelease(d);
    CFRelease(taps);
    CFRelease(sub);
    CFRelease(uid);
  }
  // The aggregate goes before the tap it lists. The IDs are not reset, so a second destroy of the
  // same ID returns BadObject, as the last check of TapAndAggregateRecordTheirDescriptions shows.
  void destroy() {
    if (agg) {
      EXPECT_EQ(AudioHardwareDestroyAggregateDevice(agg), 0);
    }
    if (tap) {
      EXPECT_EQ(AudioHardwareDestroyProcessTap(tap), 0);
    }
  }
};

TEST_F(CoreAudio, TapAndAggregateRecordTheirDescriptions) {
  TapRig rig;
  AudioObjectID own = sim::process_object(sim::kOwnPid);
  rig.make({own});
  auto taps = sim::taps();
  ASSERT_EQ(taps.size(), 1u);
  EXPECT_EQ(taps[0].name, "Tovali System Audio Tap");
  EXPECT_TRUE(taps[0].is_private);
  EXPECT_EQ(taps[0].excluded, std::vector<AudioObjectID>{own});
  auto aggs = sim::aggregate_devices();
  ASSERT_EQ(aggs.size(), 1u);
  EXPECT_EQ(aggs[0].name, "Tovali Tap Aggregate");
  EXPECT_TRUE(aggs[0].is_private && aggs[0].tap_autostart);
  ASSERT_EQ(aggs[0].taps.size(), 1u);
  // The aggregate's single tap entry names the created tap by its UID.
  EXPECT_EQ(aggs[0].taps[0].first, taps[0].uid);
  EXPECT_TRUE(aggs[0].taps[0].second);

  auto fmt_addr = addr(kAudioTapPropertyFormat);
  AudioStreamBasicDescription fmt{};
  UInt32 size = sizeof fmt;
  ASSERT_EQ(AudioObjectGetPropertyData(rig.tap, &fmt_addr, 0, nullptr, &size, &fmt), 0);
  EXPECT_EQ(size, 40u);
  EXPECT_EQ(fmt.mChannelsPerFrame, 2u);
  // The default tap format is stereo float, packed, with one buffer per channel.
  EXPECT_EQ(fmt.mFormatFlags, kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked | kAudioFormatFlagIsNonInterleaved);
  sim::override_property(rig.tap, kAudioTapPropertyFormat, [] {
    AudioStreamBasicDescription f{};
    f.mSampleRate = 48000;
    f.mFormatFlags = 12;
    f.mChannelsPerFrame = 2;
    return sim::Value::of(f);
  }());
  ASSERT_EQ(AudioObjectGetPropertyData(rig.tap, &fmt_addr, 0, nullptr, &size, &fmt), 0);
  // The override's flags are returned exactly as written.
  EXPECT_EQ(fmt.mFormatFlags, 12u);

  // The nominal rate can be set on the aggregate only.
  auto rate = addr(kAudioDevicePropertyNominalSampleRate);
  Float64 want = 48000;
  // Only the aggregate accepts a nominal rate. A physical device refuses it with IllegalOperation,
  // and a 4-byte write to the aggregate fails the size check.
  EXPECT_EQ(AudioObjectSetPropertyData(rig.agg, &rate, 0, nullptr, sizeof want, &want), 0);
  EXPECT_EQ(
      AudioObjectSetPropertyData(sim::device_id("BuiltInMicrophoneDevice"), &rate, 0, nullptr, sizeof want, &want),
      kAudioHardwareIllegalOperationError);
  EXPECT_EQ(AudioObjectSetPropertyData(rig.agg, &rate, 0, nullptr, 4, &want), kAudioHardwareBadPropertySizeError);
  rig.destroy();
  EXPECT_EQ(AudioHardwareDestroyProcessTap(rig.tap), kAudioHardwareBadObjectError);
}

// cycles is guarded by mu; calls is atomic so a polling test can read it without the lock.
struct Captured {
  std::mutex mu;
  std::vector<std::vector<std::vector<float>>> cycles;  // cycle -> buffer -> samples
  std::atomic<int> calls{0};
};

OSStatus record_proc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* in, const AudioTimeStamp*,
                     AudioBufferList*, const AudioTimeStamp*, void* client) {
  auto* c = static_cast<Captured*>(client);
  std::vector<std::vector<float>> bufs;
  for (UInt32 i = 0; i < in->mNumberBuffers; ++i) {
    auto* p = static_cast<const float*>(in->mBuffers[i].mData);
    // Each buffer holds mDataByteSize / 4 samples, read as 32-bit floats.
    bufs.emplace_back(p, p + in->mBuffers[i].mDataByteSize / 4);
  }
  std::lock_guard l(c->mu);
  c->cycles.push_back(std::move(bufs));
  // calls is incremented after the push, so when it reads n, n cycles are already stored.
  c->calls.fetch_add(1);
  return 0;
}

TEST_F(CoreAudio, TapIoDeliversTheMixStepByStep) {
  sim::Scenario sc = sim::default_scenario();
  sc.system_output = sim::Signal::ramp(0.0, 1.0, 0, 1000.0);  // left n, right 1000 + n
  for (auto& p : sc.processes) p.output = sim::Signal::silence();
  sc.processes[4].output = sim::Signal::constant(0.5);  // the music app; excluded below
  sim::load(sc);
  TapRig rig;
  // The other processes are silent and the constant one is left out, so the captured samples are
  // exactly the system output ramp.
  rig.make({sim::process_object(70030)});
  Captured cap;
  AudioDeviceIOProcID proc = nullptr;
  ASSERT_EQ(AudioDeviceCreateIOProcID(rig.agg, record_proc, &cap, &proc), 0);
  ASSERT_EQ(AudioDeviceStart(rig.agg, proc), 0);
  // DeviceIsRunning reads 1 between Start and Stop and 0 after.
  EXPECT_EQ(read_u32(rig.agg, kAudioDevicePropertyDeviceIsRunning), 1u);
  sim::run_cycles(2);
  ASSERT_EQ(AudioDeviceStop(rig.agg, proc), 0);
  EXPECT_EQ(read_u32(rig.agg, kAudioDevicePropertyDeviceIsRunning), 0u);
  ASSERT_EQ(cap.cycles.size(), 2u);
  ASSERT_EQ(cap.cycles[1].size(), 2u);  // non-interleaved: one buffer per channel
  EXPECT_EQ(cap.cycles[1][0].size(), 512u);
  // The second cycle starts at frame 512: left sample 0 is 512, and right sample 3 is 1000 + 512 +
  // 3 = 1515.
  EXPECT_EQ(cap.cycles[1][0][0], 512.0f);
  EXPECT_EQ(cap.cycles[1][1][3], 1515.0f);
  EXPECT_EQ(AudioDeviceDestroyIOProcID(rig.agg, proc), 0);
  rig.destroy();
}

TEST_F(CoreAudio, InterleavedTapsDeliverOneBuffer) {
  sim::Scenario sc = sim::default_scenario();
  sc.tap_non_interleaved = false;
  sc.system_output = sim::Signal::ramp(0.0, 1.0, 0, 0.5);
  for (auto& p : sc.processes) p.output = sim::Signal::silence();
  sim::load(sc);
  TapRig rig;
  rig.make({});
  Captured cap;
  AudioDeviceIOProcID proc = nullptr;
  ASSERT_EQ(AudioDeviceCreateIOProcID(rig.agg, record_proc, &cap, &proc), 0);
  ASSERT_EQ(AudioDeviceStart(rig.agg, proc), 0);
  sim::run_cycles(1);
  EXPECT_EQ(AudioDeviceStop(rig.agg, proc), 0);
  ASSERT_EQ(cap.cycles.size(), 1u);
  ASSERT_EQ(cap.cycles[0].size(), 1u);
  // 512 frames times 2 channels gives 1024 floats, stored left then right for each frame.
  ASSERT_EQ(cap.cycles[0][0].size(), 1024u);
  // Frame 1 sits at indices 2 and 3: left 1.0, right 0.5 + 1 = 1.5.
  EXPECT_EQ(cap.cycles[0][0][2], 1.0f);
  EXPECT_EQ(cap.cycles[0][0][3], 1.5f);
  EXPECT_EQ(AudioDeviceDestroyIOProcID(rig.agg, proc), 0);
  rig.destroy();
}

TEST_F(CoreAudio, RealTimeIoRunsUntilStopped) {
  sim::Scenario sc = sim::default_scenario();
  sc.realtime = true;
  sim::load(sc);
  Captured cap;
  AudioObjectID mic = sim::device_id("BuiltInMicrophoneDevice");
  AudioDeviceIOProcID proc = nullptr;
  ASSERT_EQ(AudioDeviceCreateIOProcID(mic, record_proc, &cap, &proc), 0);
  ASSERT_EQ(AudioDeviceStart(mic, proc), 0);
  // Polls up to 2000 times with a 1 ms sleep, about two seconds, until three callbacks have
  // arrived.
  for (int i = 0; i < 2000 && cap.calls.load() < 3; ++i) usleep(1000);
  EXPECT_EQ(AudioDeviceStop(mic, proc), 0);
  int after = cap.calls.load();
  EXPECT_GE(after, 3);
  // An unchanged count after 20 ms shows that no callback runs once Stop has returned.
  usleep(20000);
  EXPECT_EQ(cap.calls.load(), after);
  EXPECT_EQ(AudioDeviceDestroyIOProcID(mic, proc), 0);
}

TEST_F(CoreAudio, FailedCreatesLeaveNothing) {
  fault::inject("AudioDeviceCreateIOProcID", kAudioHardwareIllegalOperationError);
  // A non-null marker checks that a failed create resets the out ID to nullptr.
  AudioDeviceIOProcID proc = reinterpret_cast<AudioDeviceIOProcID>(1);
  EXPECT_EQ(AudioDeviceCreateIOProcID(sim::device_id("BuiltInMicrophoneDevice"), record_proc, nullptr, &proc),
            kAudioHardwareIllegalOperationError);
  EXPECT_EQ(proc, nullptr);
  // The injected fault takes effect before the device check, so the unknown device 12345 gets the
  // injected status; after clearing, the same call gives BadDevice.
  EXPECT_EQ(AudioDeviceCreateIOProcID(12345, record_proc, nullptr, &proc), kAudioHardwareIllegalOperationError);
  fault::clear();
  EXPECT_EQ(AudioDeviceCreateIOProcID(12345, record_proc, nullptr, &proc), kAudioHardwareBadDeviceError);
  // No failed create left an IOProc behind.
  EXPECT_EQ(sim::live(sim::Kind::IOProc), 0);
  CFMutableDictionaryRef d =
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  AudioObjectID agg = 5;
  // The empty description fails for lack of a uid and resets agg from 5 to 0.
  EXPECT_EQ(AudioHardwareCreateAggregateDevice(d, &agg), kAudioHardwareIllegalOperationError);  // no uid
  EXPECT_EQ(agg, 0u);
  CFRelease(d);
}

}  // namespace
