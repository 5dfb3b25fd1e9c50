// The process tap: the version gate, the exclusion list, the objects it creates, the lines it
// writes, every failing step undone before the fallback, and the stop that tears it down.
#include "src/audio_mac_tap/process_tap.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/support/system_audio_fixture.h"

namespace tovali {
namespace {

using sysaudio_testing::Chunk;
using sysaudio_testing::constant_scenario;
using sysaudio_testing::lines_with;
using sysaudio_testing::SysAudioTest;

using ProcessTapTest = SysAudioTest;

// A packed four-character code injected as a failure status into several calls; error texts carry
// its decimal form.
constexpr int32_t kNope = 0x6e6f7065;  // "nope"

// The aggregate device UID ends in this process's pid, so the expected suffix is built from the
// real getpid() text.
std::string own_pid_text() { return std::to_string(getpid()); }

// Checks that every frame of a chunk holds exactly the given left and right sample; an odd sample
// count fails at once, since a chunk must be whole stereo frames.
void expect_left_right(const Chunk& c, float left, float right) {
  auto s = c.samples();
  ASSERT_EQ(s.size() % 2, 0u);
  for (size_t i = 0; i < s.size(); i += 2) {
    ASSERT_EQ(s[i], left) << "frame " << i / 2;
    ASSERT_EQ(s[i + 1], right) << "frame " << i / 2;
  }
}

// A good start writes three [loopback] lines in this fixed order, leaves a ProcessTap in the slot
// with running set, and builds one private tap, one private aggregate device over it and one
// started I/O procedure.
TEST_F(ProcessTapTest, SetUpWritesItsLinesInOrderAndBuildsTheTapAndItsPrivateDevice) {
  ::testing::internal::CaptureStderr();
  auto r = start();
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok()) << r.error();
  // Only lines carrying the tag are compared, so other stderr output does not disturb the order
  // check.
  EXPECT_EQ(lines_with(err, "[loopback]"),
            (std::vector<std::string>{
                "[loopback] tap excluding 2 of our process objects (main + helpers)\n",
                "[loopback] tap native rate 48000 Hz, 2 ch; aggregate forced to 48000 Hz\n",
                "[loopback] using Core Audio process tap (macOS 14.4+)\n",
            }));
  EXPECT_TRUE(slot_holds<audio_mac::ProcessTap>());
  EXPECT_TRUE(state_->running->load());

  auto taps = sim::taps();
  ASSERT_EQ(taps.size(), 1u);
  EXPECT_EQ(taps[0].name, "Tovali System Audio Tap");
  EXPECT_TRUE(taps[0].is_private);
  EXPECT_EQ(taps[0].mute_behavior, 0);
  // The default scenario holds two processes of ours, the own pid and pid 70001, matching the "2
  // of our process objects" line; the exclusion list keeps that order.
  EXPECT_EQ(taps[0].excluded,
            (std::vector<AudioObjectID>{sim::process_object(sim::kOwnPid), sim::process_object(70001)}));

  auto devices = sim::aggregate_devices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].name, "Tovali Tap Aggregate");
  EXPECT_EQ(devices[0].uid, "com.corvantide.tovali.tap." + own_pid_text());
  EXPECT_TRUE(devices[0].is_private);
  EXPECT_TRUE(devices[0].tap_autostart);
  // The aggregate lists exactly one tap, named by the tap's own UID and paired with true.
  EXPECT_EQ(devices[0].taps, (std::vector<std::pair<std::string, bool>>{{taps[0].uid, true}}));
  // Forced to the tap's native rate, as the second log line says.
  EXPECT_EQ(devices[0].nominal_rate, 48000.0);
  EXPECT_EQ(sim::live(sim::Kind::IOProc), 1);
  EXPECT_EQ(sim::running_io(), 1);
}

// The same scenario runs with the tap giving one buffer per channel and one interleaved buffer;
// both must come out as interleaved stereo chunks of 512 frames.
TEST_F(ProcessTapTest, EachCycleIsOneStereoChunkOfEverySoundButOurOwn) {
  for (bool non_interleaved : {true, false}) {
    SCOPED_TRACE(non_interleaved ? "one buffer per channel" : "one interleaved buffer");
    auto sc = constant_scenario();
    sc.tap_non_interleaved = non_interleaved;
    load(sc);
    // Chunks from the previous iteration would otherwise satisfy wait_chunks and be checked again.
    clear_chunks();
    ASSERT_TRUE(start("desktop").ok());
    sim::run_cycles(3);
    ASSERT_TRUE(wait_chunks(3));
    for (const auto& c : chunks()) {
      EXPECT_EQ(c.sample_rate, 48000u);
      EXPECT_EQ(c.channels, 2);
      EXPECT_EQ(c.source, "desktop");
      // 512 frames times 2 channels times 4-byte floats gives 4096 bytes per cycle.
      EXPECT_EQ(c.bytes.size(), 512u * 2 * 4);
      expect_left_right(c, 0.25f, 0.75f);
    }
    // Stopped before the next iteration so its load and start begin with no live tap.
    audio_mac::stop_capture(*state_);
  }
}

// After stop the slot is empty, running is false, and no tap, aggregate device or I/O procedure is
// live or running.
TEST_F(ProcessTapTest, StopTearsEverythingDownAndNothingIsEmittedAfterIt) {
  ASSERT_TRUE(start().ok());
  sim::run_cycles(1);
  ASSERT_TRUE(wait_chunks(1));
  audio_mac::stop_capture(*state_);
  EXPECT_TRUE(slot_empty());
  EXPECT_FALSE(state_->running->load());
  EXPECT_EQ(sim::live(sim::Kind::Tap), 0);
  EXPECT_EQ(sim::live(sim::Kind::AggregateDevice), 0);
  EXPECT_EQ(sim::live(sim::Kind::IOProc), 0);
  EXPECT_EQ(sim::running_io(), 0);
  // Cycles driven after stop must add nothing; the count stays at the one chunk emitted before.
  sim::run_cycles(2);
  EXPECT_EQ(chunk_count(), 1u);
}

// Clearing the shared running flag alone, without stop, makes the I/O procedure drop every cycle.
TEST_F(ProcessTapTest, CyclesThatBeginAfterRunningIsClearedEmitNothing) {
  ASSERT_TRUE(start().ok());
  state_->running->store(false);
  sim::run_cycles(2);
  EXPECT_EQ(chunk_count(), 0u);
}

// Starting while a tap runs leaves one of each object, and the live one carries the second source
// name.
TEST_F(ProcessTapTest, ASecondStartReleasesTheFirstTap) {
  ASSERT_TRUE(start("one").ok());
  ASSERT_TRUE(start("two").ok());
  EXPECT_EQ(sim::live(sim::Kind::Tap), 1);
  EXPECT_EQ(sim::live(sim::Kind::AggregateDevice), 1);
  EXPECT_EQ(sim::live(sim::Kind::IOProc), 1);
  sim::run_cycles(1);
  ASSERT_TRUE(wait_chunks(1));
  EXPECT_EQ(chunks()[0].source, "two");
}

// Version gate: 14.3.0 is below 14.4, so start writes only the ScreenCaptureKit line and the
// simulated system gets no tap or aggregate device.
TEST_F(ProcessTapTest, OnMacOs143OnlyTheScreenCaptureLineIsWrittenAndNoTapIsMade) {
  auto sc = sim::default_scenario();
  sc.os_major = 14, sc.os_minor = 3, sc.os_patch = 0;
  load(sc);
  ::testing::internal::CaptureStderr();
  (void)start();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(lines_with(err, "[loopback]"),
            (std::vector<std::string>{"[loopback] macOS < 14.4: using ScreenCaptureKit (no process tap)\n"}));
  EXPECT_TRUE(sim::taps().empty());
  EXPECT_TRUE(sim::aggregate_devices().empty());
}

// The other side of the gate: 14.4.0 takes the tap path.
TEST_F(ProcessTapTest, MacOs144TakesTheTap) {
  auto sc = sim::default_scenario();
  sc.os_major = 14, sc.os_minor = 4, sc.os_patch = 0;
  load(sc);
  ASSERT_TRUE(start().ok());
  EXPECT_TRUE(slot_holds<audio_mac::ProcessTap>());
}

// The tap is the first object the simulated system makes after a load, its device the second.
constexpr AudioObjectID kFirstTap = 200;
constexpr AudioObjectID kFirstDevice = 201;

// One row of the fallback table: a trace label, a setup that makes one step of tap creation fail,
// and the reason expected inside the fallback line.
struct FailingStep {
  const char* name;
  std::function<void()> arrange;
  std::string error;
};

// For each step from pid translation to device start, a failure must leave no tap, aggregate
// device, I/O procedure, tap description or CF object behind, while start still succeeds through
// ScreenCaptureKit.
TEST_F(ProcessTapTest, EveryFailingStepIsUndoneBeforeTheFallback) {
  AudioStreamBasicDescription integer_format{};
  integer_format.mSampleRate = 48000;
  // 12 is 0xc, the value the "not float" refusal prints; rate and channel count stay valid so only
  // the float check fails.
  integer_format.mFormatFlags = 12;
  integer_format.mChannelsPerFrame = 2;
  const std::string nope = std::to_string(kNope);
  const std::vector<FailingStep> steps = {
      {"own pid translation",
       [] {
         // Both the size query and the translation read fail, yet the reason names only the
         // translation's -1.
         fault::inject("AudioObjectGetPropertyDataSize", -50);
         fault::inject(fault::key("AudioObjectGetPropertyData", kAudioHardwarePropertyTranslatePIDToProcessObject), -1);
       },
       "TranslatePIDToProcessObject failed: OSStatus -1"},
      {"exclusion list", [] { fault::inject("CFArrayCreateMutable", 1); }, "could not build the tap's exclusion list"},
      {"create tap", [] { fault::inject("AudioHardwareCreateProcessTap", kNope); },
       "AudioHardwareCreateProcessTap failed: OSStatus " + nope},
      {"tap uid", [] { fault::inject(fault::key("AudioObjectGetPropertyData", kAudioTapPropertyUID), -50); },
       "read kAudioTapPropertyUID failed: OSStatus -50"},
      {"tap uid missing", [] { sim::override_property(kFirstTap, kAudioTapPropertyUID, sim::Value::null_string()); },
       "read kAudioTapPropertyUID failed: OSStatus 0"},
      {"tap format",
       [] { fault::inject(fault::key("AudioObjectGetPropertyData", kAudioTapPropertyFormat), 561211770); },
       "read kAudioTapPropertyFormat failed: OSStatus 561211770"},
      {"tap format not float",
       [&] { sim::override_property(kFirstTap, kAudioTapPropertyFormat, sim::Value::of(integer_format)); },
       "tap format is not float (flags=0xc); unexpected"},
      {"aggregate description", [] { fault::inject("CFDictionaryCreateMutable", 1); },
       "could not build the aggregate device description"},
      {"create aggregate", [] { fault::inject("AudioHardwareCreateAggregateDevice", kNope); },
       "AudioHardwareCreateAggregateDevice failed: OSStatus " + nope},
      {"set rate",
       [] { fault::inject(fault::key("AudioObjectSetPropertyData", kAudioDevicePropertyNominalSampleRate), -10851); },
       "set nominal sample rate 48000 failed: OSStatus -10851"},
      {"read back rate",
       [] { fault::inject(fault::key("AudioObjectGetPropertyData", kAudioDevicePropertyNominalSampleRate), -50); },
       "read-back nominal sample rate failed: OSStatus -50"},
      {"rate not taken",
       [] { sim::override_property(kFirstDevice, kAudioDevicePropertyNominalSampleRate, sim::Value::f64(44100)); },
       "aggregate nominal rate is 44100 Hz, not 48000; refusing tap path"},
      {"rate a fraction off",
       [] { sim::override_property(kFirstDevice, kAudioDevicePropertyNominalSampleRate, sim::Value::f64(47998.75)); },
       "aggregate nominal rate is 47998.75 Hz, not 48000; refusing tap path"},
      {"create I/O procedure", [] { fault::inject("AudioDeviceCreateIOProcID", kNope); },
       "AudioDeviceCreateIOProcID failed: OSStatus " + nope},
      {"start device", [] { fault::inject("AudioDeviceStart", -66); }, "AudioDeviceStart failed: OSStatus -66"},
  };
  // Each row starts from a fresh scenario with no overrides or faults, so nothing from one row
  // reaches the next.
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    load(sim::default_scenario());
    sim::clear_overrides();
    fault::clear();
    // Counted before arrange so the check after stop catches CF objects left by the failed tap
    // path or by the fallback.
    const long cf_before = TovaliCFLiveObjectCount();
    step.arrange();
    ::testing::internal::CaptureStderr();
    (void)start();
    std::string err = ::testing::internal::GetCapturedStderr();
    // Cleared right after start so the teardown below runs without the injected fault.
    fault::clear();
    auto loopback = lines_with(err, "[loopback] process tap unavailable");
    // Exactly one fallback line, and it must carry the row's reason verbatim.
    ASSERT_EQ(loopback.size(), 1u) << err;
    EXPECT_EQ(loopback[0],
              "[loopback] process tap unavailable (" + step.error + "); falling back to ScreenCaptureKit\n");
    // No success line may appear once the tap path failed.
    EXPECT_TRUE(lines_with(err, "[loopback] using Core Audio").empty());
    EXPECT_EQ(sim::live(sim::Kind::Tap), 0);
    EXPECT_EQ(sim::live(sim::Kind::AggregateDevice), 0);
    EXPECT_EQ(sim::live(sim::Kind::IOProc), 0);
    // Tap descriptions must be back to the count the fixture recorded.
    EXPECT_EQ(CATapDescription::liveCount(), descriptions_live_);
    EXPECT_TRUE(slot_holds<audio_mac::ScreenCapture>()) << "the fallback runs";
    // The single running stream is the fallback's, so the failed tap left no device started.
    EXPECT_EQ(sim::running_io(), 1) << "only the fallback's stream runs";
    audio_mac::stop_capture(*state_);
    // Stopping the fallback must also bring the CF object count back to where the row began.
    EXPECT_EQ(TovaliCFLiveObjectCount(), cf_before);
  }
  // Overrides from the last row are dropped so they do not outlive the test.
  sim::clear_overrides();
}

// Like FailingStep, plus the simulated objects the failing start destroyed.
struct UndoneStep {
  const char* name;
  std::function<void()> arrange;
  std::string error;
  std::vector<sim::Kind> undone;  // in the order the failing start destroyed them
};

// Calls start_process_tap directly so its error is seen without the fallback; each failure
// destroys what was made newest first: I/O procedure, then aggregate device, then tap.
TEST_F(ProcessTapTest, AFailingStepUndoesWhatWasMadeInReverseOrderOfCreation) {
  using sim::Kind;
  AudioStreamBasicDescription integer_format{};
  integer_format.mFormatFlags = 12;  // signed integer, packed: no float flag
  const std::string nope = std::to_string(kNope);
  const std::vector<UndoneStep> steps = {
      {"create tap",
       [] { fault::inject("AudioHardwareCreateProcessTap", kNope); },
       "AudioHardwareCreateProcessTap failed: OSStatus " + nope,
       {}},
      {"tap uid",
       [] { fault::inject(fault::key("AudioObjectGetPropertyData", kAudioTapPropertyUID), -50); },
       "read kAudioTapPropertyUID failed: OSStatus -50",
       {Kind::Tap}},
      {"tap format",
       [] { fault::inject(fault::key("AudioObjectGetPropertyData", kAudioTapPropertyFormat), 561211770); },
       "read kAudioTapPropertyFormat failed: OSStatus 561211770",
       {Kind::Tap}},
      {"tap format not float",
       [&] { sim::override_property(kFirstTap, kAudioTapPropertyFormat, sim::Value::of(integer_format)); },
       "tap format is not float (flags=0xc); unexpected",
       {Kind::Tap}},
      {"aggregate description",
       [] { fault::inject("CFDictionaryCreateMutable", 1); },
       "could not build the aggregate device description",
       {Kind::Tap}},
      {"create aggregate",
       [] { fault::inject("AudioHardwareCreateAggregateDevice", kNope); },
       "AudioHardwareCreateAggregateDevice failed: OSStatus " + nope,
       {Kind::Tap}},
      {"rate not taken",
       [] { sim::override_property(kFirstDevice, kAudioDevicePropertyNominalSampleRate, sim::Value::f64(44100)); },
       "aggregate nominal rate is 44100 Hz, not 48000; refusing tap path",
       {Kind::AggregateDevice, Kind::Tap}},
      {"create I/O procedure",
       [] { fault::inject("AudioDeviceCreateIOProcID", kNope); },
       "AudioDeviceCreateIOProcID failed: OSStatus " + nope,
       {Kind::AggregateDevice, Kind::Tap}},
      {"start device",
       [] { fault::inject("AudioDeviceStart", -66); },
       "AudioDeviceStart failed: OSStatus -66",
       {Kind::IOProc, Kind::AggregateDevice, Kind::Tap}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    load(sim::default_scenario());
    sim::clear_overrides();
    fault::clear();
    step.arrange();
    // A fresh flag held only here, so its use_count shows whether anything the start handed it to
    // still holds it.
    auto running = std::make_shared<std::atomic<bool>>(true);
    ::testing::internal::CaptureStderr();
    auto r = audio_mac_tap::start_process_tap(*app_, running, "loopback");
    (void)::testing::internal::GetCapturedStderr();
    fault::clear();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), step.error);
    EXPECT_EQ(sim::destroyed(), step.undone);
    // A count of 1 means every copy passed into the tap path was released on failure.
    EXPECT_EQ(running.use_count(), 1) << "the I/O procedure's context is freed";
  }
  sim::clear_overrides();
}

// 48000.5 is accepted while 47998.75 is refused, so the read-back check allows a small tolerance
// rather than exact equality.
TEST_F(ProcessTapTest, AReadBackHalfAHertzAwayPasses) {
  sim::override_property(kFirstDevice, kAudioDevicePropertyNominalSampleRate, sim::Value::f64(48000.5));
  ASSERT_TRUE(start().ok());
  EXPECT_TRUE(slot_holds<audio_mac::ProcessTap>());
}

// A row of the exclusion test: setup, the expected first [loopback] line, and the expected
// excluded IDs, computed when checked.
struct Enumeration {
  const char* name;
  std::function<void()> arrange;
  std::string line;
  std::function<std::vector<AudioObjectID>()> excluded;
};

// Each enumeration failure still lets the tap start, excluding only the own pid's process object,
// with a first line naming why.
TEST_F(ProcessTapTest, TheExclusionListFallsBackToTheOwnProcessObject) {
  const auto own = [] { return std::vector<AudioObjectID>{sim::process_object(sim::kOwnPid)}; };
  const std::vector<Enumeration> cases = {
      {"size query fails",
       [] {
         fault::inject(fault::key("AudioObjectGetPropertyDataSize", kAudioHardwarePropertyProcessObjectList), -50);
       },
       "[loopback] process enumeration failed (ProcessObjectList size query failed: OSStatus -50); excluding own "
       "PID only\n",
       own},
      {"read fails",
       [] { fault::inject(fault::key("AudioObjectGetPropertyData", kAudioHardwarePropertyProcessObjectList), kNope); },
       "[loopback] process enumeration failed (ProcessObjectList read failed: OSStatus " + std::to_string(kNope) +
           "); excluding own PID only\n",
       own},
      {"no pid readable",
       [] { fault::inject(fault::key("AudioObjectGetPropertyData", kAudioProcessPropertyPID), -50); },
       "[loopback] enumeration found no self processes; excluding own PID only\n", own},
      {"empty list",
       [] {
         sim::override_property(kAudioObjectSystemObject, kAudioHardwarePropertyProcessObjectList, sim::Value::ids({}));
       },
       "[loopback] enumeration found no self processes; excluding own PID only\n", own},
      {"one pid unreadable",
       [] {
         // Only the helper's pid read fails, so just the own process is counted and the line says
         // 1.
         fault::inject(fault::key("AudioObjectGetPropertyData", kAudioProcessPropertyPID, sim::process_object(70001)),
                       -50);
       },
       "[loopback] tap excluding 1 of our process objects (main + helpers)\n", own},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    load(sim::default_scenario());
    sim::clear_overrides();
    c.arrange();
    ::testing::internal::CaptureStderr();
    auto r = start();
    std::string err = ::testing::internal::GetCapturedStderr();
    fault::clear();
    sim::clear_overrides();
    ASSERT_TRUE(r.ok()) << r.error();
    auto lines = lines_with(err, "[loopback]");
    // The exclusion line plus the two success lines, so every case took the tap path.
    ASSERT_EQ(lines.size(), 3u) << err;
    EXPECT_EQ(lines[0], c.line);
    auto taps = sim::taps();
    ASSERT_EQ(taps.size(), 1u);
    EXPECT_EQ(taps[0].excluded, c.excluded());
    audio_mac::stop_capture(*state_);
  }
}

// With neither the own pid nor any helper in the scenario, the own pid translates to
// kAudioObjectUnknown, and that value is excluded as it stands.
TEST_F(ProcessTapTest, WithoutAnyOwnProcessObjectTheTranslatedZeroIsExcluded) {
  auto sc = sim::default_scenario();
  // Removes our main process and every process with a nonzero responsible pid.
  std::erase_if(sc.processes, [](const sim::Process& p) { return p.pid == sim::kOwnPid || p.responsible != 0; });
  load(sc);
  ::testing::internal::CaptureStderr();
  auto r = start();
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(lines_with(err, "[loopback]")[0],
            "[loopback] enumeration found no self processes; excluding own PID only\n");
  auto taps = sim::taps();
  ASSERT_EQ(taps.size(), 1u);
  EXPECT_EQ(taps[0].excluded, (std::vector<AudioObjectID>{kAudioObjectUnknown}));
}

// Whole values print with no fraction, others with only the digits they need, as in the rate
// refusal texts.
TEST(ShortestDecimal, WholeValuesHaveNoFraction) {
  const std::vector<std::pair<double, std::string>> cases = {
      {44100, "44100"}, {47998.75, "47998.75"}, {96000, "96000"}, {0.1, "0.1"}, {0, "0"}};
  for (const auto& [value, text] : cases) EXPECT_EQ(audio_mac_tap::shortest_decimal(value), text);
}

}  // namespace
}  // namespace tovali
