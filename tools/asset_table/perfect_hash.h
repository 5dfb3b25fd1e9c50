// Hash-and-displace perfect hashing over a fixed key set: one hash and one key comparison per look-up.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/asset_table_format.h"
#include "base/result.h"

namespace tovali::assetgen {

struct PerfectHash {
  uint64_t seed = 0;
  std::vector<assets::Displacement> displacements;  // one pair per bucket
  std::vector<uint32_t> slot_of_key;                // slot of keys[i]
};

// Keys must be distinct. About five keys share a bucket.
Result<PerfectHash> build_perfect_hash(const std::vector<std::string>& keys);

}  // namespace tovali::assetgen
