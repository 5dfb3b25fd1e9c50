// The voice-processing microphone through tovali-headless on the default simulated Mac.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "base/base64.h"
#include "headless_client.h"
#include "tests/support/audio_samples.h"
#include "tovali_sim/sim.h"

namespace {

using namespace std::chrono_literals;
using tovali::testing::HeadlessClient;
using tovali::testing::json;
using tovali::testing::samples_of;

// Waits for `n` chunks of the source "mic" and answers their samples in order.
std::vector<float> mic_samples(HeadlessClient& app, size_t n) {
  std::vector<float> all;
  for (size_t k = 0; k < n; ++k) {
    auto ev = app.wait_event("audio-chunk", 20s);
    EXPECT_TRUE(ev.has_value()) << "chunk " << k;
    if (!ev) break;
    EXPECT_EQ(ev->at("sample_rate"), 48000);
    EXPECT_EQ(ev->at("channels"), 1);
    EXPECT_EQ(ev->at("source"), "mic");
    EXPECT_EQ(ev->at("samples_b64").get<std::string>().size(), 5120u);
    auto s = samples_of(*ev);
    all.insert(all.end(), s.begin(), s.end());
  }
  return all;
}

void expect_stopped(HeadlessClient& app) {
  auto r = app.call("vpio_mic_stop", json::object(), "main", 20s);
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_TRUE(r.value.is_null());
  // The stop answers after the emit thread has ended: every chunk came before the answer.
  while (app.wait_event("audio-chunk", 0ms)) {
  }
  EXPECT_FALSE(app.wait_event("audio-chunk", 300ms).has_value());
}

TEST(HeadlessVpio, DefaultInputDeliversItsSignalAt48kUntilStopped) {
  HeadlessClient app;
  auto r = app.call("vpio_mic_start", {{"deviceLabel", nullptr}}, "main", 20s);
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_TRUE(r.value.is_null());
  const auto got = mic_samples(app, 25);
  ASSERT_EQ(got.size(), 25u * 960);
  // The default input renders at 48 kHz, so its samples pass unchanged, none lost.
  const auto signal = tovali::sim::default_scenario().devices.at(0).input;
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], signal.sample(i, 0, 48000)) << i;
  expect_stopped(app);
  bool started = false;
  for (const auto& line : app.other_lines()) started |= line.find("[VPIO] mic capture started (device ") == 0;
  EXPECT_TRUE(started);
  EXPECT_EQ(app.close_and_wait(), 0);
}

TEST(HeadlessVpio, A44kDeviceChosenByLabelIsInterpolatedTo48k) {
  HeadlessClient app;
  auto r = app.call("vpio_mic_start", {{"deviceLabel", "  usb microphone "}}, "main", 20s);
  ASSERT_TRUE(r.ok) << r.value.dump();
  const auto got = mic_samples(app, 25);
  ASSERT_EQ(got.size(), 25u * 960);
  tovali::sim::Signal usb;
  for (const auto& d : tovali::sim::default_scenario().devices)
    if (d.name == "USB Microphone") usb = d.input;
  ASSERT_GT(usb.frequency, 0);
  // Output n lies at input position n * 44100 / 48000, one input sample late.
  const double step = 44100.0 / 48000.0;
  double worst = 0;
  for (size_t n = 2; n < got.size(); ++n) {
    const double t = (static_cast<double>(n) * step - 1.0) / 44100.0;
    const double want = usb.amplitude * std::sin(2 * M_PI * usb.frequency * t);
    worst = std::max(worst, std::fabs(got[n] - want));
  }
  EXPECT_LT(worst, 1e-3);
  expect_stopped(app);
  EXPECT_EQ(app.close_and_wait(), 0);
}

}  // namespace
