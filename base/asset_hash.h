// The index hash of the asset table. The generator and the look-up must compute the same values.
#pragma once

#include <cstdint>
#include <string_view>

namespace tovali::assets {

struct HashParts {
  uint32_t bucket;  // selects the displacement pair (modulo the bucket count)
  uint32_t f1, f2;  // combined with the pair into the slot
};

constexpr uint64_t mix64(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

// One pass over the key: seeded FNV-1a, then a finaliser so that all 64 bits are usable.
constexpr uint64_t key_hash(std::string_view key, uint64_t seed) {
  uint64_t h = 0xcbf29ce484222325ULL ^ mix64(seed);
  for (char c : key) {
    h ^= static_cast<uint8_t>(c);
    h *= 0x100000001b3ULL;
  }
  return mix64(h ^ key.size());
}

constexpr HashParts split_hash(uint64_t h) {
  uint64_t h2 = mix64(h ^ 0x9e3779b97f4a7c15ULL);
  return {static_cast<uint32_t>(h >> 32), static_cast<uint32_t>(h), static_cast<uint32_t>(h2)};
}

// Slot of a key whose bucket holds the pair (d1, d2), in a table of n entries (n > 0).
constexpr uint32_t slot_of(const HashParts& p, uint32_t d1, uint32_t d2, uint32_t n) {
  return static_cast<uint32_t>((static_cast<uint64_t>(p.f1) * d1 + d2 + p.f2) % n);
}

}  // namespace tovali::assets
