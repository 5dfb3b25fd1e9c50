// The capability grants built into the application: which plug-in commands the pages may use.
#pragma once

#include "shell/context.h"

namespace tovali {

shell::Grants capability_grants();
std::vector<std::string> permission_namespaces();

}  // namespace tovali
