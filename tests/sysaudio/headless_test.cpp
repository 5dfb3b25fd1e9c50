// The computer's sound through tovali-headless over the simulated system: the tap on a current
// system, the screen-capture stream on macOS 14.3, and a stop that ends the chunks.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "headless_client.h"
#include "src/lib/base/base64.h"
#include "tests/support/audio_samples.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tovali::testing::HeadlessClient;
using tovali::testing::json;
using tovali::testing::samples_of;

// Own processes play 1.0 and 2.0 and must not be heard; the music plays left 0.25, right 0.75.
json constant_scenario(const std::string& os, bool helper_plays) {
  // The child's JSON form of a constant signal; channel_step is added per channel, so 0.25 with a
  // step of 0.5 gives 0.25 on the left and 0.75 on the right.
  auto constant = [](double v, double step = 0) {
    return json{{"kind", "constant"}, {"value", v}, {"channel_step", step}};
  };
  // A process responsible to our own, given an output only when helper_plays, so the 14.3 scenario
  // keeps it silent.
  json helper = {
      {"pid", 70001}, {"responsible", "self"}, {"bundle_id", "com.apple.WebKit.WebContent"}, {"running_output", true}};
  if (helper_plays) helper["output"] = constant(2.0);
  // Realtime here, as the child runs freely and no test steps its cycles.
  return {
      {"os_version", os},
      {"realtime", true},
      {"devices", json::array({{{"name", "MacBook Pro Speakers"},
                                {"uid", "BuiltInSpeakerDevice"},
                                {"output_channels", 2},
                                {"default_output", true}}})},
      {"processes", json::array({{{"pid", "self"},
                                  {"bundle_id", "com.corvantide.tovali"},
                                  {"running_output", true},
                                  {"output", constant(1.0)}},
                                 helper,
                                 {{"pid", 70030},
                                  {"bundle_id", "com.apple.Music"},
                                  {"running_output", true},
                                  {"output", constant(0.25, 0.5)}}})},
      {"displays", json::array({{{"id", 1}}})},
      {"applications", json::array({{{"pid", "self"}, {"bundle_id", "com.corvantide.tovali"}, {"name", "Tovali"}},
                                    {{"pid", 70030}, {"bundle_id", "com.apple.Music"}, {"name", "Music"}}})},
  };
}

class HeadlessLoopback : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tovali-sysaudio-XXXXXX";
    // mkdtemp fills in the X's of tmpl in place, so tmpl then holds the path it made.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string scenario_file(const json& scenario) {
    auto path = dir_ / "scenario.json";
    // The stream is a temporary, so the file is closed and complete before the child is started.
    std::ofstream(path) << scenario.dump();
    // The environment entry that points the child at the file.
    return "TOVALI_SIM_SCENARIO=" + path.string();
  }
  // Starts loopback capture, takes `n` chunks, stops, and checks that nothing follows the stop.
  std::vector<json> capture(HeadlessClient& app, size_t n) {
    // A successful start answers ok with a null value.
    auto started = app.call("start_audio_capture", {{"mode", "loopback"}, {"deviceId", nullptr}, {"source", nullptr}});
    EXPECT_TRUE(started.ok) << started.value.dump();
    EXPECT_TRUE(started.value.is_null());
    std::vector<json> got;
    // Stops at the first missing chunk, so fewer than n may come back.
    for (size_t i = 0; i < n; ++i) {
      auto ev = app.wait_event("audio-chunk", 10s);
      if (!ev) {
        ADD_FAILURE() << "no chunk " << i;
        break;
      }
      got.push_back(*ev);
    }
    // The stop is by source, "loopback"; it also answers ok with null.
    auto stopped = app.call("stop_audio_capture", {{"source", "loopback"}});
    EXPECT_TRUE(stopped.ok);
    EXPECT_TRUE(stopped.value.is_null());
    // Whatever was emitted before the stop answered is already in; drain it, then expect silence.
    while (app.wait_event("audio-chunk", 0ms)) {
    }
    // A second stop, with no source, must succeed though nothing is capturing.
    EXPECT_TRUE(app.call("stop_audio_capture", {{"source", nullptr}}).ok);
    // A chunk within the next 300 ms would mean capture outlived the stop.
    EXPECT_FALSE(app.wait_event("audio-chunk", 300ms)) << "a chunk arrived after the stop";
    // Closing standard input must let the child exit with code 0.
    EXPECT_EQ(app.close_and_wait(), 0);
    return got;
  }
  // Samples are interleaved stereo: even indexes left, odd right, so 512 frames give 1024 floats.
  // ASSERT stops this helper at the first wrong sample instead of reporting thousands.
  static void expect_music(const std::vector<json>& chunks, size_t frames) {
    ASSERT_FALSE(chunks.empty());
    for (const auto& c : chunks) {
      EXPECT_EQ(c.at("sample_rate"), 48000);
      EXPECT_EQ(c.at("channels"), 2);
      EXPECT_EQ(c.at("source"), "loopback");
      auto s = samples_of(c);
      ASSERT_EQ(s.size(), frames * 2);
      for (size_t i = 0; i < s.size(); i += 2) {
        ASSERT_EQ(s[i], 0.25f) << i;
        ASSERT_EQ(s[i + 1], 0.75f) << i;
      }
    }
  }
  fs::path dir_;
};

TEST_F(HeadlessLoopback, TheDefaultScenarioDeliversTheSystemSoundThroughTheTap) {
  HeadlessClient app;
  auto chunks = capture(app, 5);
  ASSERT_EQ(chunks.size(), 5u);
  float peak = 0;
  for (const auto& c : chunks) {
    EXPECT_EQ(c.at("sample_rate"), 48000);
    EXPECT_EQ(c.at("channels"), 2);
    EXPECT_EQ(c.at("source"), "loopback");
    auto s = samples_of(c);
    // 512 frames times 2 channels is 1024 floats.
    EXPECT_EQ(s.size(), 1024u) << "one 512-frame stereo cycle per chunk";
    for (float v : s) peak = std::max(peak, std::fabs(v));
  }
  // The music plays a sine of amplitude 0.2; nothing of our own is mixed in.
  EXPECT_GT(peak, 0.05f);
  // A small margin over the amplitude of 0.2 allows for rounding.
  EXPECT_LE(peak, 0.2001f);
}

TEST_F(HeadlessLoopback, TheTapLeavesOutOurProcessAndItsHelpers) {
  // Here the helper plays 2.0, so any sound of it would break the exact 0.25 and 0.75 check.
  HeadlessClient app({scenario_file(constant_scenario("15.1.0", /*helper_plays=*/true))});
  expect_music(capture(app, 4), 512);
}

TEST_F(HeadlessLoopback, MacOs143DeliversThroughTheScreenCaptureStream) {
  HeadlessClient app({scenario_file(constant_scenario("14.3.0", /*helper_plays=*/false))});
  // Chunks through this path carry 1024 frames each, not 512.
  expect_music(capture(app, 4), 1024);
}

}  // namespace
