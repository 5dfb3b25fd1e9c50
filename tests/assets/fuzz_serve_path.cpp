// Request paths are outside input: every path must resolve to a well-formed key without faults.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "shell/serve.h"
#include "src/app/app_context.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view url(reinterpret_cast<const char*>(data), size);
  std::string key = tovali::shell::asset_key(url);
  if (key.empty() || key.front() != '/') std::abort();
  static const auto assets = tovali::embedded_assets();
  auto served = tovali::shell::serve_asset(assets.get(), url);
  // The fixture table holds "/index.html", so every request is answered.
  if (served.status != 200 || served.key.empty()) std::abort();
  return 0;
}
