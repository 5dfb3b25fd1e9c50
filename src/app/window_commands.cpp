/*
 * Reads the cursor position through a Core Graphics event and sets a window's position, then its
 * size, with coordinates held as 32-bit integers.
 */
#include "src/app/window_commands.h"

#include <CoreGraphics/CoreGraphics.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace tovali {

int32_t saturating_int32(double v) {
  if (std::isnan(v)) return 0;
  // For example 3e9 gives INT32_MAX, and -1.7 gives -1.
  if (v >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  if (v <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);  // truncates toward zero
}

Result<std::array<int32_t, 2>> get_cursor_position() {
  CGEventRef event = CGEventCreate(nullptr);
  if (!event) return err("Failed to create CGEvent");
  CGPoint p = CGEventGetLocation(event);
  // Released before returning; the location is already copied into `p`.
  CFRelease(event);
  return std::array<int32_t, 2>{saturating_int32(p.x), saturating_int32(p.y)};
}

Result<void> set_window_geometry(shell::WindowBackend& window, int32_t x, int32_t y, int32_t width, int32_t height) {
  // Position goes first; if it fails, the size is left unchanged. A negative width or height
  // becomes 0.
  if (auto r = window.set_position({x, y}); !r) return r;
  auto w = static_cast<uint32_t>(std::max(width, 0));
  auto h = static_cast<uint32_t>(std::max(height, 0));
  if (auto r = window.set_size({w, h}); !r) return r;
  return ok();
}

}  // namespace tovali
