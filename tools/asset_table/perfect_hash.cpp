/*
 * Builds a hash-and-displace perfect hash over a distinct key set. For one seed, try_seed hashes
 * every key, groups keys into buckets of about five, and gives each bucket, largest first, the
 * first displacement pair (d1, d2) that sends all its keys to slots that are free and distinct
 * from each other. If any bucket cannot be placed, the seed is dropped and build_perfect_hash
 * tries the next of up to 64 derived seeds. n keys fill exactly n slots, so the table has no empty
 * slots.
 */
#include "tools/asset_table/perfect_hash.h"

#include <algorithm>
#include <numeric>
#include <unordered_set>

#include "base/asset_hash.h"

namespace tovali::assetgen {
namespace {

constexpr size_t kKeysPerBucket = 5;
constexpr int kSeedAttempts = 64;

bool try_seed(const std::vector<std::string>& keys, uint64_t seed, PerfectHash& out) {
  const auto n = static_cast<uint32_t>(keys.size());
  // Bucket count rounds up: 12 keys give (12 + 4) / 5 = 3 buckets.
  const size_t buckets = (keys.size() + kKeysPerBucket - 1) / kKeysPerBucket;
  std::vector<assets::HashParts> parts(n);
  std::vector<std::vector<uint32_t>> members(buckets);
  for (uint32_t i = 0; i < n; ++i) {
    parts[i] = assets::split_hash(assets::key_hash(keys[i], seed));
    members[parts[i].bucket % buckets].push_back(i);
  }
  std::vector<size_t> order(buckets);
  std::iota(order.begin(), order.end(), 0);
  // Largest buckets go first, while most slots are still free. The stable sort keeps equal-sized
  // buckets in index order, so a seed always yields the same result.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return members[a].size() > members[b].size(); });

  std::vector<bool> taken(n, false);
  // Bumping gen per tried pair avoids clearing the array; a slot already stamped with gen belongs
  // to an earlier key of the same bucket, which catches two keys of one bucket landing together.
  std::vector<uint32_t> generation(n, 0);  // marks slots tried for the current pair
  uint32_t gen = 0;
  out.seed = seed;
  out.displacements.assign(buckets, {});
  out.slot_of_key.assign(n, 0);
  for (size_t b : order) {
    const auto& m = members[b];
    if (m.empty()) continue;
    bool placed = false;
    // At most n * n pairs are tried per bucket before the seed is given up.
    for (uint32_t d1 = 0; d1 < n && !placed; ++d1) {
      for (uint32_t d2 = 0; d2 < n && !placed; ++d2) {
        ++gen;
        bool fits = true;
        for (uint32_t k : m) {
          uint32_t s = assets::slot_of(parts[k], d1, d2, n);
          if (taken[s] || generation[s] == gen) {
            fits = false;
            break;
          }
          generation[s] = gen;
        }
        if (!fits) continue;
        for (uint32_t k : m) {
          uint32_t s = assets::slot_of(parts[k], d1, d2, n);
          taken[s] = true;
          out.slot_of_key[k] = s;
        }
        out.displacements[b] = {d1, d2};
        placed = true;
      }
    }
    // out is left partly filled; the next attempt reassigns every field before use.
    if (!placed) return false;
  }
  return true;
}

}  // namespace

Result<PerfectHash> build_perfect_hash(const std::vector<std::string>& keys) {
  std::unordered_set<std::string_view> seen;
  for (const auto& k : keys)
    if (!seen.insert(k).second) return err("duplicate key: " + k);
  PerfectHash ph;
  // No keys gives seed 0 and empty vectors without any search.
  if (keys.empty()) return ph;
  if (keys.size() > UINT32_MAX / 2) return err("too many keys");
  for (int attempt = 0; attempt < kSeedAttempts; ++attempt) {
    // Seeds depend only on the attempt number, so the same key set always produces the same table.
    uint64_t seed = assets::mix64(0x5eed0000ULL + static_cast<uint64_t>(attempt));
    if (try_seed(keys, seed, ph)) return ph;
  }
  return err("no perfect hash found for " + std::to_string(keys.size()) + " keys");
}

}  // namespace tovali::assetgen
