// A flood of overlapping device lists, microphone starts and stops sent at once to tovali-headless,
// with the real PortAudio over the test's own unpaced ALSA device.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "headless_client.h"
#include "tests/audio_mac/alsa_fixture.h"

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

struct FloodRun {
  std::vector<json> answers;  // the answer lines, in output order
  size_t events = 0;          // event lines, counted and dropped (the device delivers unpaced)
  std::string err_tail;       // the last part of standard error
  bool exited = false;        // on its own, before the guard
  int status = 0;
  Clock::duration took{};
};

// Runs tovali-headless with `input` written to it on its own thread, until it exits or `guard` passes.
FloodRun run_headless(const std::vector<std::string>& env, std::string input, Clock::duration guard) {
  FloodRun run;
  const auto take_line = [&](std::string_view line) {
    if (line.starts_with("{\"event\"")) {
      ++run.events;
      return;
    }
    json j = json::parse(line, nullptr, false);
    if (j.is_object() && j.contains("id")) run.answers.push_back(std::move(j));
  };
  tovali::testing::HeadlessRun ran = tovali::testing::run_headless(env, std::move(input), guard, take_line, 4096);
  run.err_tail = std::move(ran.err);
  run.exited = ran.exited;
  run.status = ran.status;
  run.took = ran.took;
  return run;
}

// Groups of five lines: a list, a start of the default or the named device, a list, a stop, a list.
std::string flood(long groups) {
  std::string input;
  long id = 0;
  auto line = [&](const char* cmd, json args) {
    input += json{{"id", ++id}, {"cmd", cmd}, {"args", std::move(args)}}.dump() + "\n";
  };
  for (long g = 0; g < groups; ++g) {
    line("list_audio_devices", json::object());
    line("start_audio_capture", {{"mode", "mic"},
                                 {"deviceId", g % 2 ? json(tovali::audio_mac::testing::kToneDevice) : json(nullptr)},
                                 {"source", "mic"}});
    line("list_audio_devices", json::object());
    line("stop_audio_capture", {{"source", nullptr}});
    line("list_audio_devices", json::object());
  }
  return input;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

TEST(PortAudioFlood, AFloodOfListsMicStartsAndStopsIsAnsweredAndEndOfInputExits) {
  tovali::audio_mac::testing::AlsaFixture alsa;
  ASSERT_TRUE(alsa.ok());
  const std::vector<std::string> env = alsa.env();

  // The list with nothing else going on.
  const FloodRun alone =
      run_headless(env, json{{"id", 1}, {"cmd", "list_audio_devices"}, {"args", json::object()}}.dump() + "\n",
                   std::chrono::minutes(10));
  ASSERT_TRUE(alone.exited && alone.answers.size() == 1) << alone.err_tail;
  const json quiet = alone.answers[0].value("ok", json());
  ASSERT_TRUE(quiet.is_array()) << alone.answers[0];
  ASSERT_NE(quiet.dump().find(tovali::audio_mac::testing::kToneDevice), std::string::npos) << quiet;

  // The same mix, small: this machine's pace right now, which bounds the flood.
  constexpr long kSmall = 60, kGroups = 600;
  const FloodRun small = run_headless(env, flood(kSmall), std::chrono::minutes(10));
  ASSERT_TRUE(small.exited) << small.err_tail;
  ASSERT_EQ(small.answers.size(), size_t(5 * kSmall)) << small.err_tail;

  // Ten times the flood's share of the small run's time: a flood that stalls (streams piling up,
  // stops held behind their closes) stays far beyond it, and a busy machine slows both runs.
  const auto guard = small.took * (10 * kGroups / kSmall);
  const FloodRun run = run_headless(env, flood(kGroups), guard);
  ASSERT_TRUE(run.exited) << "still running after " << seconds(run.took) << " s (a small run took "
                          << seconds(small.took) << " s); answers so far: " << run.answers.size() << "\n"
                          << run.err_tail;
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status << "\n" << run.err_tail;
  ASSERT_EQ(run.answers.size(), size_t(5 * kGroups)) << run.err_tail;
  std::vector<bool> seen(5 * kGroups + 1);
  for (const auto& a : run.answers) {
    const long id = a.at("id").get<long>();
    ASSERT_TRUE(id >= 1 && id <= 5 * kGroups && !seen[size_t(id)]) << a.dump();
    seen[size_t(id)] = true;
    ASSERT_TRUE(a.contains("ok")) << a.dump();
    // Ids 1, 3 and 5 of each group of five are lists; starts and stops answer null.
    const long at = (id - 1) % 5;
    if (at == 1 || at == 3) EXPECT_TRUE(a["ok"].is_null()) << a.dump();
    else EXPECT_EQ(a["ok"], quiet) << "id " << id;
  }
}

}  // namespace
