/*
 * Maps a parsed shortcut to X11 terms for a key grab. Each portable modifier bit becomes its X11
 * mask bit. The key becomes an X keysym name: letters are lower-cased, digits and function keys
 * are kept, and named keys are looked up in a table. A key with no mapping gives an empty keysym.
 */
#include "shell/webkit/accelerator.h"

#include <array>
#include <string_view>
#include <utility>

namespace tovali::shell::webkit {
namespace {

// Each named key of the shortcut text beside its X keysym name, such as "PageUp" to "Prior". It is
// searched in order and the first match wins.
constexpr std::array<std::pair<std::string_view, std::string_view>, 24> kKeysyms{{
    {"Space", "space"},         {"Enter", "Return"},        {"Tab", "Tab"},
    {"Escape", "Escape"},       {"Backspace", "BackSpace"}, {"Delete", "Delete"},
    {"Insert", "Insert"},       {"Home", "Home"},           {"End", "End"},
    {"PageUp", "Prior"},        {"PageDown", "Next"},       {"Up", "Up"},
    {"Down", "Down"},           {"Left", "Left"},           {"Right", "Right"},
    {"Plus", "plus"},           {"Minus", "minus"},         {"Comma", "comma"},
    {"Period", "period"},       {"Slash", "slash"},         {"Backquote", "grave"},
    {"Semicolon", "semicolon"}, {"Equal", "equal"},         {"Quote", "apostrophe"},
}};

std::string keysym_name(const std::string& key) {
  // The shortcut's letters are upper case but X names letter keysyms in lower case, so "K" gives
  // "k".
  if (key.size() == 1 && key[0] >= 'A' && key[0] <= 'Z') return std::string(1, static_cast<char>(key[0] - 'A' + 'a'));
  if (key.size() == 1 && key[0] >= '0' && key[0] <= '9') return key;
  // The function keys have their own names: "F1" to "F24".
  if (key.size() >= 2 && key[0] == 'F' && key.find_first_not_of("0123456789", 1) == std::string::npos) return key;
  for (const auto& [name, sym] : kKeysyms)
    if (key == name) return std::string(sym);
  // Empty for any name that neither the rules above nor the table cover.
  return "";
}

}  // namespace

// Each bit is tested on its own because the two masks place modifiers differently. Control is bit
// 1 in a Shortcut but bit 2 here, so Ctrl+Shift (0b011) becomes 0b101.
Accelerator x11_accelerator(const Shortcut& keys) {
  Accelerator acc;
  if (keys.modifiers & kShortcutShift) acc.modifiers |= kModShift;
  if (keys.modifiers & kShortcutControl) acc.modifiers |= kModControl;
  if (keys.modifiers & kShortcutAlt) acc.modifiers |= kModAlt;
  if (keys.modifiers & kShortcutSuper) acc.modifiers |= kModSuper;
  acc.keysym = keysym_name(keys.key);
  return acc;
}

}  // namespace tovali::shell::webkit
