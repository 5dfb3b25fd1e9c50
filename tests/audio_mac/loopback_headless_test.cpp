// The computer's sound through tovali-headless over the simulated system: the tap on a current
// system, the screen-capture stream on macOS 14.3, and a stop that ends the chunks.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/base64.h"
#include "headless_client.h"
#include "tests/support/audio_samples.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tovali::testing::HeadlessClient;
using tovali::testing::HeadlessRun;
using tovali::testing::json;
using tovali::testing::run_headless;
using tovali::testing::samples_of;

// Own processes play 1.0 and 2.0 and must not be heard; the music plays left 0.25, right 0.75.
json constant_scenario(const std::string& os, bool helper_plays) {
  auto constant = [](double v, double step = 0) {
    return json{{"kind", "constant"}, {"value", v}, {"channel_step", step}};
  };
  json helper = {
      {"pid", 70001}, {"responsible", "self"}, {"bundle_id", "com.apple.WebKit.WebContent"}, {"running_output", true}};
  if (helper_plays) helper["output"] = constant(2.0);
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

std::vector<json> answers_in(const std::string& out) {
  std::vector<json> answers;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    json j = json::parse(line, nullptr, false);
    if (j.is_object() && j.contains("id")) answers.push_back(std::move(j));
  }
  return answers;
}

class HeadlessLoopback : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tovali-sysaudio-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string scenario_file(const json& scenario) {
    auto path = dir_ / "scenario.json";
    std::ofstream(path) << scenario.dump();
    return "TOVALI_SIM_SCENARIO=" + path.string();
  }
  // Starts loopback capture, takes `n` chunks, stops, and checks that nothing follows the stop.
  std::vector<json> capture(HeadlessClient& app, size_t n) {
    auto started = app.call("start_audio_capture", {{"mode", "loopback"}, {"deviceId", nullptr}, {"source", nullptr}});
    EXPECT_TRUE(started.ok) << started.value.dump();
    EXPECT_TRUE(started.value.is_null());
    std::vector<json> got;
    for (size_t i = 0; i < n; ++i) {
      auto ev = app.wait_event("audio-chunk", 10s);
      if (!ev) {
        ADD_FAILURE() << "no chunk " << i;
        break;
      }
      got.push_back(*ev);
    }
    auto stopped = app.call("stop_audio_capture", {{"source", "loopback"}});
    EXPECT_TRUE(stopped.ok);
    EXPECT_TRUE(stopped.value.is_null());
    // Whatever was emitted before the stop answered is already in; drain it, then expect silence.
    while (app.wait_event("audio-chunk", 0ms)) {
    }
    EXPECT_TRUE(app.call("stop_audio_capture", {{"source", nullptr}}).ok);
    EXPECT_FALSE(app.wait_event("audio-chunk", 300ms)) << "a chunk arrived after the stop";
    EXPECT_EQ(app.close_and_wait(), 0);
    return got;
  }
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
    EXPECT_EQ(s.size(), 1024u) << "one 512-frame stereo cycle per chunk";
    for (float v : s) peak = std::max(peak, std::fabs(v));
  }
  // The music plays a sine of amplitude 0.2; nothing of our own is mixed in.
  EXPECT_GT(peak, 0.05f);
  EXPECT_LE(peak, 0.2001f);
}

TEST_F(HeadlessLoopback, TheTapLeavesOutOurProcessAndItsHelpers) {
  HeadlessClient app({scenario_file(constant_scenario("15.1.0", /*helper_plays=*/true))});
  expect_music(capture(app, 4), 512);
}

TEST_F(HeadlessLoopback, MacOs143DeliversThroughTheScreenCaptureStream) {
  HeadlessClient app({scenario_file(constant_scenario("14.3.0", /*helper_plays=*/false))});
  expect_music(capture(app, 4), 1024);
}

// Stream periods of 16384 frames at 48 kHz. A stop that slept out the rest of a period, under the
// capture slot's lock, would take up to one period per stop: the flood must end long before a
// quarter of its stops could have done that.
TEST_F(HeadlessLoopback, AFloodOfStartsAndStopsIsAnsweredAndEndOfInputExits) {
  constexpr long kPairs = 3000;
  constexpr uint32_t kFrames = 16384;
  const auto period = std::chrono::duration<double>(double(kFrames) / 48000);
  std::string input;
  for (long i = 0; i < kPairs; ++i) {
    input += json{{"id", 2 * i + 1},
                  {"cmd", "start_audio_capture"},
                  {"args", {{"mode", "loopback"}, {"deviceId", nullptr}, {"source", nullptr}}}}
                 .dump() +
             "\n";
    input += json{{"id", 2 * i + 2}, {"cmd", "stop_audio_capture"}, {"args", {{"source", nullptr}}}}.dump() + "\n";
  }
  // The screen-capture stream; the tap.
  for (const char* os : {"14.3.0", "15.1.0"}) {
    SCOPED_TRACE(os);
    json sc = constant_scenario(os, /*helper_plays=*/false);
    sc["screen_capture_frames"] = kFrames;
    for (auto& d : sc["devices"]) d["buffer_frames"] = kFrames;
    HeadlessRun run =
        run_headless({scenario_file(sc)}, input,
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(period * kPairs / 4));
    ASSERT_TRUE(run.exited) << "still running after " << std::chrono::duration<double>(run.took).count()
                            << " s; answers so far: " << answers_in(run.out).size();
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status;
    auto answers = answers_in(run.out);
    ASSERT_EQ(answers.size(), size_t(2 * kPairs));
    std::vector<bool> seen(2 * kPairs + 1);
    for (const auto& a : answers) {
      const long id = a.at("id").get<long>();
      ASSERT_TRUE(id >= 1 && id <= 2 * kPairs && !seen[id]) << a.dump();
      seen[id] = true;
      EXPECT_TRUE(a.contains("ok") && a["ok"].is_null()) << a.dump();
    }
  }
}

// A scenario file that cannot be used ends the process as it loads, with one line, before any
// call (even one that no stand-in serves) is answered.
TEST_F(HeadlessLoopback, ABadScenarioFileIsReportedOnceBeforeAnyAnswer) {
  const std::string input =
      json{{"id", 1}, {"cmd", "no_such_command"}, {"args", json::object()}}.dump() + "\n" +
      json{{"id", 2}, {"cmd", "start_audio_capture"}, {"args", {{"mode", "loopback"}, {"deviceId", nullptr}}}}.dump() +
      "\n" + json{{"id", 3}, {"cmd", "list_audio_devices"}, {"args", json::object()}}.dump() + "\n";
  const std::string missing = (dir_ / "missing.json").string();
  struct Case {
    std::string path;
    std::optional<std::string> text;  // written to the file; none: the file does not exist
    std::string error;
  } cases[] = {
      {(dir_ / "broken.json").string(), "{\"os_version\": ", "scenario: not valid JSON"},
      {(dir_ / "range.json").string(), R"({"screen_capture_buffers": 4})",
       "scenario.screen_capture_buffers: expected 1, 2 or 3"},
      {missing, std::nullopt, "cannot read " + missing + ": No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    if (c.text) std::ofstream(c.path) << *c.text;
    HeadlessRun run = run_headless({"TOVALI_SIM_SCENARIO=" + c.path}, input, std::chrono::minutes(2));
    ASSERT_TRUE(run.exited);
    EXPECT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGABRT) << run.status;
    EXPECT_EQ(answers_in(run.out).size(), 0u) << run.out;
    const std::string line = "TOVALI_SIM_SCENARIO " + c.path + ": " + c.error + "\n";
    EXPECT_NE(run.err.find(line), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("TOVALI_SIM_SCENARIO"), run.err.rfind("TOVALI_SIM_SCENARIO")) << run.err;
  }
}

}  // namespace
