// The real PortAudio on this machine, through tovali-headless, over the test's own ALSA devices.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "headless_client.h"
#include "tests/audio_mac/alsa_fixture.h"

namespace {

using tovali::testing::HeadlessClient;
using tovali::testing::json;

using tovali::audio_mac::testing::kToneDevice;

// Decodes standard base64 by shifting each character's six bits into an accumulator and emitting a
// byte whenever eight or more bits are pending; a '=' ends the loop. The bytes are then copied
// into floats in host byte order.
std::vector<float> decode_floats(const std::string& b64) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<uint8_t> bytes;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : b64) {
    if (c == '=') break;
    acc = (acc << 6) | static_cast<uint32_t>(alphabet.find(c));
    bits += 6;
    // Emits the top eight of the pending bits. For example, after two characters twelve bits are
    // pending, one byte goes out and four stay behind for the next character.
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  // Only whole four-byte groups become samples, so 10 decoded bytes give 2 floats and the last 2
  // bytes are dropped.
  std::vector<float> out(bytes.size() / 4);
  std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

class PortAudioCapture : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(alsa_.ok()); }

  // The members are initialised in declaration order, so alsa_ exists before env_ reads its
  // environment, and SetUp then stops the test if the fixture did not come up.
  tovali::audio_mac::testing::AlsaFixture alsa_;
  std::vector<float> tone_ = tovali::audio_mac::testing::test_tone();
  std::vector<std::string> env_ = alsa_.env();
};

TEST_F(PortAudioCapture, ListsTheDeviceAndCapturesItsAudioExactly) {
  HeadlessClient client(env_);
  auto listed = client.call("list_audio_devices", json::object(), "main", std::chrono::seconds(30));
  ASSERT_TRUE(listed.ok) << listed.value;
  ASSERT_TRUE(listed.value.is_array());
  bool found = false;
  std::vector<std::string> defaults;
  for (const auto& d : listed.value) {
    // Every listed device must have its id equal to its name and be a capture device. Exactly one
    // device, named "default", may be marked as the default.
    EXPECT_EQ(d.at("id"), d.at("name"));
    EXPECT_EQ(d.at("device_type"), "capture");
    if (d.at("name") == kToneDevice) found = true;
    if (d.at("is_default").get<bool>()) defaults.push_back(d.at("name"));
  }
  EXPECT_TRUE(found) << listed.value;
  EXPECT_EQ(defaults, std::vector<std::string>{"default"}) << listed.value;

  // An id that is not listed answers an error that echoes the id it was given.
  auto missing = client.call("start_audio_capture", {{"mode", "mic"}, {"deviceId", "TOVALI_TEST_TONE"}});
  ASSERT_FALSE(missing.ok);
  EXPECT_EQ(missing.value, "Device not found: TOVALI_TEST_TONE");

  auto started = client.call("start_audio_capture", {{"mode", "mic"}, {"deviceId", kToneDevice}, {"source", "mic"}},
                             "main", std::chrono::seconds(30));
  ASSERT_TRUE(started.ok) << started.value;

  // The null device runs unpaced, so the tone arrives at once; a few chunks cover its start.
  std::vector<float> got;
  uint32_t rate = 0;
  // Five chunks are read. Each must hold rate/50 mono samples (960 at 48000 Hz), and they are
  // joined in the order they arrive.
  for (int i = 0; i < 5; ++i) {
    auto ev = client.wait_event("audio-chunk", std::chrono::seconds(30));
    ASSERT_TRUE(ev.has_value());
    const auto& p = *ev;
    EXPECT_EQ(p.at("source"), "mic");
    EXPECT_EQ(p.at("channels"), 1);
    rate = p.at("sample_rate").get<uint32_t>();
    auto s = decode_floats(p.at("samples_b64").get<std::string>());
    EXPECT_EQ(s.size(), rate / 50);
    got.insert(got.end(), s.begin(), s.end());
  }
  EXPECT_GT(rate, 0u);
  // The joined samples must be a prefix of the tone, so they can be no longer than it and must
  // match it element by element from the start.
  ASSERT_LE(got.size(), tone_.size());
  EXPECT_TRUE(std::equal(got.begin(), got.end(), tone_.begin())) << "the chunks carry the device's input in order";

  auto stopped = client.call("stop_audio_capture", {{"source", nullptr}}, "main", std::chrono::seconds(30));
  EXPECT_TRUE(stopped.ok) << stopped.value;
  // Closing the client's input must end the process with status 0.
  EXPECT_EQ(client.close_and_wait(std::chrono::seconds(60)), 0);
}

}  // namespace
