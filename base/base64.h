// Base64, standard alphabet, padded. Decoding is strict: any deviation is an error with its reason.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tovali::base64 {

constexpr size_t encoded_size(size_t n) { return (n + 2) / 3 * 4; }

// Appends the encoding of `bytes` to `out`.
void encode_append(std::span<const uint8_t> bytes, std::string& out);
std::string encode(std::span<const uint8_t> bytes);
inline std::string encode(std::string_view bytes) {
  return encode(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// Decodes into `out` (replacing its contents).
Result<void> decode_into(std::string_view text, std::vector<uint8_t>& out);
Result<std::vector<uint8_t>> decode(std::string_view text);

}  // namespace tovali::base64
