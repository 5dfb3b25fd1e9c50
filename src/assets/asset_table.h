// The embedded asset table as the executable holds it, and the asset provider over it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/asset_table_format.h"
#include "shell/context.h"

namespace tovali::assets {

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
