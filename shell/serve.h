// How the private scheme serves the embedded pages; both backends use it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/context.h"

namespace tovali::shell {

struct ServedAsset {
  int status = 404;
  std::string mime;
  std::vector<uint8_t> body;
  std::string key;  // the table key that answered
};

// `url` is the request's path with any query and fragment; a whole URL
// ("scheme://host/path?query") is accepted too and its scheme and host are ignored.
// A missing provider, or no candidate that answers, is 404 with an empty body.
ServedAsset serve_asset(const AssetProvider* assets, std::string_view url);

// The steps serve_asset is made of.
// The path of `url`: without scheme and host, query and fragment.
std::string_view url_path(std::string_view url);
// Percent-decodes `s` ("%" not followed by two hex digits stays as it is); byte sequences that are not
// UTF-8 become U+FFFD, one for each maximal invalid part.
std::string percent_decode_lossy(std::string_view s);
// The table key a request path asks for: one trailing "/" removed, decoded, "/index.html" when empty.
std::string asset_key(std::string_view url);
// The keys tried for a request, in order.
std::vector<std::string> candidate_keys(std::string_view key);
// The media type of the answering key's file.
std::string media_type(std::string_view key, std::span<const uint8_t> body);

}  // namespace tovali::shell
