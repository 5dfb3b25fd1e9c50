// Start and stop of the voice-processing microphone against the simulated system.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "base/io_error.h"
#include "tests/support/in_process_call.h"
#include "tests/vpio_mic/vpio_fixture.h"

namespace tovali::vpio_mic {
namespace {

using testing::input_device;
using testing::threads_named;
using testing::VpioTest;

// Counts live emit threads by name; threads_named answers -1 when threads cannot be listed.
int emit_threads() { return threads_named("vpio-mic-emit"); }

// One default input device with the given nominal rate and frames per I/O cycle, carrying the
// fixture's ramp signal.
sim::Scenario one_mic(double rate, uint32_t frames = 512) {
  sim::Scenario sc;
  auto mic = input_device("Desk Mic", "desk", rate);
  mic.default_input = true;
  mic.buffer_frames = frames;
  sc.devices = {mic};
  return sc;
}

// The major version is compared with 14; a missing text, or one that is not a number, reports
// major 0. Accepted cases stop the session directly so the next case starts with none running.
TEST_F(VpioTest, VersionGate) {
  struct Case {
    std::optional<std::string> text;
    std::optional<std::string> error;
  };
  for (const Case& c :
       {Case{"13.6.1", "VPIO mic requires macOS 14+ (ducking control); running 13"}, Case{"14.0", std::nullopt},
        Case{"15", std::nullopt}, Case{std::nullopt, "VPIO mic requires macOS 14+ (ducking control); running 0"},
        Case{"fourteen", "VPIO mic requires macOS 14+ (ducking control); running 0"}}) {
    SCOPED_TRACE(c.text.value_or("<unreadable>"));
    sys::set_os_product_version_text(c.text);
    auto r = start();
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), *c.error);
      EXPECT_FALSE(running());
    } else {
      EXPECT_TRUE(r.ok()) << r.error();
      EXPECT_TRUE(running());
      stop_vpio_session(state_->session);
    }
  }
}

// The version refusal comes before the running session is touched: it keeps its one emit thread
// and one audio unit.
TEST_F(VpioTest, AVersionRefusalLeavesTheRunningMicrophoneAlone) {
  ASSERT_TRUE(start().ok());
  sys::set_os_product_version_text("13.6.1");
  EXPECT_FALSE(start().ok());
  EXPECT_TRUE(running());
  EXPECT_EQ(emit_threads(), 1);
  EXPECT_EQ(sim::live(sim::Kind::AudioUnit), 1);
}

// A failure after the version check still ends the running session, since a start stops the old
// session before building a new one.
TEST_F(VpioTest, ALaterFailureLeavesNoMicrophoneRunning) {
  ASSERT_TRUE(start().ok());
  fault::inject(fault::key("AudioObjectGetPropertyDataSize", kAudioHardwarePropertyDevices), -1);
  auto r = start();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "device enumeration failed: -1");
  EXPECT_FALSE(running());
  EXPECT_EQ(emit_threads(), 0);
  EXPECT_EQ(sim::live(sim::Kind::AudioUnit), 0);
}

// Each case starts a good session, then fails one step: the failing start must print no start
// line, return exactly the step's text, hit the fault once, and leave no session, unit, emit
// thread or extra CF object. A StreamFormat read failure reports rate 0.
TEST_F(VpioTest, EachFatalStepFailsWithItsTextAndLeavesNothingBehind) {
  using fault::key;
  struct Case {
    std::string key;
    int32_t status;
    std::string text;
  };
  const std::string set = "AudioUnitSetProperty";
  const std::vector<Case> cases{
      {"AudioComponentFindNext", 1, "VoiceProcessingIO component not found"},
      {"AudioComponentInstanceNew", -108, "AudioComponentInstanceNew failed: -108"},
      {key(set, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Output), -10877, "EnableIO(output) failed: -10877"},
      {key(set, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global), -10851,
       "CurrentDevice(input bus) failed: -10851"},
      {key("AudioUnitGetProperty", kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output), -10879,
       "StreamFormat read failed: -10879 (rate 0)"},
      {key(set, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output), 1718449215,
       "StreamFormat(bus1 out) failed: 1718449215"},
      {key(set, kAUVoiceIOProperty_VoiceProcessingEnableAGC, kAudioUnitScope_Global), -10879,
       "EnableAGC failed: -10879"},
      {key(set, kAudioUnitProperty_MaximumFramesPerSlice, kAudioUnitScope_Global), -10865,
       "MaximumFramesPerSlice failed: -10865"},
      {key(set, kAudioOutputUnitProperty_SetInputCallback, kAudioUnitScope_Global), -10863,
       "SetInputCallback failed: -10863"},
      {"AudioUnitInitialize", -10875, "AudioUnitInitialize failed: -10875"},
      {"AudioOutputUnitStart", -66749, "AudioOutputUnitStart failed: -66749"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_TRUE(start().ok());  // a running one is stopped by the failing start
    fault::Scope faults;
    fault::inject(c.key, c.status);
    ::testing::internal::CaptureStdout();
    auto r = start();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.text);
    EXPECT_EQ(fault::fired(c.key), 1);
    EXPECT_FALSE(running());
    EXPECT_EQ(sim::live(sim::Kind::AudioUnit), 0);
    EXPECT_EQ(emit_threads(), 0);
    EXPECT_EQ(TovaliCFLiveObjectCount(), cf_at_start_);
  }
}

// A format that reads successfully but with rate 0 fails with the read text and status 0, and the
// created unit is disposed.
TEST_F(VpioTest, AFormatWithRateZeroFailsTheStart) {
  load(one_mic(0));
  auto r = start();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "StreamFormat read failed: 0 (rate 0)");
  EXPECT_EQ(sim::live(sim::Kind::AudioUnit), 0);
}

// A thread-spawn service that never starts a thread and returns the EAGAIN text as its error.
Result<std::thread> refuse_start(std::string_view, std::function<void()>) { return err(io_error_text(EAGAIN)); }

// The refused spawn is reported with the "worker spawn failed: " prefix, and the already-built
// unit is torn down.
TEST_F(VpioTest, AThreadThatCannotStartUndoesTheUnit) {
  ASSERT_NO_FATAL_FAILURE(build_app(VpioServices{refuse_start}));
  auto r = start();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "worker spawn failed: " + io_error_text(EAGAIN));
  EXPECT_FALSE(running());
  EXPECT_EQ(sim::live(sim::Kind::AudioUnit), 0);
}

// Non-fatal failures only add stderr lines and every start succeeds. A failed input EnableIO or
// pre-start ducking set each add a line before the post-start confirmation; with skip 1 the first
// ducking set passes and the post-start one fails, so the ERROR line replaces the confirmation.
TEST_F(VpioTest, NonFatalRowsOnlyWriteTheirLines) {
  using fault::key;
  const std::string set = "AudioUnitSetProperty";
  const std::string ducking = key(set, kAUVoiceIOProperty_OtherAudioDuckingConfiguration, kAudioUnitScope_Global);
  const std::string ok_line = "[VPIO] ducking config asserted post-start (level=min)\n";
  struct Case {
    std::string key;
    int skip;
    std::string lines;
  };
  for (const Case& c : {
           Case{"", 0, ok_line},
           Case{key(set, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Input), 0,
                "[VPIO] EnableIO(input) failed: -10877 (non-fatal: input is on by default)\n" + ok_line},
           Case{ducking, 0,
                "[VPIO] ducking config not applied (non-fatal): OtherAudioDuckingConfiguration failed: -10877\n" +
                    ok_line},
           Case{ducking, 1,
                "[VPIO] ERROR: ducking config FAILED post-start too \xe2\x80\x94 system audio will duck hard: "
                "OtherAudioDuckingConfiguration(post-start) failed: -10877\n"},
       }) {
    SCOPED_TRACE(c.lines);
    fault::Scope faults;
    if (!c.key.empty()) fault::inject(c.key, -10877, c.skip, 1);
    ::testing::internal::CaptureStderr();
    auto r = start();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.lines);
    EXPECT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(running());
  }
}

// Whole rates print with no fraction, 48000.4 prints as is, and the device appears as its
// simulated id.
TEST_F(VpioTest, TheStartLineNamesDeviceAndRate) {
  for (double rate : {48000.0, 44100.0, 48000.4}) {
    load(one_mic(rate));
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(start().ok());
    const std::string rate_text = rate == 48000.4 ? "48000.4" : std::to_string(static_cast<int>(rate));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[VPIO] mic capture started (device " +
                                                            std::to_string(sim::device_id("desk")) + ", in_rate " +
                                                            rate_text + ")\n");
    stop_vpio_session(state_->session);
  }
}

// At 48 kHz samples pass through: sample i of chunk k must equal the device signal at k x 960 + i,
// and cycles run after the stop add no chunk.
TEST_F(VpioTest, ChunksFollowTheDeviceSignalAndStopAfterTheStop) {
  load(one_mic(48000));
  ASSERT_TRUE(start().ok());
  sim::run_cycles(15);  // 15 x 512 = 7680 samples: eight chunks
  stop_vpio_session(state_->session);
  auto c = chunks();
  ASSERT_EQ(c.size(), 8u);
  const auto signal = sim::Signal::ramp(0.0, 0.001, 1000);
  for (size_t k = 0; k < c.size(); ++k) {
    ASSERT_EQ(c[k].size(), 960u);
    for (size_t i = 0; i < 960; ++i) ASSERT_EQ(c[k][i], signal.sample(k * 960 + i, 0, 48000)) << k << "/" << i;
  }
  sim::run_cycles(5);
  EXPECT_EQ(chunks().size(), 8u);
}

// With 441 frames per cycle at 44100 Hz, 200 cycles are 88200 samples, which the resampler turns
// into 100 chunks of 960.
TEST_F(VpioTest, A44kDeviceIsResampledTo48k) {
  load(one_mic(44100, 441));
  ASSERT_TRUE(start().ok());
  sim::run_cycles(200);  // 2 s of input
  stop_vpio_session(state_->session);
  EXPECT_EQ(chunks().size(), 100u);  // 96000 samples at 48 kHz
}

// One 5000-frame cycle must grow the input scratch buffer to 5000 floats, read under the session
// mutex, and all 5000 samples reach the emit loop: 4800 of them in five chunks.
TEST_F(VpioTest, ALargeRequestGrowsTheScratchAndSendsEveryFrame) {
  load(one_mic(48000, 5000));
  ASSERT_TRUE(start().ok());
  sim::run_cycles(1);
  {
    std::lock_guard l(state_->session->mu);
    EXPECT_EQ(state_->session->session->input_context->scratch.size(), 5000u);
  }
  stop_vpio_session(state_->session);
  EXPECT_EQ(chunks().size(), 5u);  // 200 samples stay pending and go with the thread
}

// A render failing on every cycle fires three times and none of its buffer reaches the emit loop.
TEST_F(VpioTest, AFailedRenderSendsNothing) {
  load(one_mic(48000, 960));
  ASSERT_TRUE(start().ok());
  fault::inject("AudioUnitRender", -10876);
  sim::run_cycles(3);
  stop_vpio_session(state_->session);
  EXPECT_EQ(fault::fired("AudioUnitRender"), 3);
  EXPECT_TRUE(chunks().empty());
}

// A device whose first I/O cycle is minutes away, as when it stalls: the stop wakes the unit's
// thread and the emit thread instead of waiting for that cycle.
TEST_F(VpioTest, AStopReturnsWithoutWaitingForTheNextCycle) {
  // A 16384-frame buffer at 100 Hz spaces realtime cycles 163.84 s apart, so a stop that waited
  // for a cycle would exceed the measured bound.
  auto sc = one_mic(100, 16384);
  sc.realtime = true;
  sim::load(sc);
  const auto period = std::chrono::duration<double>(16384.0 / 100);
  ASSERT_TRUE(start().ok());
  const auto began = std::chrono::steady_clock::now();
  stop_vpio_session(state_->session);
  EXPECT_LT(std::chrono::steady_clock::now() - began, period);
  EXPECT_FALSE(running());
  EXPECT_EQ(emit_threads(), 0);
  EXPECT_EQ(sim::running_io(), 0);
  EXPECT_TRUE(chunks().empty());
}

// One thread starts on the default input and one by label; whichever ends last, exactly one
// session, one emit thread and one unit remain, over five rounds that each replace the previous
// session.
TEST_F(VpioTest, TwoQuickStartsLeaveOneSessionAndOneThread) {
  for (int round = 0; round < 5; ++round) {
    std::thread a([&] { EXPECT_TRUE(start().ok()); });
    std::thread b([&] { EXPECT_TRUE(start("USB Microphone").ok()); });
    a.join();
    b.join();
    EXPECT_TRUE(running());
    EXPECT_EQ(emit_threads(), 1);
    EXPECT_EQ(sim::live(sim::Kind::AudioUnit), 1);
  }
}

// Commands take the label from deviceLabel, trimmed and case-insensitive; a null label picks the
// default input and replaces the running session. Stop answers null even with nothing running, and
// a refused start answers its error text as the value.
TEST_F(VpioTest, CommandsStartWithALabelAndStop) {
  auto r = tovali::testing::call(*app_, "vpio_mic_start", {{"deviceLabel", " usb microphone"}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_TRUE(r.value.is_null());
  EXPECT_EQ(current_device(), sim::device_id("AppleUSBAudioEngine:Generic:USB Microphone:2110000:1"));
  r = tovali::testing::call(*app_, "vpio_mic_start", {{"deviceLabel", nullptr}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(current_device(), sim::device_id("BuiltInMicrophoneDevice"));
  r = tovali::testing::call(*app_, "vpio_mic_stop");
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(r.value.is_null());
  EXPECT_FALSE(running());
  r = tovali::testing::call(*app_, "vpio_mic_stop");  // nothing running
  EXPECT_TRUE(r.ok);
  sys::set_os_product_version_text("13.6.1");
  r = tovali::testing::call(*app_, "vpio_mic_start");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, "VPIO mic requires macOS 14+ (ducking control); running 13");
}

}  // namespace
}  // namespace tovali::vpio_mic
