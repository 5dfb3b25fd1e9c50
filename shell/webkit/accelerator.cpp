#include "shell/webkit/accelerator.h"

#include <array>
#include <cctype>
#include <utility>

namespace tovali::shell::webkit {
namespace {

std::string lower(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != ' ') out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

uint32_t modifier_bit(const std::string& m) {
  if (m == "shift") return kModShift;
  // This desktop has no Command key: the pages' "Command or Control" is Control.
  if (m == "control" || m == "ctrl" || m == "commandorcontrol" || m == "cmdorctrl" || m == "commandorctrl" ||
      m == "cmdorcontrol")
    return kModControl;
  if (m == "alt" || m == "option") return kModAlt;
  if (m == "super" || m == "meta" || m == "command" || m == "cmd") return kModSuper;
  return 0;
}

constexpr std::array<std::pair<std::string_view, std::string_view>, 30> kNamedKeys{{
    {"space", "space"},
    {"enter", "Return"},
    {"return", "Return"},
    {"tab", "Tab"},
    {"escape", "Escape"},
    {"esc", "Escape"},
    {"backspace", "BackSpace"},
    {"delete", "Delete"},
    {"insert", "Insert"},
    {"home", "Home"},
    {"end", "End"},
    {"pageup", "Prior"},
    {"pagedown", "Next"},
    {"up", "Up"},
    {"down", "Down"},
    {"left", "Left"},
    {"right", "Right"},
    {"arrowup", "Up"},
    {"arrowdown", "Down"},
    {"arrowleft", "Left"},
    {"arrowright", "Right"},
    {"plus", "plus"},
    {"minus", "minus"},
    {"comma", "comma"},
    {"period", "period"},
    {"slash", "slash"},
    {"backquote", "grave"},
    {"semicolon", "semicolon"},
    {"equal", "equal"},
    {"quote", "apostrophe"},
}};

Result<std::string> key_name(const std::string& k, std::string_view original) {
  std::string key = k;
  if (key.size() == 4 && key.starts_with("key") && std::isalpha(static_cast<unsigned char>(key[3])))
    key = key.substr(3);
  if (key.size() == 6 && key.starts_with("digit") && std::isdigit(static_cast<unsigned char>(key[5])))
    key = key.substr(5);
  if (key.size() == 1 && std::isalnum(static_cast<unsigned char>(key[0]))) return key;
  if (key.size() >= 2 && key.size() <= 3 && key[0] == 'f') {
    int n = 0;
    for (size_t i = 1; i < key.size(); ++i) {
      if (!std::isdigit(static_cast<unsigned char>(key[i]))) return err("invalid shortcut: " + std::string(original));
      n = n * 10 + (key[i] - '0');
    }
    if (n >= 1 && n <= 24) return "F" + std::to_string(n);
  }
  for (const auto& [name, sym] : kNamedKeys)
    if (key == name) return std::string(sym);
  return err("invalid shortcut: " + std::string(original));
}

}  // namespace

Result<Accelerator> parse_accelerator(std::string_view text) {
  Accelerator acc;
  std::string_view rest = text;
  bool have_key = false;
  while (!rest.empty() || !have_key) {
    auto plus = rest.find('+');
    // "Shift++" names the plus key itself.
    if (plus == 0 && rest.size() == 1) plus = std::string_view::npos;
    std::string part = lower(rest.substr(0, plus));
    rest = plus == std::string_view::npos ? std::string_view() : rest.substr(plus + 1);
    if (part.empty()) return err("invalid shortcut: " + std::string(text));
    if (have_key) return err("invalid shortcut: " + std::string(text) + " (the key must come last)");
    if (uint32_t bit = modifier_bit(part); bit != 0 && !rest.empty()) {
      acc.modifiers |= bit;
      continue;
    }
    if (part == "+") part = "plus";
    auto key = key_name(part, text);
    if (!key) return std::move(key).take_error();
    acc.keysym = *key;
    have_key = true;
  }
  return acc;
}

}  // namespace tovali::shell::webkit
