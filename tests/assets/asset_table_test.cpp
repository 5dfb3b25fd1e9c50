// The asset provider over the fixture table, and over hand-made tables for the failure paths.
#include <gtest/gtest.h>

#include <brotli/decode.h>

#include <map>
#include <set>
#include <thread>

#include "src/app/app_context.h"
#include "src/assets/asset_table.h"
#include "tests/assets/fixture.h"
#include "tools/asset_table/table_build.h"

namespace tovali::assets {
namespace {

using testing::fixture_file;

std::shared_ptr<const shell::AssetProvider> fixture() { return embedded_assets(); }

// The keys include a non-ASCII name and nested paths. Each must decode to the same bytes as the
// file on disk.
TEST(AssetProvider, LookUpDecodesTheFileBytes) {
  for (std::string key : {"/index.html", "/r.txt", "/fonts/PretendardVariable.woff2", "/voices/interpreter-male.mp3",
                          "/icons/größe.svg", "/guide/index.html"}) {
    auto got = fixture()->get(key);
    ASSERT_TRUE(got.has_value()) << key;
    EXPECT_EQ(*got, fixture_file(key)) << key;
  }
}

// The last key has a NUL as its twelfth byte, so a comparison that stopped at NUL would wrongly
// match "/index.html".
TEST(AssetProvider, LookUpIsExactMatchOnly) {
  for (std::string key :
       std::vector<std::string>{"", "/", "index.html", "/INDEX.HTML", "/index.htm", "/index.html/", "/r", "/login/",
                                "/index.html?x=1", "/fonts", std::string("/index.html\0", 12)})
    EXPECT_FALSE(fixture()->get(key).has_value()) << key;
}

// Two key pairs with identical content share one stored value: the same data pointer and size, so
// identical decodes.
TEST(AssetProvider, SharedValueIsStoredOnceAndDecodesIdentically) {
  std::map<std::string, std::span<const uint8_t>> stored;
  fixture()->for_each([&](std::string_view k, std::span<const uint8_t> v) { stored[std::string(k)] = v; });
  for (auto [a, b] : {std::pair{"/icons/tovali-logo-v3.png", "/_next/static/media/tovali-logo-v3.8505aabe.png"},
                      std::pair{"/fonts/GmarketSansTTFLight.ttf", "/_next/static/media/9fce8eac47c9aed3-s.p.ttf"}}) {
    ASSERT_TRUE(stored.count(a) && stored.count(b));
    EXPECT_EQ(stored[a].data(), stored[b].data()) << a;
    EXPECT_EQ(stored[a].size(), stored[b].size()) << a;
    auto da = fixture()->get(a), db = fixture()->get(b);
    ASSERT_TRUE(da && db);
    EXPECT_EQ(*da, *db);
  }
  std::set<const uint8_t*> distinct;
  for (auto& [k, v] : stored) distinct.insert(v.data());
  // Every other key has its own storage, so the number of distinct pointers is the key count minus
  // the 2 shared ones.
  EXPECT_EQ(distinct.size(), stored.size() - 2);
}

TEST(AssetProvider, EnumerationYieldsEveryKeyWithCompressedValues) {
  std::vector<std::string> keys;
  fixture()->for_each([&](std::string_view k, std::span<const uint8_t> v) {
    keys.emplace_back(k);
    auto file = fixture_file(std::string(k));
    // The stored bytes differ from the file, which shows the value is compressed.
    EXPECT_NE(std::vector<uint8_t>(v.begin(), v.end()), file) << k << " is stored as it is";
    // Each value is one complete Brotli stream of the file's bytes.
    std::vector<uint8_t> out(file.size() + 1);
    size_t out_size = out.size();
    ASSERT_EQ(BrotliDecoderDecompress(v.size(), v.data(), &out_size, out.data()), BROTLI_DECODER_RESULT_SUCCESS) << k;
    out.resize(out_size);
    EXPECT_EQ(out, file) << k;
  });
  // The keys match the regular files under the fixture directory one for one, with no duplicates.
  EXPECT_EQ(keys.size(), testing::fixture_file_count());
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), keys.size());
  for (auto& k : keys) {
    EXPECT_EQ(k.front(), '/');
    EXPECT_NE(k.back(), '/');
    EXPECT_TRUE(fixture()->get(k).has_value()) << k;
  }
}

TEST(AssetProvider, PageHashesAreTheScriptHashesForAnyKey) {
  auto hashes = fixture()->csp_hashes("/index.html");
  // One per ".js" key: two chunks and the worklet.
  ASSERT_EQ(hashes.size(), 3u);
  for (auto& h : hashes) {
    // 53 characters: 8 for "'sha256-", 44 base64 characters for a 32-byte digest, and the closing
    // quote.
    EXPECT_EQ(h.size(), 53u);
    EXPECT_EQ(h.substr(0, 8), "'sha256-");
    EXPECT_EQ(h.back(), '\'');
  }
  auto worklet = fixture()->get("/native-capture-processor.js");
  ASSERT_TRUE(worklet);
  // The hash the table builder computes for the worklet's decoded bytes is among the page hashes.
  EXPECT_NE(std::find(hashes.begin(), hashes.end(), assetgen::script_hash(*worklet)), hashes.end());
  // Without per-page entries, every key, even an unknown or empty one, gets the same list.
  EXPECT_EQ(fixture()->csp_hashes("/r.html"), hashes);
  EXPECT_EQ(fixture()->csp_hashes("/not-a-page"), hashes);
  EXPECT_EQ(fixture()->csp_hashes(""), hashes);
}

TEST(AssetProvider, PerPageHashesFollowTheScriptHashes) {
  static constexpr std::string_view script[] = {"'sha256-a'"};
  static constexpr std::string_view own[] = {"'sha256-b'", "'sha256-c'"};
  static const PageHashes pages[] = {{"/index.html", own}};
  AssetTable t;
  t.script_hashes = script;
  t.page_hashes = pages;
  TableAssetProvider p(t);
  // The script hashes come first, then the page's own hashes. A page without its own entry gets
  // the script hashes alone.
  EXPECT_EQ(p.csp_hashes("/index.html"), (std::vector<std::string>{"'sha256-a'", "'sha256-b'", "'sha256-c'"}));
  EXPECT_EQ(p.csp_hashes("/r.html"), (std::vector<std::string>{"'sha256-a'"}));
}

// A small table built in memory whose values the test can spoil.
struct MadeTable {
  // built owns the entries and values. view refers into them and must be rebuilt with make_view
  // after built changes.
  assetgen::BuiltTable built;
  assetgen::TableView view;
};

MadeTable make_table(const std::vector<assetgen::PageFile>& files) {
  MadeTable m;
  auto b = assetgen::build_table(files, assetgen::quality(5));
  // A failed build is recorded as a test failure, and the test goes on with an empty table.
  if (!b) ADD_FAILURE() << b.error();
  else m.built = std::move(*b);
  return m;
}

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(AssetProvider, StreamThatDoesNotDecodeIsAMissingKey) {
  std::string big(5000, 'x');
  // Letters chosen by (i * 7919) % 26 compress poorly, so the stream is long enough that halving
  // it cuts real data.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7919) % 26);
  MadeTable m = make_table({{"/good.html", bytes("<p>fine</p>")},
                            {"/garbage.js", bytes("a")},
                            {"/truncated.css", bytes(big)},
                            {"/trailing.txt", bytes("b")},
                            {"/empty.txt", {}}});
  auto value_of = [&](std::string_view key) -> std::vector<uint8_t>* {
    for (auto& e : m.built.entries)
      if (e.key == key) return &m.built.values[e.value];
    return nullptr;
  };
  auto *garbage = value_of("/garbage.js"), *truncated = value_of("/truncated.css"),
       *trailing = value_of("/trailing.txt");
  ASSERT_TRUE(garbage && truncated && trailing);
  *garbage = bytes("not brotli at all, not at all");
  truncated->resize(truncated->size() / 2);
  trailing->push_back(0x00);
  // The view is rebuilt after the values change, so the provider sees the spoiled bytes.
  assetgen::make_view(m.built, m.view);
  TableAssetProvider p(m.view.table);
  EXPECT_EQ(p.get("/good.html"), bytes("<p>fine</p>"));
  // An empty file is stored as a valid stream and decodes to no bytes; it is not missing.
  EXPECT_EQ(p.get("/empty.txt"), std::vector<uint8_t>{});
  EXPECT_FALSE(p.get("/garbage.js"));
  EXPECT_FALSE(p.get("/truncated.css"));
  EXPECT_FALSE(p.get("/trailing.txt"));
  EXPECT_FALSE(decode_stored({}));
}

TEST(AssetProvider, DecodeGrowsPastTheStoredLength) {
  // Highly compressible: the output is thousands of times the stored length.
  std::vector<uint8_t> zeros(4 << 20, 0);
  MadeTable m = make_table({{"/zeros.bin", zeros}});
  assetgen::make_view(m.built, m.view);
  // Under 1000 stored bytes for 4 MiB of output is a ratio above 4000, so the decoder must grow
  // its buffer well past the stored length.
  ASSERT_LT(m.view.entries[0].value.size(), 1000u);
  EXPECT_EQ(TableAssetProvider(m.view.table).get("/zeros.bin"), zeros);
}

TEST(AssetProvider, EmptyTableAnswersNothing) {
  // A zero-initialised table has no entries and no hashes.
  AssetTable t{};
  TableAssetProvider p(t);
  EXPECT_FALSE(p.get("/index.html"));
  int n = 0;
  p.for_each([&](std::string_view, std::span<const uint8_t>) { ++n; });
  EXPECT_EQ(n, 0);
  EXPECT_TRUE(p.csp_hashes("/index.html").empty());
}

TEST(AssetProvider, ConcurrentLookUpsNeedNoLock) {
  auto p = fixture();
  std::vector<std::string> keys;
  p->for_each([&](std::string_view k, std::span<const uint8_t>) { keys.emplace_back(k); });
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round)
        for (size_t i = static_cast<size_t>(t); i < keys.size(); i += 2)
          if (p->get(keys[i]) != fixture_file(keys[i])) ++mismatches;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace tovali::assets
