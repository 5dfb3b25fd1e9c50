#include "platform/shell/serve.h"

namespace tovali::shell {

// Answers every URL with a default ServedAsset: status 404, empty body.
ServedAsset serve_asset(const AssetProvider* assets, std::string_view url) {
  (void)assets;
  (void)url;
  return ServedAsset{};
}

}  // namespace tovali::shell
