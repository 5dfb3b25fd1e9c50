// Capture state and commands: stop, restart, replacement, callbacks silenced by a stop, and the
// three commands through the application's command table.
#include <gtest/gtest.h>

#include "tests/audio_mac/capture_fixture.h"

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
  auto built = fake_->build_input_stream(InputDevice{1, 0, nullptr}, InputConfig{1, 48000, SampleFormat::F32},
                                         [](std::span<const float>) {}, [](const std::string&) {});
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
  set_audio_input(fake_);

  auto listed = call(*app_, "list_audio_devices");
  ASSERT_TRUE(listed.ok) << listed.value;
  EXPECT_EQ(listed.value, json::parse(R"([{"id":"Built-in","name":"Built-in","device_type":"capture","is_default":true},)"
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

}  // namespace
}  // namespace tovali::audio_mac
