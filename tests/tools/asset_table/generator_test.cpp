// The build-time side: reading a page directory, shared values, the index, script hashes, the cache.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>

#include "src/assets/asset_table.h"
#include "tools/asset_table/perfect_hash.h"
#include "tools/asset_table/table_build.h"
#include "tools/asset_table/table_emit.h"

namespace tovali::assetgen {
namespace {
namespace fs = std::filesystem;

// A fresh directory under the system temporary path, removed with all it holds on destruction.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "tovali-assets-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failing removal from throwing out of the destructor.
    fs::remove_all(path, ec);
  }
  void write(const std::string& rel, std::string_view bytes) const {
    // u8path keeps a UTF-8 name such as "ü.svg" as those bytes.
    fs::path p = path / fs::u8path(rel);
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }
};

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Keys are the relative paths with a leading "/", sorted by byte: "/Z" precedes "/a" since 'Z' is
// 0x5A and 'a' 0x61, and "ü" begins with 0xC3, after all ASCII. The empty directory yields no key.
TEST(AssetGenerator, ReadsEveryFileAsAKeySortedByPath) {
  TempDir d;
  d.write("index.html", "<p>");
  d.write("a/b/c.js", "x");
  d.write("Z.txt", "z");
  d.write("ü.svg", "<svg/>");
  fs::create_directories(d.path / "empty-dir");
  auto files = read_page_dir(d.path);
  ASSERT_TRUE(files.ok()) << files.error();
  std::vector<std::string> keys;
  for (auto& f : *files) keys.push_back(f.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"/Z.txt", "/a/b/c.js", "/index.html", "/\xC3\xBC.svg"}));
  // Index 1 is "/a/b/c.js" in that order.
  EXPECT_EQ((*files)[1].bytes, bytes("x"));
}

TEST(AssetGenerator, RejectsWhatCannotBecomeATable) {
  TempDir d;
  EXPECT_FALSE(read_page_dir(d.path / "missing").ok());
  d.write("file.txt", "x");
  EXPECT_FALSE(read_page_dir(d.path / "file.txt").ok());
  // A name holding byte 0xFF is not valid UTF-8, so the whole directory is refused.
  std::ofstream(d.path / "bad\xFFname.js") << "x";
  auto r = read_page_dir(d.path);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("not UTF-8"), std::string::npos) << r.error();

  // Qualities 1, 5 and 11 are accepted elsewhere in this file; 12 and -1 are refused, as is an
  // lgwin of 9.
  EXPECT_FALSE(build_table({}, quality(12)).ok());
  EXPECT_FALSE(build_table({}, quality(-1)).ok());
  EXPECT_FALSE(build_table({},
                           [] {
                             BuildOptions o;
                             o.lgwin = 9;
                             return o;
                           }())
                   .ok());
  // A duplicate key fails the perfect hash.
  EXPECT_FALSE(build_perfect_hash({"/a", "/b", "/a"}).ok());
}

TEST(AssetGenerator, IdenticalFilesShareOneValue) {
  std::vector<PageFile> files = {{"/a.png", bytes("same")}, {"/b.png", bytes("other")}, {"/c/a.png", bytes("same")}};
  auto t = build_table(files, quality(5));
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_EQ(t->values.size(), 2u);
  // decoded_bytes counts each entry's own bytes, shared or not: 4 + 5 + 4 = 13, though only two
  // values are stored.
  EXPECT_EQ(t->decoded_bytes, 4u + 5u + 4u);
  std::map<std::string, size_t> value;
  for (auto& e : t->entries) value[e.key] = e.value;
  EXPECT_EQ(value["/a.png"], value["/c/a.png"]);
  EXPECT_NE(value["/a.png"], value["/b.png"]);
}

TEST(AssetGenerator, EveryFileIsCompressedEvenWhenLarger) {
  // A fixed seed makes the noise the same on each run.
  std::mt19937 rng(7);
  std::vector<uint8_t> noise(10000);
  for (auto& b : noise) b = static_cast<uint8_t>(rng());
  auto t = build_table({{"/noise.png", noise}}, quality(11));
  ASSERT_TRUE(t.ok());
  ASSERT_EQ(t->values.size(), 1u);
  EXPECT_GT(t->values[0].size(), noise.size());
  EXPECT_EQ(assets::decode_stored(t->values[0]), noise);
}

TEST(AssetGenerator, ScriptHashes) {
  // SHA-256("abc"), a published test vector.
  EXPECT_EQ(script_hash(bytes("abc")), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
  // A file of no bytes still gets a hash.
  EXPECT_EQ(script_hash({}), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  // ".mjs", ".js.map" and ".JS" all fall outside the match, so only "/a.js" and "/e/f.js" count,
  // though they share one stored value.
  auto t = build_table({{"/a.js", bytes("abc")},
                        {"/b.mjs", bytes("x")},
                        {"/c.js.map", bytes("y")},
                        {"/d.JS", bytes("z")},
                        {"/e/f.js", bytes("abc")}},
                       quality(1));
  ASSERT_TRUE(t.ok());
  // Only keys ending in ".js", each file hashed, shared values included.
  EXPECT_EQ(t->script_hashes, (std::vector<std::string>{script_hash(bytes("abc")), script_hash(bytes("abc"))}));
}

TEST(AssetGenerator, PerfectHashPlacesEveryKeyInItsOwnSlot) {
  for (size_t n : {1u, 2u, 5u, 111u, 2000u}) {
    std::vector<std::string> keys;
    for (size_t i = 0; i < n; ++i) keys.push_back("/_next/static/chunks/" + std::to_string(i * 7919) + ".js");
    auto ph = build_perfect_hash(keys);
    ASSERT_TRUE(ph.ok()) << n;
    // One displacement per five keys, rounded up: 111 keys give 23, 2000 give 400.
    EXPECT_EQ(ph->displacements.size(), (n + 4) / 5);
    // n distinct slots, each below n, so the keys fill slots 0 to n-1 one each.
    EXPECT_EQ(std::set<uint32_t>(ph->slot_of_key.begin(), ph->slot_of_key.end()).size(), n);
    for (uint32_t s : ph->slot_of_key) EXPECT_LT(s, n);
  }
  auto empty = build_perfect_hash({});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->displacements.empty());
}

TEST(AssetGenerator, IndexFindsEveryKeyAndNothingElse) {
  std::vector<PageFile> files;
  for (int i = 0; i < 300; ++i) files.push_back({"/k" + std::to_string(i), bytes(std::to_string(i))});
  auto t = build_table(files, quality(1));
  ASSERT_TRUE(t.ok());
  TableView view;
  make_view(*t, view);
  for (int i = 0; i < 300; ++i) {
    auto* e = assets::find_entry(view.table, "/k" + std::to_string(i));
    ASSERT_NE(e, nullptr) << i;
    EXPECT_EQ(e->key, "/k" + std::to_string(i));
  }
  // Each miss still lands on some slot, so the lookup must compare the stored key to reject it: a
  // number out of range, a sign, the empty key, the root, no slash, another case, a trailing
  // blank.
  for (std::string miss : {"/k300", "/k-1", "", "/", "k1", "/K1", "/k1 "})
    EXPECT_EQ(assets::find_entry(view.table, miss), nullptr) << miss;
}

TEST(AssetGenerator, CacheReusesUnchangedValuesAndDropsStaleOnes) {
  TempDir cache;
  BuildOptions opt = quality(5);
  opt.cache_dir = cache.path / "c";
  auto first = build_table({{"/a.js", bytes("alpha")}, {"/b.js", bytes("beta")}}, opt);
  ASSERT_TRUE(first.ok()) << first.error();
  auto count = [&] { return std::distance(fs::directory_iterator(opt.cache_dir), fs::directory_iterator()); };
  // One cache file per distinct value.
  EXPECT_EQ(count(), 2);
  // A cached value is used as it is: spoil one and see it come back.
  for (auto& e : fs::directory_iterator(opt.cache_dir)) std::ofstream(e.path(), std::ios::binary) << "cached";
  auto second = build_table({{"/a.js", bytes("alpha")}, {"/c.js", bytes("gamma")}}, opt);
  ASSERT_TRUE(second.ok());
  // "/b.js" is no longer built, so its file is dropped while "/c.js" adds one: still two.
  EXPECT_EQ(count(), 2);
  std::map<std::string, std::vector<uint8_t>> v;
  for (auto& e : second->entries) v[e.key] = second->values[e.value];
  // The unchanged "/a.js" takes the spoiled file as it is, unchecked, while the new "/c.js" is
  // compressed afresh.
  EXPECT_EQ(v["/a.js"], bytes("cached"));
  EXPECT_EQ(assets::decode_stored(v["/c.js"]), bytes("gamma"));
}

TEST(AssetGenerator, CppLiteralKeepsEveryByte) {
  EXPECT_EQ(cpp_literal("/a.js"), "\"/a.js\"");
  EXPECT_EQ(cpp_literal("q\"b\\"), "\"q\\\"b\\\\\"");
  // The literal is split so the '1' is not read as part of the \xBC escape.
  EXPECT_EQ(cpp_literal("\xC3\xBC"
                        "1"),
            "\"\\303\\2741\"");
  // NUL and '?' are escaped in octal as well, and the NUL inside the text is kept.
  EXPECT_EQ(cpp_literal(std::string("a\0b?", 4)), "\"a\\000b\\077\"");
}

TEST(AssetGenerator, WriteIfChangedLeavesEqualFilesAlone) {
  TempDir d;
  fs::path p = d.path / "sub" / "out.cpp";
  ASSERT_TRUE(write_if_changed(p, "one").ok());
  auto t0 = fs::last_write_time(p);
  // The time is moved back one hour, so a rewrite of equal content would show as a changed time.
  fs::last_write_time(p, t0 - std::chrono::hours(1));
  ASSERT_TRUE(write_if_changed(p, "one").ok());
  EXPECT_EQ(fs::last_write_time(p), t0 - std::chrono::hours(1));
  // Different content replaces the file.
  ASSERT_TRUE(write_if_changed(p, "two").ok());
  std::ifstream in(p);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "two");
}

// What cannot be read is the system's error, never an exception out of the generator.
TEST(AssetGenerator, AFileThatFailsOnReadIsAnError) {
  TempDir d;
  d.write("index.html", "<p>");
  // A regular file that opens but fails on the first read: nothing is mapped at address 0.
  fs::create_symlink("/proc/self/mem", d.path / "mem.js");
  auto files = read_page_dir(d.path);
  ASSERT_FALSE(files.ok());
  // The error carries the path, the system's message and its code in this exact form.
  EXPECT_EQ(files.error(), "cannot read " + (d.path / "mem.js").string() + ": Input/output error (os error 5)");

  // An output with a directory in its place cannot be compared, nor replaced.
  fs::create_directories(d.path / "out.cpp" / "inner");
  Result<void> w = write_if_changed(d.path / "out.cpp", "one");
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error(), "cannot write " + (d.path / "out.cpp").string() + ": Is a directory");
}

TEST(AssetGenerator, SourceNamesEveryEntryAndTheBlob) {
  auto t = build_table({{"/index.html", bytes("<p>")}, {"/a.js", bytes("x")}}, quality(1));
  ASSERT_TRUE(t.ok());
  std::vector<size_t> offsets;
  // The values are laid end to end, and offsets receives where each one starts.
  auto blob = pack_values(*t, offsets);
  EXPECT_EQ(blob.size(), t->values[0].size() + t->values[1].size());
  std::string src = emit_source(*t, offsets, "blob_sym", "/tmp/x.bin", "/pages");
  // Each key appears with its byte length ("/index.html" is 11, "/a.js" 5), along with the .incbin
  // of the blob path, the symbol, the accessor and the hash of the one script.
  for (std::string_view s : {"\"/index.html\", 11", "\"/a.js\", 5", ".incbin \\\"/tmp/x.bin\\\"",
                             "blob_sym:", "tovali::embedded_assets()", "'sha256-"})
    EXPECT_NE(src.find(s), std::string::npos) << s;
}

}  // namespace
}  // namespace tovali::assetgen
