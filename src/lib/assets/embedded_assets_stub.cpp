// Until the generated table exists: an empty page set.
#include "src/lib/app_context.h"

namespace tovali {
namespace {
class EmptyAssets final : public shell::AssetProvider {
 public:
  void setup(shell::App&) const override {}
  std::optional<std::vector<uint8_t>> get(std::string_view) const override { return std::nullopt; }
  void for_each(const std::function<void(std::string_view, std::span<const uint8_t>)>&) const override {}
  std::vector<std::string> csp_hashes(std::string_view) const override { return {}; }
};
}  // namespace

std::shared_ptr<const shell::AssetProvider> embedded_assets() { return std::make_shared<EmptyAssets>(); }

}  // namespace tovali
