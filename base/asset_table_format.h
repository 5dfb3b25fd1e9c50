// The embedded asset table's records: what the build-time generator writes and the look-up reads.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace tovali::assets {

struct StoredAsset {
  std::string_view key;            // URL path: "/" first, case kept, no query
  std::span<const uint8_t> value;  // one complete Brotli stream
};

struct Displacement {
  uint32_t d1 = 0, d2 = 0;
};

struct PageHashes {
  std::string_view page;
  std::span<const std::string_view> hashes;
};

// All spans refer to static data. `entries` is in table order, which is slot order: the look-up
// computes a slot and compares one key.
struct AssetTable {
  uint64_t seed = 0;
  std::span<const Displacement> displacements;
  std::span<const StoredAsset> entries;
  std::span<const std::string_view> script_hashes;  // "'sha256-…'" for every key ending in ".js"
  std::span<const PageHashes> page_hashes;
};

}  // namespace tovali::assets
