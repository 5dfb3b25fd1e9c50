// Turns a page directory into the asset table: keys, shared Brotli values, index, script hashes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/asset_table_format.h"
#include "base/result.h"

namespace tovali::assetgen {

struct BuildOptions {
  int quality = 11;                 // Brotli quality, 0..11
  int lgwin = 24;                   // Brotli window, 10..24
  unsigned threads = 0;             // compressing threads; 0: up to four
  std::filesystem::path cache_dir;  // compressed values kept between runs; empty: none
};

inline BuildOptions quality(int q) {
  BuildOptions o;
  o.quality = q;
  return o;
}

struct PageFile {
  std::string key;  // "/" + the path below the page directory
  std::vector<uint8_t> bytes;
};

struct BuiltEntry {
  std::string key;
  size_t value = 0;  // index into BuiltTable::values
};

struct BuiltTable {
  uint64_t seed = 0;
  std::vector<assets::Displacement> displacements;
  std::vector<BuiltEntry> entries;           // table (slot) order
  std::vector<std::vector<uint8_t>> values;  // distinct stored Brotli streams
  std::vector<std::string> script_hashes;    // in key order
  uint64_t decoded_bytes = 0;                // every key decoded
};

// Every regular file below `dir`, sorted by key. Fails on a name that is not UTF-8.
Result<std::vector<PageFile>> read_page_dir(const std::filesystem::path& dir);

// "'sha256-" + Base64(SHA-256(bytes)) + "'".
std::string script_hash(std::span<const uint8_t> bytes);

Result<std::vector<uint8_t>> brotli_compress(std::span<const uint8_t> bytes, int quality, int lgwin);

Result<BuiltTable> build_table(const std::vector<PageFile>& files, const BuildOptions& opt);

// A run-time view of a built table (points into `t` and `store`; keep both alive).
struct TableView {
  std::vector<assets::StoredAsset> entries;
  std::vector<std::string_view> script_hashes;
  assets::AssetTable table;
};
void make_view(const BuiltTable& t, TableView& view);

}  // namespace tovali::assetgen
