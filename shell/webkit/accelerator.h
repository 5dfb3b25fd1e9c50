// A parsed shortcut in X11 terms: the modifier mask and the keysym to grab.
#pragma once

#include <cstdint>
#include <string>

#include "shell/shortcut.h"

namespace tovali::shell::webkit {

// X11 modifier bits (ShiftMask, ControlMask, Mod1Mask, Mod4Mask).
inline constexpr uint32_t kModShift = 1u << 0, kModControl = 1u << 2, kModAlt = 1u << 3, kModSuper = 1u << 6;

struct Accelerator {
  uint32_t modifiers = 0;
  std::string keysym;  // an X keysym name: "k", "F5", "Return"; empty for a key X11 has no name for
  bool operator==(const Accelerator&) const = default;
};

Accelerator x11_accelerator(const Shortcut& keys);

}  // namespace tovali::shell::webkit
