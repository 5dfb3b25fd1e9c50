// The float samples an audio-chunk event carries, for tests that check what was captured.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/base64.h"

namespace tovali::testing {

// Little-endian 32-bit floats from the Base64 text; a test failure when it does not decode.
inline std::vector<float> decode_samples(const std::string& b64) {
  auto bytes = base64::decode(b64);
  EXPECT_TRUE(bytes.ok());
  if (!bytes.ok()) return {};
  EXPECT_EQ(bytes->size() % 4, 0u);
  std::vector<float> out(bytes->size() / 4);
  std::memcpy(out.data(), bytes->data(), out.size() * 4);
  return out;
}

// The samples of one event payload (any JSON type with at()).
template <class Json>
std::vector<float> samples_of(const Json& chunk) {
  return decode_samples(chunk.at("samples_b64").template get<std::string>());
}

}  // namespace tovali::testing
