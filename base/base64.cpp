/*
 * Encodes bytes as padded standard Base64 and decodes it strictly. The encoder turns each 12 input
 * bits into two output characters with one lookup in a 4096-entry table. Its fast loops load eight
 * bytes big-endian at a time and use only the top 48 bits, which is six bytes, or eight
 * characters. The decoder maps each character through a 256-entry table in which bytes outside the
 * alphabet map to 0xFF. It decodes whole groups first, then checks the final padded group, and on
 * any error it empties the output and reports the offset.
 */
#include "base/base64.h"

#include <array>
#include <cstring>

namespace tovali::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two output characters for every 12-bit group.
struct PairTable {
  // Indexed by a 12-bit value: entry 0 spells "AA" and entry 4095 spells "//".
  std::array<uint16_t, 4096> pairs{};
  constexpr PairTable() {
    for (int i = 0; i < 4096; ++i) {
      auto hi = static_cast<uint8_t>(kAlphabet[i >> 6]);
      auto lo = static_cast<uint8_t>(kAlphabet[i & 63]);
      pairs[i] = static_cast<uint16_t>(hi | (lo << 8));  // little-endian store order
    }
  }
};
constexpr PairTable kPairs;

// Valid values are 0 to 63 and keep the top two bits clear, which the group check in decode_into
// relies on.
constexpr uint8_t kInvalid = 0xFF;
struct DecodeTable {
  std::array<uint8_t, 256> v{};
  constexpr DecodeTable() {
    for (auto& x : v) x = kInvalid;
    for (int i = 0; i < 64; ++i) v[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
  }
};
constexpr DecodeTable kDecode;

// Reads eight bytes, so every caller must have eight readable bytes at p.
inline uint64_t load_be64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);  // little-endian hosts
}

// Eight characters from the top 48 bits of `x`, in one store.
inline void store_eight(char* out, uint64_t x) {
  // Shifts 52, 40, 28 and 16 pick the four 12-bit groups from the top down. The first group lands
  // in the low 16 bits of w, so memcpy writes its characters first.
  uint64_t w = uint64_t{kPairs.pairs[(x >> 52) & 0xFFF]} | (uint64_t{kPairs.pairs[(x >> 40) & 0xFFF]} << 16) |
               (uint64_t{kPairs.pairs[(x >> 28) & 0xFFF]} << 32) | (uint64_t{kPairs.pairs[(x >> 16) & 0xFFF]} << 48);
  std::memcpy(out, &w, 8);
}

std::string invalid_at(size_t offset, char c) {
  return "invalid Base64 character " + std::to_string(static_cast<unsigned char>(c)) + " at offset " +
         std::to_string(offset);
}

}  // namespace

void encode_append(std::span<const uint8_t> bytes, std::string& out) {
  const size_t n = bytes.size();
  const size_t start = out.size();
  // Sized in advance: 5 input bytes give (5 + 2) / 3 * 4 = 8 characters.
  out.resize(start + encoded_size(n));
  char* dst = out.data() + start;
  const uint8_t* src = bytes.data();
  size_t i = 0;
  // 24 bytes a round; the last load reads two bytes past them, so stop 26 short.
  for (; i + 26 <= n; i += 24, dst += 32) {
    // Each load consumes six bytes; the load at offset 18 reads bytes 18 to 25.
    store_eight(dst, load_be64(src + i));
    store_eight(dst + 8, load_be64(src + i + 6));
    store_eight(dst + 16, load_be64(src + i + 12));
    store_eight(dst + 24, load_be64(src + i + 18));
  }
  // Twelve bytes a round, with the second load reading up to byte 13. For n = 20 this loop runs
  // once, the three-byte loop runs twice and two bytes remain.
  for (; i + 14 <= n; i += 12, dst += 16) {
    store_eight(dst, load_be64(src + i));
    store_eight(dst + 8, load_be64(src + i + 6));
  }
  for (; i + 3 <= n; i += 3, dst += 4) {
    uint32_t a = (uint32_t{src[i]} << 16) | (uint32_t{src[i + 1]} << 8) | src[i + 2];
    uint16_t p = kPairs.pairs[a >> 12], q = kPairs.pairs[a & 0xFFF];
    std::memcpy(dst, &p, 2);
    std::memcpy(dst + 2, &q, 2);
  }
  const size_t rest = n - i;
  // One byte gives two characters, the second with four zero bits, so 0xFF becomes "/w==".
  if (rest == 1) {
    dst[0] = kAlphabet[src[i] >> 2];
    dst[1] = kAlphabet[(src[i] & 3) << 4];
    dst[2] = '=';
    dst[3] = '=';
  } else if (rest == 2) {
    dst[0] = kAlphabet[src[i] >> 2];
    dst[1] = kAlphabet[((src[i] & 3) << 4) | (src[i + 1] >> 4)];
    dst[2] = kAlphabet[(src[i + 1] & 15) << 2];
    dst[3] = '=';
  }
}

std::string encode(std::span<const uint8_t> bytes) {
  std::string out;
  encode_append(bytes, out);
  return out;
}

Result<void> decode_into(std::string_view text, std::vector<uint8_t>& out) {
  out.clear();
  const size_t n = text.size();
  if (n == 0) return ok();
  // "QQ" is refused here; empty input has already decoded to empty output above.
  if (n % 4 != 0) return err("invalid Base64 length " + std::to_string(n) + ": not a multiple of 4");
  size_t pad = 0;
  // Only trailing '=' count as padding, and a '=' anywhere else fails as an invalid character. n
  // is at least 4 here, so n - 2 is in range.
  if (text[n - 1] == '=') pad = (text[n - 2] == '=') ? 2 : 1;
  // "QQ==" gives 3 - 2 = 1 byte.
  out.resize(n / 4 * 3 - pad);
  uint8_t* dst = out.data();
  const auto* src = reinterpret_cast<const uint8_t*>(text.data());
  const size_t full = (pad == 0) ? n : n - 4;
  for (size_t i = 0; i < full; i += 4, dst += 3) {
    uint8_t a = kDecode.v[src[i]], b = kDecode.v[src[i + 1]], c = kDecode.v[src[i + 2]], d = kDecode.v[src[i + 3]];
    if ((a | b | c | d) & 0xC0) {  // an invalid character has the top bits set
      // Rescans the group only to report the offset of the first bad character.
      for (size_t k = i; k < i + 4; ++k)
        if (kDecode.v[src[k]] == kInvalid) {
          out.clear();
          return err(invalid_at(k, text[k]));
        }
    }
    uint32_t v = (uint32_t{a} << 18) | (uint32_t{b} << 12) | (uint32_t{c} << 6) | d;
    dst[0] = static_cast<uint8_t>(v >> 16);
    dst[1] = static_cast<uint8_t>(v >> 8);
    dst[2] = static_cast<uint8_t>(v);
  }
  if (pad > 0) {
    const size_t i = n - 4;
    const size_t data_chars = 4 - pad;
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
      uint8_t x = 0;
      if (k < data_chars) {
        x = kDecode.v[src[i + k]];
        if (x == kInvalid) {
          out.clear();
          return err(invalid_at(i + k, text[i + k]));
        }
      }
      v |= uint32_t{x} << (18 - 6 * k);
    }
    // Bits beyond the last whole byte must be zero. With two pads, 12 data bits carry 8, so "QQ=="
    // decodes to 0x41 while "QR==" fails at offset 1.
    const uint32_t unused_mask = (pad == 2) ? 0xFFFF : 0xFF;
    if (v & unused_mask) {
      out.clear();
      return err("invalid Base64 padding: non-zero bits before '=' at offset " + std::to_string(i + data_chars - 1));
    }
    dst[0] = static_cast<uint8_t>(v >> 16);
    if (pad == 1) dst[1] = static_cast<uint8_t>(v >> 8);
  }
  return ok();
}

Result<std::vector<uint8_t>> decode(std::string_view text) {
  std::vector<uint8_t> out;
  auto r = decode_into(text, out);
  if (!r) return std::move(r).take_error();
  return out;
}

}  // namespace tovali::base64
