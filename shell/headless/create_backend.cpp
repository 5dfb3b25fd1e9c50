// Links the headless backend as the executable's shell backend.
#include "shell/headless/headless.h"

namespace tovali::shell {
std::unique_ptr<Backend> create_backend() { return create_headless_backend(); }
}  // namespace tovali::shell
