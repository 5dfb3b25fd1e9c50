// The asset table: look-up and decode against BrotliDecoderDecompress alone on the same stored bytes,
// and the build of a page directory the size of the real page build (111 files, about 23 MB decoded).
#include <benchmark/benchmark.h>
#include <brotli/decode.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "src/assets/asset_table.h"
#include "tools/asset_table/table_build.h"

namespace tovali::assetgen {
namespace {
namespace fs = std::filesystem;

// Text that compresses about as well as minified scripts and markup.
std::string text_like(std::mt19937& rng, size_t n) {
  // Words are drawn uniformly, with a newline after about one in seven and a number after about
  // one in eleven. The last word can overshoot, so the text is cut to exactly n bytes.
  static const char* words[] = {"function",  "return",   "const",   "let",       "this", "props",     "children",
                                "className", "useState", "div",     "span",      "null", "undefined", "=>",
                                "{",         "}",        "(",       ")",         ";",    "window",    "document",
                                "audio",     "worklet",  "segment", "translate", "0",    "1"};
  std::string s;
  s.reserve(n + 16);
  while (s.size() < n) {
    s += words[rng() % std::size(words)];
    s += (rng() % 7 == 0) ? "\n" : " ";
    if (rng() % 11 == 0) s += std::to_string(rng() % 100000);
  }
  s.resize(n);
  return s;
}

// Binary data with the redundancy of font tables: repeated records with small differences.
std::string font_like(std::mt19937& rng, size_t n) {
  // Starts with four header bytes. Each record is changed in place, each byte with a one in three
  // chance, so neighbouring records share about two thirds of their bytes.
  std::string s = std::string("\x00\x01\x00\x00", 4);
  std::string record(48, '\0');
  while (s.size() < n) {
    for (auto& c : record)
      if (rng() % 3 == 0) c = static_cast<char>(rng() % 64);
    s += record;
  }
  s.resize(n);
  return s;
}

// The head followed by random bytes up to n. A head longer than n is returned whole.
std::string noise(std::mt19937& rng, size_t n, std::string_view head) {
  std::string s(head);
  while (s.size() < n) s += static_cast<char>(rng());
  return s;
}

// A fixed seed means every run writes the same bytes. The file count is 11+10+52+2+3+3+2+8+14+6 =
// 111, with each of the four fonts written under two paths. The directory comes fresh from
// mkdtemp, and it is removed with its contents on destruction.
struct PageDir {
  fs::path path;
  PageDir() {
    std::string tmpl = (fs::temp_directory_path() / "tovali-bench-pages-XXXXXX").string();
    path = mkdtemp(tmpl.data());
    std::mt19937 rng(42);
    auto put = [&](const std::string& rel, const std::string& bytes) {
      fs::path p = path / rel;
      fs::create_directories(p.parent_path());
      std::ofstream(p, std::ios::binary) << bytes;
    };
    for (int i = 0; i < 11; ++i) put("page" + std::to_string(i) + ".html", text_like(rng, 11000));
    for (int i = 0; i < 10; ++i) put("page" + std::to_string(i) + ".txt", text_like(rng, 7300));
    for (int i = 0; i < 52; ++i) put("_next/static/chunks/c" + std::to_string(i) + ".js", text_like(rng, 43000));
    for (int i = 0; i < 2; ++i) put("_next/static/build/m" + std::to_string(i) + ".js", text_like(rng, 500));
    for (int i = 0; i < 3; ++i) put("_next/static/css/s" + std::to_string(i) + ".css", text_like(rng, 30800));
    for (int i = 0; i < 3; ++i) put("audio-worklets/w" + std::to_string(i) + ".js", text_like(rng, 5000));
    for (int i = 0; i < 2; ++i) put("voices/v" + std::to_string(i) + ".mp3", noise(rng, 18600, "ID3"));
    for (int i = 0; i < 4; ++i) {
      std::string font = font_like(rng, 2350000);
      put("fonts/f" + std::to_string(i) + ".ttf", font);
      put("_next/static/media/f" + std::to_string(i) + "-s.p.ttf", font);
    }
    for (int i = 0; i < 14; ++i) put("icons/i" + std::to_string(i) + ".png", noise(rng, 43800, "\x89PNG\r\n\x1a\n"));
    for (int i = 0; i < 6; ++i) put("images/m" + std::to_string(i) + ".png", noise(rng, 240000, "\x89PNG\r\n\x1a\n"));
  }
  ~PageDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path, ec);
  }
};

// Created on first use and shared by every benchmark, so the files are written once per process.
const PageDir& page_dir() {
  static PageDir d;
  return d;
}

struct Built {
  BuiltTable table;
  TableView view;
};

// Builds the table once for the look-up benchmarks. It aborts on failure because a static
// initialiser has no benchmark state to report to.
const Built& built() {
  static Built b = [] {
    Built out;
    auto files = read_page_dir(page_dir().path);
    if (!files) std::abort();
    auto t = build_table(*files, BuildOptions{});
    if (!t) std::abort();
    out.table = std::move(*t);
    make_view(out.table, out.view);
    return out;
  }();
  return b;
}

void BM_TableBuild(benchmark::State& state) {
  auto files = read_page_dir(page_dir().path);
  if (!files) {
    state.SkipWithError(files.error().c_str());
    return;
  }
  // The counters keep the last build's sizes. stored is reset each iteration so that it counts one
  // build only.
  uint64_t decoded = 0, stored = 0;
  for (auto _ : state) {
    auto t = build_table(*files, BuildOptions{});
    if (!t) {
      state.SkipWithError(t.error().c_str());
      return;
    }
    decoded = t->decoded_bytes;
    stored = 0;
    for (auto& v : t->values) stored += v.size();
  }
  state.counters["files"] = static_cast<double>(files->size());
  state.counters["decoded_MB"] = static_cast<double>(decoded) / 1e6;
  state.counters["stored_MB"] = static_cast<double>(stored) / 1e6;
}
// A single build, timed in wall-clock seconds.
BENCHMARK(BM_TableBuild)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// The largest entry, or a small one (a build-manifest script).
const assets::StoredAsset& entry(bool largest) {
  // Needs at least one entry. largest picks the first entry with the biggest stored value.
  // Otherwise it picks the build-manifest entry, or entries[0] when that key is absent.
  const auto& entries = built().view.entries;
  const assets::StoredAsset* pick = &entries[0];
  for (const auto& e : entries) {
    if (largest ? e.value.size() > pick->value.size() : e.key == "/_next/static/build/m0.js") pick = &e;
  }
  return *pick;
}

// Bytes processed use the decoded size from the last look-up. The label reads key, stored size ->
// decoded size.
void BM_Lookup(benchmark::State& state, bool largest) {
  const auto& e = entry(largest);
  assets::TableAssetProvider p(built().view.table);
  size_t n = 0;
  for (auto _ : state) {
    auto got = p.get(e.key);
    n = got ? got->size() : 0;
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
  state.SetLabel(std::string(e.key) + " " + std::to_string(e.value.size()) + " -> " + std::to_string(n));
}

// The raw library call on the same stored bytes into a buffer of the known size.
void BM_BrotliDecompressOnly(benchmark::State& state, bool largest) {
  const auto& e = entry(largest);
  // Decoded once before timing to learn the output size, so the loop measures only the library
  // call.
  size_t decoded = assets::decode_stored(e.value)->size();
  std::vector<uint8_t> out(decoded);
  for (auto _ : state) {
    // BrotliDecoderDecompress takes the buffer's capacity and writes back the decoded size, so the
    // value is reset on each pass.
    size_t size = out.size();
    auto r = BrotliDecoderDecompress(e.value.size(), e.value.data(), &size, out.data());
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * decoded));
  state.SetLabel(std::string(e.key));
}

// Each reference is registered just before its look-up, so the two run one after the other.
BENCHMARK_CAPTURE(BM_BrotliDecompressOnly, largest, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Lookup, largest, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BrotliDecompressOnly, small, false);
BENCHMARK_CAPTURE(BM_Lookup, small, false);

// Prints, after the usual report, each look-up's time as a ratio of the reference's.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Keeps each run's real time per iteration under its name, e.g. BM_Lookup/largest. Aggregate
  // rows are skipped. The time is in the run's own unit, and both members of a pair share a unit,
  // so their ratio holds.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Iteration && r.iterations > 0) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (std::string which : {"largest", "small"}) {
      auto a = times_.find("BM_Lookup/" + which), b = times_.find("BM_BrotliDecompressOnly/" + which);
      // Prints nothing for a pair that was filtered out or whose reference took no time. Example:
      // 2.2 ms against 2.0 ms prints 1.100.
      if (a != times_.end() && b != times_.end() && b->second > 0)
        std::printf("look-up / BrotliDecoderDecompress (%s): %.3f\n", which.c_str(), a->second / b->second);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace
}  // namespace tovali::assetgen

// A hand-written main, in place of BENCHMARK_MAIN, so that the ratio reporter receives the runs.
// An unrecognised argument exits with 1.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  tovali::assetgen::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
