// Shortcut texts as the pages write them ("CommandOrControl+Shift+K") turned into X11 terms.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tovali::shell::webkit {

// X11 modifier bits (ShiftMask, ControlMask, Mod1Mask, Mod4Mask).
inline constexpr uint32_t kModShift = 1u << 0, kModControl = 1u << 2, kModAlt = 1u << 3, kModSuper = 1u << 6;

struct Accelerator {
  uint32_t modifiers = 0;
  std::string keysym;  // an X keysym name: "k", "F5", "Return"
  bool operator==(const Accelerator&) const = default;
};

// Modifier and key names are case-insensitive; exactly one key, last.
Result<Accelerator> parse_accelerator(std::string_view text);

}  // namespace tovali::shell::webkit
