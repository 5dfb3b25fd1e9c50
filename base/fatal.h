// Fatal errors: the message goes to standard error and the process aborts at once.
#pragma once

#include <string_view>

namespace tovali {

[[noreturn]] void fatal(std::string_view message);
[[noreturn]] void fatal(std::string_view message, std::string_view description);

// Makes an exception that escapes any thread print its message and abort.
void install_fatal_handlers();

}  // namespace tovali
