// Links the WebKitGTK backend as the executable's shell backend.
#include "shell/webkit/webkit_backend.h"

namespace tovali::shell {
std::unique_ptr<Backend> create_backend() { return create_webkit_backend(); }
}  // namespace tovali::shell
