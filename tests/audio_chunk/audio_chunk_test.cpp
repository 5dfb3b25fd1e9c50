// The audio-chunk payload: key order, number form, little-endian float samples in Base64.
#include <gtest/gtest.h>

#include "src/audio_chunk/audio_chunk.h"
#include "tests/support/capture_fixture.h"

namespace tovali::audio_chunk {
namespace {

// The keys follow the struct's field order, and numbers are written as bare integers with no
// decimal point or exponent.
TEST(AudioChunkJson, KeysInOrderAndPlainIntegers) {
  AudioChunkEvent ev{"AACAPw==", 48000, 2, "loopback"};
  EXPECT_EQ(audio_chunk_json(ev), R"({"samples_b64":"AACAPw==","sample_rate":48000,"channels":2,"source":"loopback"})");
}

// 4294967295 and 65535 are the largest 32-bit and 16-bit unsigned values, and they must print in
// full. Quotes, backslashes and newlines in the label are escaped.
TEST(AudioChunkJson, ExtremeNumbersAndEscapedLabel) {
  AudioChunkEvent ev{"", 4294967295u, 65535, "a\"b\\c\n"};
  EXPECT_EQ(audio_chunk_json(ev),
            R"({"samples_b64":"","sample_rate":4294967295,"channels":65535,"source":"a\"b\\c\n"})");
  // A label that is not UTF-8 still gives valid JSON.
  AudioChunkEvent bad{"", 1, 1, std::string("x\xff")};
  EXPECT_TRUE(json::accept(audio_chunk_json(bad)));
}

// Each float's four bytes go lowest first and are then Base64-encoded, so 8 bytes give 12
// characters with one '=' of padding.
TEST(AudioChunkEncoding, FloatsAreLittleEndianIeee) {
  // 1.0f = 0x3F800000, -2.0f = 0xC0000000.
  const float s[] = {1.0f, -2.0f};
  std::string out;
  encode_samples_append(s, out);
  EXPECT_EQ(out, base64::encode(std::string_view("\x00\x00\x80\x3f\x00\x00\x00\xc0", 8)));
  EXPECT_EQ(out, "AACAPwAAAMA=");
}

using audio_mac::testing::CaptureTest;

// One emit form takes ready Base64 and the other takes raw samples; both must produce identical
// payloads. 960 floats are 3840 bytes, which is 3840 / 3 × 4 = 5120 Base64 characters.
TEST_F(CaptureTest, BothEmitFormsSendTheSamePayloadToListenersAndPages) {
  std::vector<float> s(960);
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<float>(i) / 960.0f - 0.5f;
  std::string b64;
  encode_samples_append(s, b64);
  ASSERT_TRUE(emit_audio_chunk(*app_, AudioChunkEvent{b64, 48000, 1, "mic"}).ok());
  ASSERT_TRUE(emit_audio_chunk(*app_, s, 48000, 1, "mic").ok());
  auto c = chunks();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].raw, c[1].raw);
  EXPECT_EQ(c[0].samples, s);
  EXPECT_EQ(c[0].b64_chars, 5120u);
}

}  // namespace
}  // namespace tovali::audio_chunk
