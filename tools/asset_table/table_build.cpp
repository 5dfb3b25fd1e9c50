/*
 * Reads a page directory into key-sorted files and turns them into an asset table. build_table
 * hashes each file with SHA-256 so identical contents share one value, compresses each distinct
 * value with Brotli on a small thread pool, and optionally reuses or stores results in a cache
 * directory keyed by digest, quality and window. It then removes stale cache files, collects
 * script hashes for ".js" keys, and places entries in the slot order given by the perfect hash.
 * make_view pairs each entry's key with its compressed bytes.
 */
#include "tools/asset_table/table_build.h"

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "base/base64.h"
#include "base/io_error.h"
#include "base/utf8.h"
#include "base/whole_file.h"
#include "tools/asset_table/perfect_hash.h"

namespace tovali::assetgen {
namespace fs = std::filesystem;

namespace {

using Digest = std::array<uint8_t, 32>;

// A digest failure ends the program through fatal rather than a Result; the length check ensures
// all 32 bytes were written.
Digest sha256(std::span<const uint8_t> bytes) {
  Digest d{};
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), d.data(), &len, EVP_sha256(), nullptr) != 1 || len != d.size())
    fatal("SHA-256 failed");
  return d;
}

// Lowercase hex, 64 characters for a digest; used to name cache files.
std::string hex(const Digest& d) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t b : d) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

Result<std::vector<uint8_t>> read_file(const fs::path& p) {
  Result<std::string> text = read_whole_file(p.string());
  if (!text) return std::move(text).take_error();
  return std::vector<uint8_t>(text->begin(), text->end());
}

// Writes to p + ".tmp" and then renames, so p is replaced only after the bytes are flushed. The
// inner scope closes the stream before the rename.
Result<void> write_file(const fs::path& p, std::span<const uint8_t> bytes) {
  fs::path tmp = p;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return err("cannot write " + tmp.string() + ": " + io_error_text(errno));
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) return err("cannot write " + tmp.string() + ": " + io_error_text(errno));
  }
  std::error_code ec;
  fs::rename(tmp, p, ec);
  if (ec) return err("cannot write " + p.string() + ": " + ec.message());
  return ok();
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

Result<std::vector<PageFile>> read_page_dir(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return err("not a directory: " + dir.string());
  std::vector<PageFile> files;
  fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec), end;
  if (ec) return err("cannot list " + dir.string() + ": " + ec.message());
  // If increment fails, the iterator becomes end and the loop exits, so the check after the loop
  // is what reports that error.
  for (; it != end; it.increment(ec)) {
    if (ec) return err("cannot list " + dir.string() + ": " + ec.message());
    if (!it->is_regular_file(ec)) continue;
    // generic_string uses '/' separators, so a file css/site.css becomes key "/css/site.css" on
    // every platform.
    std::string rel = fs::relative(it->path(), dir, ec).generic_string();
    if (ec) return err("cannot list " + dir.string() + ": " + ec.message());
    if (!is_valid_utf8(rel)) return err("file name is not UTF-8: " + it->path().string());
    auto bytes = read_file(it->path());
    if (!bytes) return std::move(bytes).take_error();
    if (bytes->size() > UINT32_MAX) return err("file too large to embed: " + it->path().string());
    files.push_back({"/" + rel, std::move(*bytes)});
  }
  if (ec) return err("cannot list " + dir.string() + ": " + ec.message());
  // Sorting makes the output independent of listing order; script_hashes are later appended in
  // this key order.
  std::sort(files.begin(), files.end(), [](const PageFile& a, const PageFile& b) { return a.key < b.key; });
  return files;
}

std::string script_hash(std::span<const uint8_t> bytes) {
  Digest d = sha256(bytes);
  std::string s = "'sha256-";
  base64::encode_append(d, s);
  s += "'";
  return s;
}

Result<std::vector<uint8_t>> brotli_compress(std::span<const uint8_t> bytes, int quality, int lgwin) {
  std::vector<uint8_t> out(BrotliEncoderMaxCompressedSize(bytes.size()));
  if (out.empty()) out.resize(bytes.size() + 1024);  // the bound overflowed; let the encoder say so
  size_t size = out.size();
  // size is in and out: the buffer capacity going in, the compressed length coming back.
  if (!BrotliEncoderCompress(quality, lgwin, BROTLI_MODE_GENERIC, bytes.size(), bytes.data(), &size, out.data()))
    return err("Brotli compression failed");
  out.resize(size);
  return out;
}

Result<BuiltTable> build_table(const std::vector<PageFile>& files, const BuildOptions& opt) {
  // Both settings are checked before any hashing or compression work starts.
  if (opt.quality < BROTLI_MIN_QUALITY || opt.quality > BROTLI_MAX_QUALITY)
    return err("Brotli quality out of range: " + std::to_string(opt.quality));
  if (opt.lgwin < BROTLI_MIN_WINDOW_BITS || opt.lgwin > BROTLI_MAX_WINDOW_BITS)
    return err("Brotli window out of range: " + std::to_string(opt.lgwin));

  BuiltTable t;
  // Identical bytes share one value.
  std::map<Digest, size_t> value_of_digest;
  std::vector<const PageFile*> value_source;
  std::vector<Digest> value_digest;
  std::vector<size_t> value_of_file(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    Digest d = sha256(files[i].bytes);
    // try_emplace proposes the next free value index; fresh is true only for the first file with
    // these bytes. Two identical files both map to the value created for the first one.
    auto [it, fresh] = value_of_digest.try_emplace(d, value_source.size());
    if (fresh) {
      value_source.push_back(&files[i]);
      value_digest.push_back(d);
    }
    value_of_file[i] = it->second;
    // Counts every file, duplicates included, since each key decodes separately.
    t.decoded_bytes += files[i].bytes.size();
    if (ends_with(files[i].key, ".js")) t.script_hashes.push_back(script_hash(files[i].bytes));
  }

  // Compress each distinct value, reusing earlier runs' output when the bytes are unchanged.
  t.values.resize(value_source.size());
  std::vector<std::string> errors(value_source.size());
  // Each worker claims the next value index from this shared counter, so each value is handled by
  // one thread, which writes only its own slot in t.values and errors, with no lock needed.
  std::atomic<size_t> next{0};
  auto cache_name = [&](size_t v) {
    // Quality and window are part of the name, so changing either one misses the cache instead of
    // reusing streams built with other settings.
    return opt.cache_dir /
           (hex(value_digest[v]) + "-q" + std::to_string(opt.quality) + "-w" + std::to_string(opt.lgwin) + ".br");
  };
  auto work = [&] {
    for (size_t v = next++; v < value_source.size(); v = next++) {
      const auto& bytes = value_source[v]->bytes;
      if (!opt.cache_dir.empty()) {
        std::error_code ec;
        // A cache file that exists but cannot be read falls through to compressing again.
        if (fs::is_regular_file(cache_name(v), ec))
          if (auto cached = read_file(cache_name(v))) {
            t.values[v] = std::move(*cached);
            continue;
          }
      }
      auto c = brotli_compress(bytes, opt.quality, opt.lgwin);
      if (!c) {
        errors[v] = value_source[v]->key + ": " + c.error();
        continue;
      }
      t.values[v] = std::move(*c);
      if (!opt.cache_dir.empty()) (void)write_file(cache_name(v), t.values[v]);  // a cache miss next time at worst
    }
  };
  // The directory is created before the workers start so their cache writes can succeed.
  if (!opt.cache_dir.empty()) {
    std::error_code ec;
    fs::create_directories(opt.cache_dir, ec);
    if (ec) return err("cannot create " + opt.cache_dir.string() + ": " + ec.message());
  }
  // With threads 0 the count is the hardware concurrency, at least 1 and at most 4; it is then
  // capped by the number of values, so 8 cores and 2 values give 2 threads.
  unsigned threads = opt.threads ? opt.threads : std::min(4u, std::max(1u, std::thread::hardware_concurrency()));
  threads = static_cast<unsigned>(std::min<size_t>(threads, std::max<size_t>(1, value_source.size())));
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back(work);
  // The calling thread is one of the workers, so the pool only holds threads - 1 extra ones.
  work();
  for (auto& th : pool) th.join();
  // Runs after every thread has joined and reports the first error in value order.
  for (const auto& e : errors)
    if (!e.empty()) return err(e);

  // Drop cached values no longer in the page set.
  if (!opt.cache_dir.empty()) {
    std::vector<fs::path> keep;
    // Only the current values' file names are kept, sorted for binary_search. Every other file in
    // the cache directory is removed, and a listing or removal error stops the pruning without
    // failing the build.
    for (size_t v = 0; v < value_source.size(); ++v) keep.push_back(cache_name(v).filename());
    std::sort(keep.begin(), keep.end());
    std::error_code ec;
    for (fs::directory_iterator it(opt.cache_dir, ec), end; !ec && it != end; it.increment(ec))
      if (!std::binary_search(keep.begin(), keep.end(), it->path().filename())) fs::remove(it->path(), ec);
  }

  std::vector<std::string> keys;
  keys.reserve(files.size());
  for (const auto& f : files) keys.push_back(f.key);
  auto ph = build_perfect_hash(keys);
  if (!ph) return std::move(ph).take_error();
  t.seed = ph->seed;
  t.displacements = ph->displacements;
  t.entries.resize(files.size());
  // Key i goes to slot slot_of_key[i], so entries end up in slot order while value indices still
  // refer to t.values.
  for (size_t i = 0; i < files.size(); ++i) t.entries[ph->slot_of_key[i]] = {files[i].key, value_of_file[i]};
  return t;
}

void make_view(const BuiltTable& t, TableView& view) {
  // Clearing first means a second call on the same view replaces its entries instead of appending.
  view.entries.clear();
  for (const auto& e : t.entries) view.entries.push_back({e.key, t.values[e.value]});
  view.script_hashes.assign(t.script_hashes.begin(), t.script_hashes.end());
  view.table = {t.seed, t.displacements, view.entries, view.script_hashes, {}};
}

}  // namespace tovali::assetgen
