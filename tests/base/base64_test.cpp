/*
 * Checks the base64 codec against the RFC 4648 vectors, a round trip over every byte value, a
 * bit-by-bit reference encoder across many tail lengths with appending, and decoder refusals that
 * name their reason.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

#include <random>

namespace tovali {
namespace {

TEST(Base64, EncodesRfc4648Vectors) {
  const std::pair<std::string, std::string> cases[] = {{"", ""},
                                                       {"f", "Zg=="},
                                                       {"fo", "Zm8="},
                                                       {"foo", "Zm9v"},
                                                       {"foob", "Zm9vYg=="},
                                                       {"fooba", "Zm9vYmE="},
                                                       {"foobar", "Zm9vYmFy"},
                                                       {"foobarbazqu", "Zm9vYmFyYmF6cXU="}};
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(base64::encode(in), out) << in;
    auto back = base64::decode(out);
    ASSERT_TRUE(back.ok()) << out;
    EXPECT_EQ(std::string(back->begin(), back->end()), in);
  }
}

TEST(Base64, RoundTripsEveryByteValue) {
  // 769 bytes of i*7 mod 256 take every byte value, since 7 is odd, and leave a one-byte tail
  // after 256 full groups.
  std::vector<uint8_t> all(256 * 3 + 1);
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i * 7);
  auto back = base64::decode(base64::encode(all));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, all);
}

// Bit by bit, six at a time: the reference the word-at-a-time encoder must agree with.
std::string reference_encode(const std::vector<uint8_t>& in) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t acc = 0;
  // Counts the low bits of acc not yet turned into a character.
  int bits = 0;
  for (uint8_t b : in) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 6) out += a[(acc >> (bits -= 6)) & 63];
  }
  // A 1- or 2-byte tail leaves 2 or 4 bits, shifted up with zeros into one last character; padding
  // then fills to a multiple of four.
  if (bits > 0) out += a[(acc << (6 - bits)) & 63];
  while (out.size() % 4) out += '=';
  return out;
}

TEST(Base64, AgreesWithTheReferenceOnEveryTailLengthAndAppends) {
  std::mt19937 rng(7);
  // Lengths cover every remainder mod 3 around several block sizes, and encode_append must keep
  // the existing prefix.
  for (size_t n : {0, 1, 2, 3, 4, 5, 6, 11, 12, 13, 14, 15, 16, 17, 25, 26, 27, 28, 100, 7680, 7681, 7682}) {
    std::vector<uint8_t> in(n);
    for (auto& b : in) b = static_cast<uint8_t>(rng());
    std::string got = "prefix";
    base64::encode_append(in, got);
    EXPECT_EQ(got, "prefix" + reference_encode(in)) << n << " bytes";
  }
}

TEST(Base64, RejectsMalformedTextWithItsReason) {
  // Each bad input with a word its error must contain: "Zg=" and "Zm 9v" have lengths not a
  // multiple of four, "Zh==" leaves nonzero unused bits, and misplaced '=' or '!' count as bad
  // characters.
  const std::pair<std::string, std::string> cases[] = {{"Zg=", "length"},         {"Zm9v!A==", "character"},
                                                       {"Z===", "character"},     {"Zh==", "padding"},
                                                       {"Zm9=Zm9v", "character"}, {"Zm 9v", "length"}};
  for (const auto& [in, reason] : cases) {
    auto r = base64::decode(in);
    ASSERT_FALSE(r.ok()) << in;
    EXPECT_NE(r.error().find(reason), std::string::npos) << in << ": " << r.error();
  }
}

}  // namespace
}  // namespace tovali
