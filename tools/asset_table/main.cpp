// tovali_asset_gen: builds the embedded asset table of a page directory (run by CMake).
//   tovali_asset_gen --page-dir DIR --out-cpp FILE --out-bin FILE --symbol NAME
//                    [--quality 0-11] [--cache-dir DIR]
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

#include "tools/asset_table/table_build.h"
#include "tools/asset_table/table_emit.h"

using namespace tovali;
using namespace tovali::assetgen;

namespace {

// Prints the message after the tool name on stderr and returns 1, so every error path in main is a
// single return fail(...).
int fail(const std::string& text) {
  std::fprintf(stderr, "tovali_asset_gen: %s\n", text.c_str());
  return 1;
}

// Accepts ASCII letters, digits and underscores with no leading digit: "assets_1" passes, while
// "1assets", "my-assets" and "" fail.
bool c_identifier(std::string_view s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  for (char c : s)
    if (!(c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string page_dir, out_cpp, out_bin, symbol;
  BuildOptions opt;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // Every option takes a value, so a flag in last position fails here before its name is
    // matched, even an unknown one.
    if (i + 1 >= argc) return fail("missing value after " + std::string(a));
    std::string_view v = argv[++i];
    if (a == "--page-dir") page_dir = v;
    else if (a == "--out-cpp") out_cpp = v;
    else if (a == "--out-bin") out_bin = v;
    else if (a == "--symbol") symbol = v;
    else if (a == "--cache-dir") opt.cache_dir = std::string(v);
    else if (a == "--quality") {
      // The whole value must be consumed: "11x" stops p before the end and fails. The 0..11 range
      // is checked later by build_table, not here.
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), opt.quality);
      if (ec != std::errc() || p != v.data() + v.size()) return fail("invalid quality: " + std::string(v));
    } else {
      return fail("unknown option " + std::string(a));
    }
  }
  // Quality and cache dir are optional and keep the BuildOptions defaults when absent.
  if (page_dir.empty() || out_cpp.empty() || out_bin.empty() || symbol.empty())
    return fail("usage: --page-dir DIR --out-cpp FILE --out-bin FILE --symbol NAME [--quality Q] [--cache-dir DIR]");
  if (!c_identifier(symbol)) return fail("symbol is not a C identifier: " + symbol);

  auto files = read_page_dir(page_dir);
  if (!files) return fail(files.error());
  auto table = build_table(*files, opt);
  if (!table) return fail(table.error());

  // pack_values fills offsets, which emit_source needs, so the packing must happen before the
  // source is emitted.
  std::vector<size_t> offsets;
  std::vector<uint8_t> blob = pack_values(*table, offsets);
  // write_if_changed skips outputs whose bytes are unchanged, so an identical rerun leaves both
  // files untouched.
  auto wb = write_if_changed(out_bin, std::string_view(reinterpret_cast<const char*>(blob.data()), blob.size()));
  if (!wb.ok()) return fail(wb.error());
  auto wc = write_if_changed(out_cpp, emit_source(*table, offsets, symbol, out_bin, page_dir));
  if (!wc.ok()) return fail(wc.error());
  return 0;
}
