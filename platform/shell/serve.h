// How the private scheme serves the embedded pages; both backends use it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/context.h"

namespace tovali::shell {

struct ServedAsset {
  int status = 404;
  std::string mime;
  std::vector<uint8_t> body;
  std::string key;  // the table key that answered
};

// `url` is the request's path with any query and fragment.
ServedAsset serve_asset(const AssetProvider* assets, std::string_view url);

}  // namespace tovali::shell
