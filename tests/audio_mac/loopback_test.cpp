// The loopback branch over the stand-ins end to end: the tap where the system has it, the
// screen-capture stream on older systems and when the tap fails, and the restart of a stream that
// the system stopped.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "src/audio_mac/screen_capture.h"
#include "tests/support/system_audio_fixture.h"

namespace tovali {
namespace {

using audio_mac::ProcessTap;
using audio_mac::ScreenCapture;
using sysaudio_testing::Chunk;
using sysaudio_testing::constant_scenario;
using sysaudio_testing::lines_with;
using sysaudio_testing::SysAudioTest;

class LoopbackTest : public SysAudioTest {
 protected:
  void TearDown() override {
    audio_mac::stop_capture(*state_);
    SysAudioTest::TearDown();
  }
  // The screen-capture stand-in leaves out only the processes of the excluded applications.
  static sim::Scenario screen_scenario(long minor) {
    auto sc = constant_scenario();
    sc.os_major = 14, sc.os_minor = minor, sc.os_patch = 0;
    for (auto& p : sc.processes)
      if (p.responsible == sim::kOwnPid) p.output = sim::Signal::silence();
    return sc;
  }
  static void expect_music(const std::vector<Chunk>& chunks, size_t frames) {
    ASSERT_FALSE(chunks.empty());
    for (const auto& c : chunks) {
      EXPECT_EQ(c.sample_rate, 48000u);
      EXPECT_EQ(c.channels, 2);
      EXPECT_EQ(c.source, "loopback");
      auto s = c.samples();
      ASSERT_EQ(s.size(), frames * 2);
      for (size_t i = 0; i < s.size(); i += 2) {
        ASSERT_EQ(s[i], 0.25f) << i;
        ASSERT_EQ(s[i + 1], 0.75f) << i;
      }
    }
  }
  uint64_t generation() {
    std::lock_guard l(state_->current->mu);
    return state_->current->generation;
  }
  // `n` starts on threads of their own, let go together; each labelled with its index.
  std::vector<std::optional<Result<void>>> start_together(int n) {
    std::vector<std::optional<Result<void>>> answers(static_cast<size_t>(n));
    std::latch go(n);
    std::vector<std::thread> callers;
    for (int i = 0; i < n; ++i)
      callers.emplace_back([&, i] {
        go.arrive_and_wait();
        answers[size_t(i)] = start("start " + std::to_string(i));
      });
    for (auto& c : callers) c.join();
    return answers;
  }
  // A stop was last: the slot is empty, nothing simulated is alive or doing I/O, and no callback may emit.
  void expect_nothing_running() {
    EXPECT_TRUE(slot_empty());
    for (auto k :
         {sim::Kind::Tap, sim::Kind::AggregateDevice, sim::Kind::IOProc, sim::Kind::Stream, sim::Kind::StreamOutput})
      EXPECT_EQ(sim::live(k), 0) << "kind " << int(k);
    EXPECT_EQ(sim::running_io(), 0);
    EXPECT_FALSE(state_->running->load());
  }
  // A restart ends by clearing the flag; nothing signals it, so look until it is clear.
  bool wait_restart_over(std::chrono::seconds timeout = std::chrono::seconds(20)) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (state_->restarting->load()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
};

TEST_F(LoopbackTest, MacOs143CapturesTheDisplaysSoundWithoutOurOwn) {
  load(screen_scenario(3));
  ASSERT_TRUE(start().ok());
  EXPECT_TRUE(slot_holds<ScreenCapture>());
  EXPECT_EQ(sim::live(sim::Kind::Stream), 1);
  EXPECT_EQ(sim::live(sim::Kind::StreamOutput), 1);
  sim::run_cycles(2);
  ASSERT_TRUE(wait_chunks(2));
  expect_music(chunks(), 1024);
  audio_mac::stop_capture(*state_);
  EXPECT_EQ(sim::live(sim::Kind::Stream), 0);
  EXPECT_EQ(sim::live(sim::Kind::StreamOutput), 0);
  EXPECT_EQ(sim::running_io(), 0);
}

TEST_F(LoopbackTest, AFailingTapFallsBackToTheScreenCaptureStream) {
  load(screen_scenario(4));
  fault::inject("AudioDeviceStart", -50);
  ::testing::internal::CaptureStderr();
  auto r = start();
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(lines_with(err, "[loopback] process tap unavailable"),
            (std::vector<std::string>{"[loopback] process tap unavailable (AudioDeviceStart failed: OSStatus -50); "
                                      "falling back to ScreenCaptureKit\n"}));
  EXPECT_TRUE(slot_holds<ScreenCapture>());
  EXPECT_EQ(sim::live(sim::Kind::Tap), 0);
  sim::run_cycles(1);
  ASSERT_TRUE(wait_chunks(1));
  expect_music(chunks(), 1024);
}

TEST_F(LoopbackTest, OddDeliveryShapesReachThePages) {
  auto sc = screen_scenario(3);
  sc.screen_capture_buffers = 2;
  sc.screen_capture_bytes = {4096, 4092};
  load(sc);
  ASSERT_TRUE(start().ok());
  sim::run_cycles(1);
  ASSERT_TRUE(wait_chunks(1));
  auto s = chunks()[0].samples();
  ASSERT_EQ(s.size(), 2048u);
  EXPECT_EQ(s[2045], 0.75f);
  EXPECT_EQ(s[2047], 0.0f);
}

TEST_F(LoopbackTest, RefusedPermissionFailsTheFallbackWithTheFrameworksText) {
  auto sc = screen_scenario(3);
  sc.screen_capture_permitted = false;
  load(sc);
  auto r = start();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "Failed to get shareable content: No shareable content available: Content unavailable: The user "
            "declined TCCs for application, window, display capture");
  EXPECT_TRUE(slot_empty());
}

TEST_F(LoopbackTest, ARefusedStartReleasesTheStream) {
  load(screen_scenario(3));
  fault::inject("SCStream.startCapture", -3802);
  auto r = start();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "Failed to start loopback capture: Failed to start capture: Stream error: Failed to start the "
            "stream");
  EXPECT_EQ(sim::live(sim::Kind::Stream), 0);
  EXPECT_EQ(sim::live(sim::Kind::StreamOutput), 0);
}

TEST_F(LoopbackTest, ARefusedOutputStartsWithoutChunks) {
  load(screen_scenario(3));
  fault::inject("SCStream.addStreamOutput", -3812);
  ASSERT_TRUE(start().ok());
  EXPECT_EQ(sim::live(sim::Kind::StreamOutput), 0);
  sim::run_cycles(2);
  EXPECT_EQ(chunk_count(), 0u);
}

TEST_F(LoopbackTest, AStreamStoppedBySystemIsRebuilt) {
  load(screen_scenario(3));
  ASSERT_TRUE(start().ok());
  uint64_t first = 0;
  {
    std::lock_guard l(state_->current->mu);
    first = std::get<ScreenCapture>(*state_->current->capture).serial();
  }
  ::testing::internal::CaptureStderr();
  sim::fail_screen_capture_streams(-3821, "The display was disconnected");
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!state_->restarting->load() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(wait_restart_over());
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(lines_with(err, "[SCK]"),
            (std::vector<std::string>{
                "[SCK] loopback restart (source=loopback): SCStreamError -3821: The display was disconnected\n"}));
  {
    std::lock_guard l(state_->current->mu);
    ASSERT_TRUE(state_->current->capture);
    EXPECT_NE(std::get<ScreenCapture>(*state_->current->capture).serial(), first);
  }
  EXPECT_EQ(sim::live(sim::Kind::Stream), 1);
  clear_chunks();
  sim::run_cycles(1);
  ASSERT_TRUE(wait_chunks(1));
  expect_music(chunks(), 1024);
}

// Real-time streams of 16 frames, each stopped right after its first delivery: a delivery task
// is still finishing on the output's queue when the stop removes the output and drops the queue.
TEST_F(LoopbackTest, AlternatingStartsAndStopsOfTheStreamLeaveNothingBehind) {
  auto sc = screen_scenario(3);
  sc.realtime = true;
  sc.screen_capture_frames = 16;
  sim::load(sc);
  for (int i = 0; i < 1000; ++i) {
    const size_t seen = chunk_count();
    ASSERT_TRUE(start().ok()) << i;
    ASSERT_TRUE(wait_chunks(seen + 1)) << "no delivery from stream " << i;
    audio_mac::stop_capture(*state_);
    ASSERT_EQ(sim::live(sim::Kind::Stream), 0) << i;
  }
  EXPECT_EQ(sim::running_io(), 0);
}

// Each thread ends with a stop, so once all have returned nothing may run: a start that a later
// start or stop overtook keeps nothing, and no start ever finds the tap's private device taken.
TEST_F(LoopbackTest, OverlappingStartsAndStopsEndWithNothingRunning) {
  for (long minor : {3L, 4L}) {  // the screen-capture stream; the tap
    SCOPED_TRACE(minor);
    auto sc = screen_scenario(minor);
    sc.realtime = true;
    sc.screen_capture_frames = 16;
    sim::load(sc);
    std::vector<std::thread> callers;
    std::atomic<int> failed{0};
    ::testing::internal::CaptureStderr();
    for (int t = 0; t < 4; ++t)
      callers.emplace_back([&] {
        for (int i = 0; i < 150; ++i) {
          if (!start().ok()) ++failed;
          audio_mac::stop_capture(*state_);
        }
      });
    for (auto& c : callers) c.join();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(lines_with(err, "[loopback] process tap unavailable"), std::vector<std::string>{});
    expect_nothing_running();
  }
}

// Eight starts sent at once, round after round: each ends on the tap, never on the fallback, and
// every tap, private device and I/O procedure an overtaken start made is gone.
TEST_F(LoopbackTest, OverlappingStartsEndOnTheProcessTap) {
  constexpr int kStarts = 8;
  load(constant_scenario());  // macOS 15.1
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    ::testing::internal::CaptureStderr();
    const std::vector<std::optional<Result<void>>> answers = start_together(kStarts);
    const std::string err = ::testing::internal::GetCapturedStderr();
    for (const auto& a : answers) {
      ASSERT_TRUE(a.has_value());
      EXPECT_TRUE(a->ok()) << a->error();
    }
    EXPECT_EQ(lines_with(err, "[loopback] process tap unavailable"), std::vector<std::string>{});
    ASSERT_TRUE(slot_holds<ProcessTap>());
    EXPECT_EQ(sim::live(sim::Kind::Tap), 1);
    EXPECT_EQ(sim::live(sim::Kind::AggregateDevice), 1);
    EXPECT_EQ(sim::live(sim::Kind::IOProc), 1);
    EXPECT_EQ(sim::live(sim::Kind::Stream), 0);
    const auto taps = sim::taps();
    const auto devices = sim::aggregate_devices();
    ASSERT_EQ(taps.size(), 1u);
    ASSERT_EQ(devices.size(), 1u);
    ASSERT_EQ(devices[0].taps.size(), 1u);
    EXPECT_EQ(devices[0].taps[0].first, taps[0].uid) << "the private device carries the live tap";
    // Whatever a start made it undid whole: as many taps as devices and I/O procedures went.
    long gone[3] = {0, 0, 0};
    for (sim::Kind k : sim::destroyed()) ++gone[k == sim::Kind::Tap ? 0 : k == sim::Kind::AggregateDevice ? 1 : 2];
    EXPECT_EQ(gone[0], gone[1]);
    EXPECT_EQ(gone[0], gone[2]);

    std::string label;
    {
      std::lock_guard l(state_->current->mu);
      label = std::get<ProcessTap>(*state_->current->capture).context->source;
    }
    clear_chunks();
    sim::run_cycles(1);
    ASSERT_TRUE(wait_chunks(1));
    const Chunk c = chunks()[0];
    EXPECT_EQ(c.source, label);
    const auto s = c.samples();
    ASSERT_FALSE(s.empty());
    for (size_t i = 0; i + 1 < s.size(); i += 2) {
      ASSERT_EQ(s[i], 0.25f) << i;
      ASSERT_EQ(s[i + 1], 0.75f) << i;
    }
  }
}

// A stop that begins once every one of the overlapping starts has begun wins over all of them,
// whether each is still waiting, building or storing: once they have answered, nothing runs.
TEST_F(LoopbackTest, AStopAfterOverlappingStartsHaveBegunLeavesNothingRunning) {
  constexpr int kStarts = 8;
  for (long minor : {3L, 4L}) {  // the screen-capture stream; the tap
    SCOPED_TRACE(minor);
    load(screen_scenario(minor));
    const uint64_t before = generation();
    std::optional<std::vector<std::optional<Result<void>>>> answers;
    std::thread starts([&] { answers = start_together(kStarts); });
    // Each start begins with a stop, which moves the generation on twice.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (generation() < before + 2 * kStarts && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    const bool all_begun = generation() >= before + 2 * kStarts;
    audio_mac::stop_capture(*state_);
    starts.join();
    ASSERT_TRUE(all_begun);
    ASSERT_TRUE(answers.has_value());
    for (const auto& a : *answers) {
      ASSERT_TRUE(a.has_value());
      EXPECT_TRUE(a->ok()) << a->error();
    }
    expect_nothing_running();
  }
}

}  // namespace
}  // namespace tovali
