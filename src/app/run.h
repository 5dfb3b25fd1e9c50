// Start-up and assembly of the application.
#pragma once

#include <memory>
#include <vector>

#include "shell/app.h"
#include "src/app/services.h"

namespace tovali {

// Assembles the application and hands the main thread to the shell's event loop. Does not return.
[[noreturn]] void run();

// The pieces of run(), exposed for tests. Each managed state is built with its module's services.
shell::Builder assemble_builder(AppServices services = {});
shell::AppContext build_context_on_large_stack();
Result<void> setup(shell::App& app);
void main_window_reveal(shell::Window window);
void deep_link_open_listener(shell::App& app, const std::vector<std::string>& urls);

inline constexpr size_t kContextThreadStack = 8 * 1024 * 1024;

}  // namespace tovali
