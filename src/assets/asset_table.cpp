/*
 * Looks assets up in the embedded table and decompresses them on each get. A key is hashed with
 * the table's seed, its bucket picks a displacement pair, and slot_of turns both into one entry
 * index, whose stored key confirms the match.
 */
#include "src/assets/asset_table.h"

#include <brotli/decode.h>

#include <algorithm>

#include "base/asset_hash.h"

namespace tovali::assets {

const StoredAsset* find_entry(const AssetTable& table, std::string_view key) {
  const auto n = static_cast<uint32_t>(table.entries.size());
  // Also keeps the modulo below, and slot_of, away from zero sizes.
  if (n == 0 || table.displacements.empty()) return nullptr;
  HashParts p = split_hash(key_hash(key, table.seed));
  const Displacement& d = table.displacements[p.bucket % table.displacements.size()];
  const StoredAsset& e = table.entries[slot_of(p, d.d1, d.d2, n)];
  // An absent key still lands on some entry; only this key comparison rejects it.
  return e.key == key ? &e : nullptr;
}

std::optional<std::vector<uint8_t>> decode_stored(std::span<const uint8_t> stored) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  // The output starts at the input size, at least 64 bytes, and doubles while the decoder wants
  // more room: 100 stored bytes try 100, then 200, then 400.
  std::vector<uint8_t> out(std::max<size_t>(stored.size(), 64));
  size_t avail_in = stored.size();
  const uint8_t* next_in = stored.data();
  size_t produced = 0;
  BrotliDecoderResult r;
  for (;;) {
    size_t avail_out = out.size() - produced;
    uint8_t* next_out = out.data() + produced;
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    produced = out.size() - avail_out;
    if (r != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) break;
    out.resize(out.size() * 2);
  }
  BrotliDecoderDestroyInstance(st);
  // A stream that ends early, or bytes after its end, are not one complete stream.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  out.resize(produced);
  return out;
}

void TableAssetProvider::setup(shell::App&) const {}

std::optional<std::vector<uint8_t>> TableAssetProvider::get(std::string_view key) const {
  const StoredAsset* e = find_entry(table_, key);
  if (!e) return std::nullopt;
  return decode_stored(e->value);
}

void TableAssetProvider::for_each(
    const std::function<void(std::string_view key, std::span<const uint8_t> stored)>& f) const {
  // Hands out the stored bytes, still compressed.
  for (const StoredAsset& e : table_.entries) f(e.key, e.value);
}

std::vector<std::string> TableAssetProvider::csp_hashes(std::string_view page_key) const {
  // Table-wide hashes come first, then those of every entry whose page matches exactly; duplicates
  // are kept.
  std::vector<std::string> out(table_.script_hashes.begin(), table_.script_hashes.end());
  for (const PageHashes& p : table_.page_hashes)
    if (p.page == page_key) out.insert(out.end(), p.hashes.begin(), p.hashes.end());
  return out;
}

}  // namespace tovali::assets
