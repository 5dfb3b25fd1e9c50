// Capture state and commands: stop, restart, replacement, callbacks silenced by a stop, and the
// three commands through the application's command table.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "tests/support/capture_fixture.h"
#include "tests/support/in_process_call.h"

namespace tovali::audio_mac {
namespace {

using testing::CaptureTest;
using testing::FakeDevice;
using tovali::testing::call;

std::vector<float> zeros(size_t n) { return std::vector<float>(n, 0.0f); }

TEST_F(CaptureTest, StopWithNothingRunningClearsBothFlags) {
  state_->restarting->store(true);
  stop_capture(*state_);
  EXPECT_FALSE(running());
  EXPECT_FALSE(state_->restarting->load());
  EXPECT_TRUE(slot_empty());
}

TEST_F(CaptureTest, LoopbackIgnoresTheDeviceIdWithoutTouchingTheDevices) {
  fake_->devices = {FakeDevice::mic("Mic")};
  fake_->default_index = 0;
  auto r = start("loopback", std::string("Mic"), std::string("loopback"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(fake_->enumerations.load(), 0);
  EXPECT_TRUE(fake_->streams().empty());
  EXPECT_TRUE(running());
  EXPECT_FALSE(slot_empty());
  stop_capture(*state_);
  EXPECT_TRUE(slot_empty());
}

TEST_F(CaptureTest, StopSilencesTheStreamAtOnceAndDropsPendingSamples) {
  fake_->devices = {FakeDevice::mic("Mic", 48000, 1)};
  fake_->default_index = 0;
  fake_->cycle_during_release = zeros(4000);  // a cycle still in flight while the stream closes
  ASSERT_TRUE(start("mic").ok());
  auto stream = fake_->last_stream();
  stream->cycle(zeros(900));
  stop_capture(*state_);
  EXPECT_TRUE(stream->released);
  EXPECT_FALSE(running());
  EXPECT_TRUE(slot_empty());
  stream->cycle(zeros(960));
  EXPECT_EQ(chunk_count(), 0u);
}

TEST_F(CaptureTest, ASecondStartReleasesTheFirstBeforeBuilding) {
  fake_->devices = {FakeDevice::mic("A", 48000, 1), FakeDevice::mic("B", 48000, 1)};
  ASSERT_TRUE(start("mic", std::string("A"), std::string("one")).ok());
  auto first = fake_->last_stream();
  ASSERT_TRUE(start("mic", std::string("B"), std::string("two")).ok());
  auto second = fake_->last_stream();
  EXPECT_TRUE(first->released);
  EXPECT_TRUE(second->earlier_streams_released);
  first->cycle(zeros(960));
  second->cycle(zeros(960));
  auto c = chunks();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].source, "two");
}

TEST_F(CaptureTest, AFailedSecondStartLeavesNothingCapturedAndRunningTrue) {
  fake_->devices = {FakeDevice::mic("A", 48000, 1)};
  ASSERT_TRUE(start("mic", std::string("A")).ok());
  auto first = fake_->last_stream();
  auto r = start("mic", std::string("Missing"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Device not found: Missing");
  EXPECT_TRUE(first->released);
  EXPECT_TRUE(slot_empty());
  EXPECT_TRUE(running());
  first->cycle(zeros(960));
  EXPECT_EQ(chunk_count(), 0u);
  stop_capture(*state_);
  EXPECT_FALSE(running());
}

TEST_F(CaptureTest, StoringOverAnOverlappingStartReleasesWhatItReplaces) {
  fake_->devices = {FakeDevice::mic("A", 48000, 1), FakeDevice::mic("B", 48000, 1)};
  ASSERT_TRUE(start("mic", std::string("A")).ok());
  auto first = fake_->last_stream();
  // The other start's stream, stored without a stop in between as an overlapping start would.
  auto built = fake_->build_input_stream(
      InputDevice{1, 0, nullptr}, InputConfig{1, 48000, SampleFormat::kFloat32}, [](std::span<const float>) {},
      [](const std::string&) {});
  ASSERT_TRUE(built.ok());
  store_capture(*state_->current, MicCapture{std::shared_ptr<InputStream>(std::move(*built))});
  EXPECT_TRUE(first->released);
  EXPECT_FALSE(fake_->last_stream()->released);
  stop_capture(*state_);
  EXPECT_TRUE(fake_->last_stream()->released);
}

TEST_F(CaptureTest, CallbacksOnTheLibrarysThreadStopWithTheStopAndLoseNothingBefore) {
  fake_->devices = {FakeDevice::mic("Mic", 48000, 2)};
  fake_->default_index = 0;
  fake_->auto_cycle_frames = 256;
  ASSERT_TRUE(start("mic").ok());
  ASSERT_TRUE(wait_chunks(8));
  stop_capture(*state_);
  const size_t after_stop = chunk_count();
  EXPECT_TRUE(fake_->last_stream()->released);
  EXPECT_EQ(chunk_count(), after_stop);
  auto c = chunks();
  uint32_t expect = 0;
  for (const auto& chunk : c) {
    ASSERT_EQ(chunk.samples.size(), 1920u);
    for (float s : chunk.samples) {
      ASSERT_EQ(s, static_cast<float>(expect & 0xFFFFF));
      ++expect;
    }
  }
}

TEST_F(CaptureTest, CommandsRunThroughTheCommandTable) {
  fake_->devices = {FakeDevice::mic("Built-in", 48000, 1), FakeDevice::mic("USB", 44100, 1)};
  fake_->default_index = 0;

  auto listed = call(*app_, "list_audio_devices");
  ASSERT_TRUE(listed.ok) << listed.value;
  EXPECT_EQ(listed.value,
            json::parse(R"([{"id":"Built-in","name":"Built-in","device_type":"capture","is_default":true},)"
                        R"({"id":"USB","name":"USB","device_type":"capture","is_default":false}])"));

  auto started = call(*app_, "start_audio_capture", {{"mode", "mic"}, {"deviceId", "USB"}, {"source", nullptr}});
  ASSERT_TRUE(started.ok) << started.value;
  EXPECT_TRUE(started.value.is_null());
  fake_->last_stream()->cycle(zeros(882));
  ASSERT_EQ(chunk_count(), 1u);
  EXPECT_EQ(chunks()[0].source, "mic");
  EXPECT_EQ(chunks()[0].sample_rate, 44100u);

  // The label is not used: a stop ends whatever runs.
  auto stopped = call(*app_, "stop_audio_capture", {{"source", "loopback"}});
  ASSERT_TRUE(stopped.ok);
  EXPECT_TRUE(stopped.value.is_null());
  EXPECT_TRUE(fake_->last_stream()->released);
  EXPECT_FALSE(running());

  auto failed = call(*app_, "start_audio_capture", {{"mode", "mic"}, {"deviceId", "built-in"}});
  ASSERT_FALSE(failed.ok);
  EXPECT_EQ(failed.value, "Device not found: built-in");

  fake_->enumerate_error = "host gone";
  auto list_failed = call(*app_, "list_audio_devices");
  ASSERT_FALSE(list_failed.ok);
  EXPECT_EQ(list_failed.value, "Failed to enumerate input devices: host gone");

  EXPECT_TRUE(call(*app_, "stop_audio_capture").ok);
  EXPECT_FALSE(call(*app_, "start_audio_capture", {{"deviceId", "USB"}}).ok);
}

// A later start or stop that begins while a microphone start is still building overtakes it: before
// the stream is built nothing is built, after that the stream is released; the start answers
// success either way and only the overtaker's outcome remains.
TEST_F(CaptureTest, AnOvertakenMicStartKeepsNothing) {
  struct Case {
    const char* what;
    bool at_start;  // overtaken once its stream is built, else while it reads the configuration
    bool by_start;  // by a start of device B, else by a stop
  } cases[] = {
      {"stop before build", false, false},
      {"stop after build", true, false},
      {"start before build", false, true},
      {"start after build", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake_ = std::make_shared<testing::FakeAudioInput>();
    fake_->devices = {FakeDevice::mic("A", 48000, 1), FakeDevice::mic("B", 48000, 1)};
    bool fired = false;
    std::optional<Result<void>> overtaker;
    auto overtake = [&] {
      if (std::exchange(fired, true)) return;
      if (c.by_start) {
        overtaker = start("mic", std::string("B"));
      } else {
        stop_capture(*state_);
        overtaker = ok();
      }
    };
    (c.at_start ? fake_->on_start : fake_->on_config) = overtake;
    clear_chunks();

    auto r = start("mic", std::string("A"));
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_TRUE(overtaker.has_value());
    ASSERT_TRUE(overtaker->ok()) << overtaker->error();

    std::vector<std::shared_ptr<testing::FakeStreamRecord>> of_a, of_b;
    for (auto& s : fake_->streams()) (s->device == 0 ? of_a : of_b).push_back(s);
    EXPECT_EQ(of_a.size(), c.at_start ? 1u : 0u) << "a stream is built only before the start is overtaken";
    for (auto& s : of_a) EXPECT_TRUE(s->released);
    EXPECT_EQ(running(), c.by_start);
    EXPECT_EQ(slot_empty(), !c.by_start);
    if (c.by_start) {
      ASSERT_EQ(of_b.size(), 1u);
      EXPECT_FALSE(of_b[0]->released);
      of_b[0]->cycle(zeros(960));
      EXPECT_EQ(chunk_count(), 1u);
    }
    stop_capture(*state_);
    for (auto& s : fake_->streams()) EXPECT_TRUE(s->released);
  }
}

// A stop sent while a start's stream is already delivering, on another thread: once both have
// answered nothing runs, nothing is held and nothing more is emitted.
TEST_F(CaptureTest, AStopThatOvertakesAStartInFlightLeavesNothingRunning) {
  fake_->devices = {FakeDevice::mic("Mic", 48000, 1)};
  fake_->default_index = 0;
  fake_->auto_cycle_frames = 256;
  std::promise<void> in_flight, stopped;
  auto stopped_answer = stopped.get_future().share();
  fake_->on_start = [&] {
    in_flight.set_value();
    stopped_answer.wait();
  };
  std::optional<Result<void>> started;
  std::thread starter([&] { started = start_audio_capture(*app_, *state_, "mic", std::nullopt, std::string("mic")); });
  in_flight.get_future().wait();
  EXPECT_TRUE(stop_audio_capture(*state_, std::nullopt).ok());
  stopped.set_value();
  starter.join();
  ASSERT_TRUE(started.has_value());
  EXPECT_TRUE(started->ok()) << started->error();

  ASSERT_EQ(fake_->streams().size(), 1u);
  EXPECT_TRUE(fake_->last_stream()->released);
  EXPECT_FALSE(fake_->last_stream()->started);
  EXPECT_TRUE(slot_empty());
  EXPECT_FALSE(running());
  const size_t after = chunk_count();
  fake_->last_stream()->cycle(zeros(960));
  EXPECT_EQ(chunk_count(), after);
}

// A stop whose stream is slow to close holds only what must wait for it: a start still in flight,
// overtaken meanwhile, answers before the close ends and builds nothing.
TEST_F(CaptureTest, ASlowReleaseDoesNotHoldAnOvertakenStartInFlight) {
  fake_->devices = {FakeDevice::mic("A", 48000, 1), FakeDevice::mic("B", 48000, 1)};
  std::promise<void> first_in_flight, releasing, let_go;
  auto releasing_seen = releasing.get_future().share();
  auto let_go_seen = let_go.get_future().share();
  std::atomic<int> configs{0}, releases{0};
  fake_->on_config = [&] {
    if (configs.fetch_add(1) != 0) return;
    first_in_flight.set_value();
    releasing_seen.wait();
  };
  fake_->on_release = [&] {
    if (releases.fetch_add(1) != 0) return;
    releasing.set_value();
    let_go_seen.wait();
  };

  auto first = std::async(std::launch::async, [&] { return start("mic", std::string("A")); });
  first_in_flight.get_future().wait();
  ASSERT_TRUE(start("mic", std::string("B")).ok());  // overtakes the first and stores its stream
  auto stopper = std::async(std::launch::async, [&] { stop_capture(*state_); });
  releasing_seen.wait();

  // Bounded only so that a fault fails instead of hanging; an uncontended start takes microseconds.
  const bool answered = first.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  let_go.set_value();
  stopper.wait();
  ASSERT_TRUE(answered) << "the overtaken start waited for another capture's release";
  auto r = first.get();
  EXPECT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(fake_->streams().size(), 1u) << "only the overtaking start built a stream";
  EXPECT_EQ(fake_->last_stream()->device, 1u);
  EXPECT_TRUE(fake_->last_stream()->released);
  EXPECT_TRUE(slot_empty());
  EXPECT_FALSE(running());
}

// Stops that overlap answer only once every capture taken out before them is released.
TEST_F(CaptureTest, AStopAnswersOnlyAfterAnEarlierStopsReleaseEnds) {
  fake_->devices = {FakeDevice::mic("Mic", 48000, 1)};
  fake_->default_index = 0;
  ASSERT_TRUE(start("mic").ok());
  std::promise<void> releasing, let_go;
  auto let_go_seen = let_go.get_future().share();
  std::atomic<int> releases{0};
  fake_->on_release = [&] {
    if (releases.fetch_add(1) != 0) return;
    releasing.set_value();
    let_go_seen.wait();
  };
  auto first = std::async(std::launch::async, [&] { stop_capture(*state_); });
  releasing.get_future().wait();
  auto generation = [&] {
    std::lock_guard lock(state_->current->mu);
    return state_->current->generation;
  };
  const uint64_t before = generation();
  std::atomic<bool> second_answered{false};
  auto second = std::async(std::launch::async, [&] {
    stop_capture(*state_);
    second_answered = true;
    return fake_->last_stream()->released.load();
  });
  // The second stop has begun once it has bumped the generation; it must not answer yet.
  while (generation() == before) std::this_thread::yield();
  EXPECT_FALSE(second_answered.load());
  let_go.set_value();
  first.wait();
  EXPECT_TRUE(second.get()) << "the second stop answered while the first capture was still releasing";
}

}  // namespace
}  // namespace tovali::audio_mac
