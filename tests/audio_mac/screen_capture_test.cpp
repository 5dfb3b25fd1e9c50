// The screen-capture path over a scripted binding: what the stream is built from, the chunks of
// each delivery, the failures of the start, and the restart after a stream error.
#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "base/io_error.h"
#include "src/audio_mac/screen_capture.h"
#include "tests/audio_mac/fake_sck.h"
#include "tests/support/system_audio_fixture.h"

namespace tovali {
namespace {

using namespace std::chrono_literals;
using audio_mac::ScreenCapture;
using sysaudio_testing::Chunk;
using sysaudio_testing::FakeBinding;
using sysaudio_testing::lines_with;
using sysaudio_testing::SysAudioTest;

// Returns n bytes counting up from first, wrapping at 256: bytes(4, 254) gives 254, 255, 0, 1.
std::vector<uint8_t> bytes(size_t n, uint8_t first) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = uint8_t(first + i);
  return out;
}

class ScreenCaptureTest : public SysAudioTest {
 protected:
  void SetUp() override {
    // fake_ is set first because capture_services hands it out and needs it to be non-null
    // whenever it is called.
    fake_ = std::make_shared<FakeBinding>();
    SysAudioTest::SetUp();
    auto sc = sim::default_scenario();
    sc.os_major = 14, sc.os_minor = 3, sc.os_patch = 0;  // below the tap's version: loopback goes here
    load(sc);
  }
  // The scripted binding, and restart threads the test counts (or refuses).
  audio_mac::CaptureServices capture_services() override {
    audio_mac::CaptureServices services;
    services.screen_capture = fake_;
    // Refuses with the EAGAIN text while refuse_threads_ is set. Otherwise it counts started_
    // under tmu_ and runs body on a detached thread. The thread destroys body before counting
    // done_, so whatever body captured is released before wait_restarts sees the thread as ended.
    services.start_restart_thread = [this](std::string_view, std::function<void()> body) -> Result<void> {
      if (refuse_threads_) return err(io_error_text(EAGAIN));
      std::lock_guard l(tmu_);
      ++started_;
      std::thread([this, body = std::move(body)]() mutable {
        body();
        body = nullptr;
        std::lock_guard l(tmu_);
        ++done_;
        tcv_.notify_all();
      }).detach();
      return ok();
    };
    return services;
  }
  void TearDown() override {
    // Restart threads must end before stop_capture and the leak counts run, so no detached thread
    // touches the state afterwards. Streams, outputs and sample buffers must all be back at zero.
    EXPECT_TRUE(wait_restarts());
    audio_mac::stop_capture(*state_);
    auto live = fake_->live();
    EXPECT_EQ(live.streams, 0) << "streams left behind";
    EXPECT_EQ(live.outputs, 0) << "outputs left behind";
    EXPECT_EQ(live.sample_buffers, 0) << "sample buffers not released";
    SysAudioTest::TearDown();
  }
  // Every restart thread started so far has ended.
  bool wait_restarts(std::chrono::seconds timeout = 20s) {
    std::unique_lock l(tmu_);
    // Returns false if the timeout passes while some started thread has not yet counted itself
    // done.
    return tcv_.wait_for(l, timeout, [&] { return done_ == started_; });
  }
  int restarts() {
    std::lock_guard l(tmu_);
    return started_;
  }
  uint64_t current_serial() {
    // Read under the slot's mutex. It gives 0 when the slot is empty or holds a capture that is
    // not a ScreenCapture, so 0 never names a live screen stream.
    std::lock_guard l(state_->current->mu);
    if (!state_->current->capture) return 0;
    auto* s = std::get_if<ScreenCapture>(&*state_->current->capture);
    return s ? s->serial() : 0;
  }
  // Clears the chunks seen so far, then delivers the entries as Audio output. null_data marks, by
  // index, the entries that carry no data.
  std::vector<Chunk> deliver_and_collect(std::vector<std::vector<uint8_t>> entries, std::vector<bool> null_data = {}) {
    clear_chunks();
    fake_->deliver(std::move(entries), audio_mac::sck::OutputType::Audio, std::move(null_data));
    return chunks();  // the fake delivers on this thread, and the application's listeners run inside emit
  }

  std::shared_ptr<FakeBinding> fake_;
  bool refuse_threads_ = false;
  std::mutex tmu_;
  std::condition_variable tcv_;
  int started_ = 0, done_ = 0;
};

TEST_F(ScreenCaptureTest, TheStreamIsAudioOnlyOfTheFirstDisplayWithoutOurOwnApplication) {
  // With displays 7 and 8 the stream is built on 7. Its configuration asks for audio at 48000 Hz
  // stereo with a 2x2 frame, and exactly one content request is made, with both flags false.
  fake_->displays = {7, 8};
  ASSERT_TRUE(start().ok());
  ASSERT_EQ(fake_->created.size(), 1u);
  const auto& made = fake_->created[0];
  EXPECT_EQ(made.display_id, 7u);
  EXPECT_TRUE(made.configuration.captures_audio);
  EXPECT_EQ(made.configuration.sample_rate, 48000u);
  EXPECT_EQ(made.configuration.channel_count, 2u);
  EXPECT_EQ(made.configuration.width, 2u);
  EXPECT_EQ(made.configuration.height, 2u);
  EXPECT_EQ(fake_->content_requests, (std::vector<std::pair<bool, bool>>{{false, false}}));
  EXPECT_TRUE(slot_holds<ScreenCapture>());
  EXPECT_EQ(fake_->live().outputs, 1);
}

TEST_F(ScreenCaptureTest, OnlyExactBundleIdentifierMatchesAreExcluded) {
  using Apps = std::vector<std::optional<std::string>>;
  struct Case {
    const char* name;
    Apps apps;
    Apps excluded;
  };
  const std::string own = "com.corvantide.tovali";
  const std::vector<Case> cases = {
      {"none", {std::string("com.apple.Music"), std::nullopt}, {}},
      {"two", {own, std::string("com.apple.Music"), own}, {own, own}},
      {"different case", {std::string("com.Corvantide.Tovali"), std::string("COM.CORVANTIDE.TOVALI")}, {}},
      {"prefix and longer", {std::string("com.corvantide.tovali.helper"), std::string("com.corvantide.toval")}, {}},
      {"no identifier", {std::nullopt}, {}},
  };
  // Each case starts again over the capture already running and inspects the newest stream. Only
  // exact matches of own are excluded, one for each match, duplicates included. Case variants,
  // longer or shorter ids and missing ids are all kept.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->applications = c.apps;
    ASSERT_TRUE(start().ok());
    ASSERT_FALSE(fake_->created.empty());
    EXPECT_EQ(fake_->created.back().excluded, c.excluded);
    EXPECT_TRUE(slot_holds<ScreenCapture>());
  }
}

TEST_F(ScreenCaptureTest, FindOwnApplicationYieldsEveryMatchInOrder) {
  std::vector<audio_mac::sck::Application> apps = {{std::string("com.corvantide.tovali"), nullptr},
                                                   {std::string("x"), nullptr},
                                                   {std::nullopt, nullptr},
                                                   {std::string("com.corvantide.tovali"), nullptr}};
  auto it = apps.cbegin();
  // Each call returns the next match and leaves the iterator just past it, so successive calls
  // give entry 0, then entry 3, then null with the iterator at the end. The entry without an
  // identifier is passed over.
  EXPECT_EQ(audio_mac::find_own_application(it, apps.cend()), &apps[0]);
  EXPECT_EQ(it, apps.cbegin() + 1);
  EXPECT_EQ(audio_mac::find_own_application(it, apps.cend()), &apps[3]);
  EXPECT_EQ(audio_mac::find_own_application(it, apps.cend()), nullptr);
  EXPECT_EQ(it, apps.cend());
}

TEST_F(ScreenCaptureTest, StartFailuresAnswerTheirTextAndLeaveTheSlotEmpty) {
  struct Case {
    const char* name;
    std::function<void(FakeBinding&)> arrange;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"content refused", [](FakeBinding& f) { f.content_error = "Content unavailable: The user declined TCCs"; },
       "Failed to get shareable content: No shareable content available: Content unavailable: The user declined "
       "TCCs"},
      {"no display", [](FakeBinding& f) { f.displays.clear(); }, "No displays found"},
      {"start refused", [](FakeBinding& f) { f.start_error = "The operation could not be completed"; },
       "Failed to start loopback capture: Failed to start capture: Stream error: The operation could not be "
       "completed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The three fake settings are reset before each case applies its one failure. The expected
    // texts show each layer adding its prefix to the one beneath.
    fake_->content_error.reset();
    fake_->displays = {1};
    fake_->start_error.reset();
    c.arrange(*fake_);
    auto r = start();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_TRUE(slot_empty());
    EXPECT_TRUE(state_->running->load()) << "the start's own flag is left to the caller";
    EXPECT_EQ(fake_->live().streams, 0);
    EXPECT_EQ(fake_->live().outputs, 0);
  }
}

TEST_F(ScreenCaptureTest, ARefusedOutputStillStartsTheStreamButNothingArrives) {
  // With the output refused, the start still succeeds and fills the slot, but deliveries produce
  // no chunk.
  fake_->refuse_output = true;
  ASSERT_TRUE(start().ok());
  EXPECT_TRUE(slot_holds<ScreenCapture>());
  EXPECT_TRUE(deliver_and_collect({bytes(16, 0), bytes(16, 0)}).empty());
}

TEST_F(ScreenCaptureTest, EachDeliveryIsOneChunkOfInterleavedStereo) {
  ASSERT_TRUE(start("desktop").ok());
  struct Case {
    const char* name;
    std::vector<size_t> sizes;
    std::vector<bool> null_data;
    size_t expect_bytes;  // 0: no event
  };
  // With one entry, it goes out unchanged whatever its size. With two or more, only the first two
  // are used: frames are counted in whole 4-byte left samples, each frame is a left sample then a
  // right sample, and a missing right sample is zero. For example, {8, 64} gives 2 frames, or 16
  // bytes, and {3, 64} gives none.
  const std::vector<Case> cases = {
      {"one entry goes out unchanged", {4096}, {}, 4096},
      {"one entry of odd size goes out unchanged", {6}, {}, 6},
      {"equal entries", {4096, 4096}, {}, 8192},
      {"short right", {4096, 4092}, {}, 8192},
      {"odd left", {6, 8}, {}, 8},
      {"long right", {8, 64}, {}, 16},
      {"three entries", {8, 8, 8}, {}, 16},
      {"empty left", {0, 64}, {}, 0},
      {"left under one sample", {3, 64}, {}, 0},
      {"no left data", {8, 8}, {true, false}, 0},
      {"no right data", {8, 8}, {false, true}, 16},
      {"one empty entry", {0}, {}, 0},
      {"one entry without data", {8}, {true}, 0},
      {"no entries", {}, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<uint8_t>> entries;
    // Entry i counts up from 100*i, so left and right bytes differ. sent keeps a copy to compare
    // against.
    for (size_t i = 0; i < c.sizes.size(); ++i) entries.push_back(bytes(c.sizes[i], uint8_t(100 * i)));
    auto sent = entries;
    auto got = deliver_and_collect(entries, c.null_data);
    if (c.expect_bytes == 0) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].sample_rate, 48000u);
    EXPECT_EQ(got[0].channels, 2);
    EXPECT_EQ(got[0].source, "desktop");
    ASSERT_EQ(got[0].bytes.size(), c.expect_bytes);
    if (sent.size() == 1) {
      EXPECT_EQ(got[0].bytes, sent[0]);
      continue;
    }
    // The right channel is present unless null_data marks entry 1. A frame has a right sample only
    // when its four bytes fit inside the right entry.
    const bool right_present = c.null_data.size() < 2 || !c.null_data[1];
    for (size_t f = 0; f < c.expect_bytes / 8; ++f) {
      ASSERT_EQ(std::memcmp(&got[0].bytes[8 * f], &sent[0][4 * f], 4), 0) << "left " << f;
      const bool has_right = right_present && 4 * f + 4 <= sent[1].size();
      std::vector<uint8_t> right(4, 0);
      if (has_right) std::memcpy(right.data(), &sent[1][4 * f], 4);
      ASSERT_EQ(std::memcmp(&got[0].bytes[8 * f + 4], right.data(), 4), 0) << "right " << f;
    }
  }
}

TEST_F(ScreenCaptureTest, ShortRightBufferGivesALastRightSampleOfZero) {
  ASSERT_TRUE(start().ok());
  // 1024 left and 1023 right samples give 1024 frames, or 2048 values. The last frame puts the
  // left 0.5 at 2046 and a zero right at 2047, and 2045 is the previous frame's right sample.
  std::vector<float> left(1024, 0.5f), right(1023, -0.25f);
  std::vector<uint8_t> l(4096), r(4092);
  std::memcpy(l.data(), left.data(), l.size());
  std::memcpy(r.data(), right.data(), r.size());
  auto got = deliver_and_collect({l, r});
  ASSERT_EQ(got.size(), 1u);
  auto s = got[0].samples();
  ASSERT_EQ(s.size(), 2048u);
  EXPECT_EQ(s[2046], 0.5f);
  EXPECT_EQ(s[2045], -0.25f);
  EXPECT_EQ(s[2047], 0.0f);
}

TEST_F(ScreenCaptureTest, NothingIsEmittedForOtherTypesOrAfterRunningIsFalse) {
  ASSERT_TRUE(start().ok());
  // Screen-type deliveries, and deliveries once running is false, emit nothing, yet their sample
  // buffers are still released.
  fake_->deliver({bytes(16, 0), bytes(16, 0)}, audio_mac::sck::OutputType::Screen);
  EXPECT_EQ(chunk_count(), 0u);
  state_->running->store(false);
  fake_->deliver({bytes(16, 0), bytes(16, 0)});
  EXPECT_EQ(chunk_count(), 0u);
  EXPECT_EQ(fake_->live().sample_buffers, 0);
}

TEST_F(ScreenCaptureTest, StopStopsRemovesTheOutputAndReleasesTheStream) {
  // The fake's stop error does not keep stop_capture from removing the output, releasing the
  // stream and emptying the slot.
  fake_->stop_error = "already stopped";  // ignored
  ASSERT_TRUE(start().ok());
  audio_mac::stop_capture(*state_);
  EXPECT_EQ(fake_->stops(), 1);
  EXPECT_EQ(fake_->live().streams, 0);
  EXPECT_EQ(fake_->live().outputs, 0);
  EXPECT_TRUE(slot_empty());
}

TEST_F(ScreenCaptureTest, AStreamErrorRebuildsTheStreamOnce) {
  ASSERT_TRUE(start().ok());
  const uint64_t first = current_serial();
  ::testing::internal::CaptureStderr();
  // The first error sets restarting and logs one [SCK] line. The second, which arrives while
  // restarting is still set, is ignored: there is one restart, the old stream is stopped once, and
  // a second stream with a new non-zero serial takes its place.
  fake_->fail(-3805, "The stream was stopped by the system");
  EXPECT_TRUE(state_->restarting->load());
  fake_->fail(-3805, "again");  // the same stream again, within the wait
  ASSERT_TRUE(wait_restarts());
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(
      lines_with(err, "[SCK]"),
      (std::vector<std::string>{
          "[SCK] loopback restart (source=loopback): SCStreamError -3805: The stream was stopped by the system\n"}));
  EXPECT_EQ(restarts(), 1);
  EXPECT_EQ(fake_->streams_created(), 2u);
  EXPECT_EQ(fake_->stops(), 1);
  EXPECT_EQ(fake_->live().streams, 1);
  EXPECT_FALSE(state_->restarting->load());
  EXPECT_TRUE(state_->running->load());
  EXPECT_NE(current_serial(), 0u);
  EXPECT_NE(current_serial(), first);
  // The rebuilt stream delivers with the same label.
  auto got = deliver_and_collect({bytes(8, 0), bytes(8, 0)});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].source, "loopback");
}

TEST_F(ScreenCaptureTest, TheRebuiltStreamCanRestartAgainLater) {
  ASSERT_TRUE(start().ok());
  // Once a restart completes, its flag is cleared, so a later error restarts again: two restarts
  // and three streams in all.
  fake_->fail(1, "first");
  ASSERT_TRUE(wait_restarts());
  fake_->fail(2, "second");
  ASSERT_TRUE(wait_restarts());
  EXPECT_EQ(restarts(), 2);
  EXPECT_EQ(fake_->streams_created(), 3u);
}

TEST_F(ScreenCaptureTest, AnErrorWhileNotRunningIsDropped) {
  ASSERT_TRUE(start().ok());
  // With running false, an error is dropped: nothing is logged, no restart thread is started, and
  // restarting stays clear.
  state_->running->store(false);
  ::testing::internal::CaptureStderr();
  fake_->fail(1, "late");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(lines_with(err, "[SCK]").empty());
  EXPECT_EQ(restarts(), 0);
  EXPECT_FALSE(state_->restarting->load());
}

TEST_F(ScreenCaptureTest, AStopDuringTheWaitEndsTheRestartWithoutARebuild) {
  ASSERT_TRUE(start().ok());
  // A stop during the restart's wait ends the restart without building a second stream, and the
  // slot stays empty.
  fake_->fail(1, "gone");
  audio_mac::stop_capture(*state_);
  ASSERT_TRUE(wait_restarts());
  EXPECT_EQ(fake_->streams_created(), 1u);
  EXPECT_FALSE(state_->restarting->load());
  EXPECT_TRUE(slot_empty());
}

TEST_F(ScreenCaptureTest, ARebuildThatFindsNoDisplayFailsWithItsLineAndLeavesTheSlotEmpty) {
  ASSERT_TRUE(start().ok());
  {
    // The displays are cleared under the fake's own lock because the rebuild runs on the restart
    // thread.
    std::lock_guard l(fake_->mu);
    fake_->displays.clear();
  }
  ::testing::internal::CaptureStderr();
  fake_->fail(1, "display went away");
  ASSERT_TRUE(wait_restarts());
  std::string err = ::testing::internal::GetCapturedStderr();
  auto lines = lines_with(err, "[SCK]");
  // One line for the restart and one for the failed rebuild. running stays set even though the
  // slot is left empty.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "[SCK] loopback rebuild failed (source=loopback): No displays found\n");
  EXPECT_TRUE(slot_empty());
  EXPECT_TRUE(state_->running->load());
  EXPECT_FALSE(state_->restarting->load());
  EXPECT_EQ(fake_->live().streams, 0);
}

TEST_F(ScreenCaptureTest, ANewCaptureStartedDuringTheWaitIsLeftAlone) {
  ASSERT_TRUE(start("first").ok());
  fake_->fail(1, "gone");
  // The restart finds a newer capture in the slot and leaves it alone, so the serial is unchanged,
  // only two streams exist, and chunks carry the new label.
  ASSERT_TRUE(start("second").ok());  // stops the failed stream and starts another
  const uint64_t second = current_serial();
  ASSERT_TRUE(wait_restarts());
  EXPECT_EQ(current_serial(), second);
  EXPECT_EQ(fake_->streams_created(), 2u);
  auto got = deliver_and_collect({bytes(8, 0), bytes(8, 0)});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].source, "second");
}

TEST_F(ScreenCaptureTest, WithoutARestartThreadTheFlagIsClearedForTheNextError) {
  ASSERT_TRUE(start().ok());
  // When the restart thread cannot be started, restarting is cleared at once, so the next error
  // can try again.
  refuse_threads_ = true;
  fake_->fail(1, "first");
  EXPECT_FALSE(state_->restarting->load());
  refuse_threads_ = false;
  fake_->fail(2, "second");
  ASSERT_TRUE(wait_restarts());
  EXPECT_EQ(restarts(), 1);
  EXPECT_EQ(fake_->streams_created(), 2u);
}

// A start overtaken by a later start or stop keeps nothing of its own. Loopback starts build one at
// a time, so the later start runs on a thread of its own and builds once the first has answered.
TEST_F(ScreenCaptureTest, AStartOvertakenBeforeItsStreamIsBuiltBuildsNone) {
  struct Case {
    const char* overtaker;
    size_t streams;    // created in all
    const char* left;  // the source of the stream left in the slot, or null
  } cases[] = {{"stop", 0, nullptr}, {"start", 1, "second"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.overtaker);
    // Each case starts over: it stops any capture, makes a new fake and rebuilds the app, so
    // stream counts start from zero.
    audio_mac::stop_capture(*state_);
    fake_ = std::make_shared<FakeBinding>();
    ASSERT_NO_FATAL_FAILURE(build_app());
    const bool by_stop = std::string(c.overtaker) == "stop";
    std::optional<Result<void>> second;
    std::thread second_caller;
    auto generation = [&] {
      std::lock_guard l(state_->current->mu);
      return state_->current->generation;
    };
    // The hook runs inside the first start's content request, before its stream is built. In the
    // start case, the yield loop keeps the first start blocked there until the second has passed
    // its own stop.
    fake_->on_content_request = [&] {
      if (by_stop) {
        audio_mac::stop_capture(*state_);
        return;
      }
      // The second start has begun once its stop has moved the generation on twice.
      const uint64_t before = generation();
      second_caller = std::thread([&] { second = start("second"); });
      while (generation() < before + 2) std::this_thread::yield();
    };
    ::testing::internal::CaptureStderr();
    auto first = start("first");
    // Only the start case creates the thread. It is joined before second is read.
    if (second_caller.joinable()) second_caller.join();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(second.has_value(), !by_stop);
    EXPECT_TRUE(first.ok()) << first.error();
    if (second) {
      EXPECT_TRUE(second->ok()) << second->error();
    }
    EXPECT_EQ(fake_->streams_created(), c.streams);
    EXPECT_EQ(fake_->live().streams, c.left ? 1 : 0);
    // Being overtaken is not logged as a failure.
    EXPECT_EQ(lines_with(err, "[SCK]"), std::vector<std::string>{});
    auto got = deliver_and_collect({bytes(8, 0), bytes(8, 0)});
    if (c.left) {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].source, c.left);
    } else {
      EXPECT_TRUE(slot_empty());
      EXPECT_TRUE(got.empty());
    }
  }
}

TEST_F(ScreenCaptureTest, AStartOvertakenWhileItsStreamStartsStopsAndReleasesIt) {
  // A stop run while the first start's stream is starting: the start still answers ok, but the
  // stream is stopped once, then released, the slot is empty and running is false.
  fake_->on_start = [&] { audio_mac::stop_capture(*state_); };
  auto r = start();
  EXPECT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(fake_->streams_created(), 1u);
  EXPECT_EQ(fake_->stops(), 1) << "a started stream is stopped before it is released";
  EXPECT_EQ(fake_->live().streams, 0);
  EXPECT_EQ(fake_->live().outputs, 0);
  EXPECT_TRUE(slot_empty());
  EXPECT_FALSE(state_->running->load());
}

}  // namespace
}  // namespace tovali
