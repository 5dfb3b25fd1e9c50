// Cursor position and window geometry.
#pragma once

#include <array>
#include <cstdint>

#include "base/result.h"
#include "shell/app.h"

namespace tovali {

Result<std::array<int32_t, 2>> get_cursor_position();
Result<void> set_window_geometry(shell::WindowBackend& window, int32_t x, int32_t y, int32_t width, int32_t height);

// A double to a 32-bit integer: truncation toward zero, saturating, NaN to 0.
int32_t saturating_int32(double v);

}  // namespace tovali
