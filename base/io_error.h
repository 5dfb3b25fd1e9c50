// Display text of an I/O error.
#pragma once

#include <string>

namespace tovali {

// The system's message for `errnum` followed by " (os error N)".
std::string io_error_text(int errnum);

}  // namespace tovali
