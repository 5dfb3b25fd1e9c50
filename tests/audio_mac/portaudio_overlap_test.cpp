// The real PortAudio in this process, over the test's own ALSA devices: enumerations and starts
// that overlap each see the whole device list, and a held device stays usable.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <fstream>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "src/app/app_context.h"
#include "src/app/run.h"
#include "src/audio_mac/audio_capture.h"
#include "src/audio_mac/audio_input.h"
#include "tests/audio_mac/alsa_fixture.h"

namespace tovali::audio_mac {
namespace {

using testing::AlsaFixture;
using testing::kToneDevice;

// No window; chunks are only counted (the unpaced test device delivers them as fast as it can).
class CountingBackend final : public shell::Backend {
 public:
  // No window is made, and emitted events are only counted. run_loop calls on_ready once and
  // returns 0, and run_on_main runs the function at once on the caller's thread.
  std::shared_ptr<shell::WindowBackend> create_window(const shell::WindowConfig&) override { return nullptr; }
  void emit_to_pages(std::string_view, const std::string&) override { events.fetch_add(1); }
  int run_loop(const std::function<void()>& on_ready) override {
    on_ready();
    return 0;
  }
  void request_exit(int) override {}
  void run_on_main(std::function<void()> f) override { f(); }
  std::atomic<size_t> events{0};
};

// Renders a list as ordered JSON, or as its error text, so lists compare as strings and any
// failure shows in the assertion message.
std::string dump(const Result<std::vector<MacAudioDeviceInfo>>& list) {
  return list ? ordered_json(*list).dump() : "error: " + list.error();
}

class OverlappingPortAudio : public ::testing::Test {
 protected:
  // One configuration per process, set before PortAudio first reads it.
  static void SetUpTestSuite() {
    // The fixture lives for the whole suite. It is created with new and deleted in
    // TearDownTestSuite, so every test shares one ALSA configuration and one set of variables.
    alsa_ = new AlsaFixture;
    for (const auto& entry : alsa_->env()) {
      // Each entry is split at its first '=', so "A=B=C" sets A to "B=C". The last argument to
      // setenv overwrites any value already set.
      const auto eq = entry.find('=');
      setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
    }
  }
  static void TearDownTestSuite() {
    delete alsa_;
    alsa_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(alsa_->ok());
    // Each test builds and runs a fresh app with the counting backend and takes its
    // AudioCaptureState. It records the undisturbed list in quiet_, which every overlapping list
    // must then equal.
    auto built = assemble_builder().build(build_app_context(), std::make_unique<CountingBackend>());
    ASSERT_TRUE(built.ok()) << built.error();
    app_ = std::move(*built);
    ASSERT_EQ(app_->run_for_test(), 0);
    state_ = app_->state<AudioCaptureState>();
    ASSERT_TRUE(state_);
    quiet_ = list_audio_devices(*state_);
    ASSERT_TRUE(quiet_.ok()) << quiet_.error();
    ASSERT_NE(dump(quiet_).find(kToneDevice), std::string::npos) << dump(quiet_);
  }
  void TearDown() override {
    // Stops any capture a failed assertion left running, so the next test starts idle.
    if (state_) stop_capture(*state_);
  }

  static AlsaFixture* alsa_;
  std::unique_ptr<shell::App> app_;
  std::shared_ptr<AudioCaptureState> state_;
  // Starts as an error, so a list that was never taken cannot compare equal to a real one.
  Result<std::vector<MacAudioDeviceInfo>> quiet_ = err("not listed");
};
AlsaFixture* OverlappingPortAudio::alsa_ = nullptr;

TEST_F(OverlappingPortAudio, ListsAndAStartSentTogetherEachSeeEveryDevice) {
  constexpr int kRounds = 40, kLists = 3;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<Result<std::vector<MacAudioDeviceInfo>>> lists(kLists, err("not run"));
    std::optional<Result<void>> started;
    // The latch counts the three list threads plus the start thread, so all four calls are
    // released together.
    std::latch go(kLists + 1);
    std::vector<std::thread> threads;
    for (int i = 0; i < kLists; ++i)
      threads.emplace_back([&, i] {
        go.arrive_and_wait();
        lists[static_cast<size_t>(i)] = list_audio_devices(*state_);
      });
    threads.emplace_back([&] {
      go.arrive_and_wait();
      started = start_audio_capture(*app_, *state_, "mic", std::string(kToneDevice), std::string("mic"));
    });
    for (auto& t : threads) t.join();
    for (const auto& list : lists) EXPECT_EQ(dump(list), dump(quiet_)) << "round " << round;
    ASSERT_TRUE(started.has_value());
    EXPECT_TRUE(started->ok()) << "round " << round << ": " << started->error();
    // Each round ends stopped, so the next round's start begins from idle.
    ASSERT_TRUE(stop_audio_capture(*state_, std::nullopt).ok());
  }
}

TEST_F(OverlappingPortAudio, ABurstOfListsWhileCapturingAndIdleAllSeeEveryDevice) {
  constexpr int kLists = 32;
  // The same burst runs twice: first idle, then while the default device (the nullopt id) is
  // capturing.
  for (const bool capturing : {false, true}) {
    if (capturing) {
      ASSERT_TRUE(start_audio_capture(*app_, *state_, "mic", std::nullopt, std::string("mic")).ok());
    }
    std::vector<Result<std::vector<MacAudioDeviceInfo>>> lists(kLists, err("not run"));
    std::latch go(kLists);
    std::vector<std::thread> threads;
    for (int i = 0; i < kLists; ++i)
      threads.emplace_back([&, i] {
        go.arrive_and_wait();
        lists[static_cast<size_t>(i)] = list_audio_devices(*state_);
      });
    for (auto& t : threads) t.join();
    for (const auto& list : lists) EXPECT_EQ(dump(list), dump(quiet_)) << (capturing ? "capturing" : "idle");
    ASSERT_TRUE(stop_audio_capture(*state_, std::nullopt).ok());
  }
}

// A device that appears later is listed once nobody holds the old enumeration; a handle held
// across that change keeps working.
TEST_F(OverlappingPortAudio, AHeldDeviceSurvivesALaterEnumerationThatSeesANewDevice) {
  // The enumeration comes straight from the PortAudio input. While held is alive, the tone handle
  // taken from it stays valid.
  auto input = portaudio_input();
  auto held = input->input_devices();
  ASSERT_TRUE(held.ok()) << held.error();
  std::optional<InputDevice> tone;
  for (const auto& d : *held)
    if (auto name = input->device_name(d); name && *name == kToneDevice) tone = d;
  ASSERT_TRUE(tone.has_value());

  {
    // Appends a new null PCM to the fixture's ALSA configuration. The inner scope closes the
    // stream, so the text is written before the next list.
    std::ofstream conf(alsa_->config_path(), std::ios::app);
    conf << "pcm.tovali_test_new { type null }\n";
  }
  // While the old enumeration is still held, a new list must still succeed, and the held handle
  // must still give its name and a one-channel default configuration.
  EXPECT_TRUE(list_audio_devices(*state_).ok());
  auto name = input->device_name(*tone);
  ASSERT_TRUE(name.ok()) << name.error();
  EXPECT_EQ(*name, kToneDevice);
  auto config = input->default_input_config(*tone);
  ASSERT_TRUE(config.ok()) << config.error();
  EXPECT_EQ(config->channels, 1);

  // Dropping both the held list and the handle lets the next enumeration see the new device beside
  // the tone device.
  held = err("released");
  tone.reset();
  const auto later = dump(list_audio_devices(*state_));
  EXPECT_NE(later.find("tovali_test_new"), std::string::npos) << later;
  EXPECT_NE(later.find(kToneDevice), std::string::npos) << later;
}

}  // namespace
}  // namespace tovali::audio_mac
