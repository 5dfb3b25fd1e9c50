// The application's IPC command table and its dispatcher.
#pragma once

#include <string_view>
#include <vector>

#include "shell/app.h"

namespace tovali {

// Handles the 23 application commands; false for any other name (the call is left unanswered).
bool invoke_handler(shell::App& app, shell::Invocation& inv);

// The command names in table order.
std::vector<std::string_view> command_names();

}  // namespace tovali
