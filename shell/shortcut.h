// Shortcut texts as the pages write them ("CommandOrControl+Shift+K"): which are valid and what they
// name, the same in every shell. Only turning the key into the display's own key is the backend's.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tovali::shell {

// Modifier bits of a parsed shortcut.
inline constexpr uint32_t kShortcutShift = 1u << 0, kShortcutControl = 1u << 1, kShortcutAlt = 1u << 2,
                          kShortcutSuper = 1u << 3;

// Two spellings of the same keys ("Ctrl+K", "control + k") parse to the same shortcut.
struct Shortcut {
  uint32_t modifiers = 0;
  // One name for each key: "A".."Z", "0".."9", "F1".."F24", or one of the named keys ("Space",
  // "Enter", "PageUp", "Plus", ...).
  std::string key;
  auto operator<=>(const Shortcut&) const = default;
};

// Modifiers, then exactly one key, joined by '+'; names are ASCII and case-insensitive, and spaces
// are ignored. Refused: "invalid shortcut: <text>", or with " (the key must come
// last)" when something follows the key.
Result<Shortcut> parse_shortcut(std::string_view text);

}  // namespace tovali::shell
