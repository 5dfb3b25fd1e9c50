// The browser sign-in: a one-shot loopback listener for the callback.
#pragma once

#include <string>

#include "platform/shell/app.h"
#include "src/lib/base/result.h"

namespace tovali::external_auth {

Result<void> begin_external_auth(shell::App& app, const std::string& base_url);

}  // namespace tovali::external_auth
