// The embedded asset table as the executable holds it, and the asset provider over it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "shell/context.h"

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

// The entry whose key is exactly `key`, or null.
const StoredAsset* find_entry(const AssetTable& table, std::string_view key);

// Decodes a whole Brotli stream; nothing when it is not one complete valid stream.
std::optional<std::vector<uint8_t>> decode_stored(std::span<const uint8_t> stored);

class TableAssetProvider final : public shell::AssetProvider {
 public:
  // `table` must outlive the provider (it is static data).
  explicit TableAssetProvider(const AssetTable& table) : table_(table) {}
  void setup(shell::App& app) const override;
  std::optional<std::vector<uint8_t>> get(std::string_view key) const override;
  void for_each(const std::function<void(std::string_view key, std::span<const uint8_t> stored)>& f) const override;
  std::vector<std::string> csp_hashes(std::string_view page_key) const override;

 private:
  const AssetTable& table_;
};

}  // namespace tovali::assets
