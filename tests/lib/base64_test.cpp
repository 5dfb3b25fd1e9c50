/*
 * Checks base64::encode against the standard test vectors and that decode reverses each one. It
 * round-trips a buffer holding every byte value, and requires malformed text to fail with an error
 * naming why.
 */
#include "src/lib/base/base64.h"

#include <gtest/gtest.h>

namespace tovali {
namespace {

TEST(Base64, EncodesRfc4648Vectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"foobarbazqu", "Zm9vYmFyYmF6cXU="}};
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(base64::encode(in), out) << in;
    auto back = base64::decode(out);
    ASSERT_TRUE(back.ok()) << out;
    EXPECT_EQ(std::string(back->begin(), back->end()), in);
  }
}

TEST(Base64, RoundTripsEveryByteValue) {
  std::vector<uint8_t> all(256 * 3 + 1);
  // Since 7 is odd, i * 7 modulo 256 visits every byte value in each run of 256 indexes. The 769
  // bytes leave one byte over, so the encoding ends in padding.
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i * 7);
  auto back = base64::decode(base64::encode(all));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, all);
}

// Reasons checked: a length that is not a multiple of 4, a character outside the alphabet or "="
// placed too early, and a final character whose unused bits are not zero.
TEST(Base64, RejectsMalformedTextWithItsReason) {
  const std::pair<std::string, std::string> cases[] = {
      {"Zg=", "length"},  {"Zm9v!A==", "character"}, {"Z===", "character"},
      {"Zh==", "padding"}, {"Zm9=Zm9v", "character"}, {"Zm 9v", "length"}};
  for (const auto& [in, reason] : cases) {
    auto r = base64::decode(in);
    ASSERT_FALSE(r.ok()) << in;
    EXPECT_NE(r.error().find(reason), std::string::npos) << in << ": " << r.error();
  }
}

}  // namespace
}  // namespace tovali
