// The application context built into the executable: configuration, pages, icon, package, grants.
#pragma once

#include "shell/context.h"

namespace tovali {

inline constexpr const char* kMainWindowLabel = "main";

shell::AppContext build_app_context();

// The embedded pages; defined by the generated asset table.
std::shared_ptr<const shell::AssetProvider> embedded_assets();

}  // namespace tovali
