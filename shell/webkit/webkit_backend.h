// The real window: GTK 3 with WebKitGTK, the private scheme, the IPC bridge and the plug-in services.
#pragma once

#include <memory>

#include "shell/app.h"

namespace tovali::shell {

std::unique_ptr<Backend> create_webkit_backend();

}  // namespace tovali::shell
