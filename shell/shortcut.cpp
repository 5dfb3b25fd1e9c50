/*
 * Parses shortcut texts such as "Ctrl+Shift+K" into a set of modifier bits plus one canonical key
 * name. The comparison ignores spaces and ASCII case, so different spellings of the same keys
 * parse to equal values. parse_shortcut splits the text on "+" and ORs in a bit for each modifier
 * word that is followed by more text. It hands the last part to key_name, which accepts letters,
 * digits, F1 to F24 and the aliases in kNamedKeys.
 */
#include "shell/shortcut.h"

#include <array>
#include <utility>

namespace tovali::shell {
namespace {

// ASCII only, so that no locale changes which texts are valid.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower_letter(char c) { return c >= 'a' && c <= 'z'; }

std::string lower_without_blanks(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != ' ') out += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

uint32_t modifier_bit(const std::string& m) {
  if (m == "shift") return kShortcutShift;
  // This desktop has no Command key: the pages' "Command or Control" is Control.
  if (m == "control" || m == "ctrl" || m == "commandorcontrol" || m == "cmdorctrl" || m == "commandorctrl" ||
      m == "cmdorcontrol")
    return kShortcutControl;
  if (m == "alt" || m == "option") return kShortcutAlt;
  if (m == "super" || m == "meta" || m == "command" || m == "cmd") return kShortcutSuper;
  // Returning 0 marks a word that is not a modifier, so the parser then treats that part as the
  // key.
  return 0;
}

// Different aliases map to one canonical name, so "Return" and "Enter" give equal shortcuts.
constexpr std::array<std::pair<std::string_view, std::string_view>, 30> kNamedKeys{{
    {"space", "Space"},
    {"enter", "Enter"},
    {"return", "Enter"},
    {"tab", "Tab"},
    {"escape", "Escape"},
    {"esc", "Escape"},
    {"backspace", "Backspace"},
    {"delete", "Delete"},
    {"insert", "Insert"},
    {"home", "Home"},
    {"end", "End"},
    {"pageup", "PageUp"},
    {"pagedown", "PageDown"},
    {"up", "Up"},
    {"down", "Down"},
    {"left", "Left"},
    {"right", "Right"},
    {"arrowup", "Up"},
    {"arrowdown", "Down"},
    {"arrowleft", "Left"},
    {"arrowright", "Right"},
    {"plus", "Plus"},
    {"minus", "Minus"},
    {"comma", "Comma"},
    {"period", "Period"},
    {"slash", "Slash"},
    {"backquote", "Backquote"},
    {"semicolon", "Semicolon"},
    {"equal", "Equal"},
    {"quote", "Quote"},
}};

Error invalid(std::string_view text) { return err("invalid shortcut: " + std::string(text)); }

Result<std::string> key_name(std::string key, std::string_view text) {
  // "KeyA" and "Digit1" name the keys "A" and "1".
  if (key.size() == 4 && key.starts_with("key") && is_lower_letter(key[3])) key = key.substr(3);
  if (key.size() == 6 && key.starts_with("digit") && is_digit(key[5])) key = key.substr(5);
  if (key.size() == 1 && is_lower_letter(key[0])) return std::string(1, static_cast<char>(key[0] - 'a' + 'A'));
  if (key.size() == 1 && is_digit(key[0])) return key;
  // "f1" to "f24" are function keys; "f25" or "f0" fall through to the alias table and are
  // refused, and "fx" is refused at once; a lone "f" was already taken as the letter F.
  if (key.size() >= 2 && key.size() <= 3 && key[0] == 'f') {
    int n = 0;
    for (size_t i = 1; i < key.size(); ++i) {
      if (!is_digit(key[i])) return invalid(text);
      n = n * 10 + (key[i] - '0');
    }
    if (n >= 1 && n <= 24) return "F" + std::to_string(n);
  }
  for (const auto& [alias, name] : kNamedKeys)
    if (key == alias) return std::string(name);
  return invalid(text);
}

}  // namespace

Result<Shortcut> parse_shortcut(std::string_view text) {
  Shortcut shortcut;
  std::string_view rest = text;
  bool have_key = false;
  // The loop also runs on an empty text, so "" reaches the empty-part check and is refused.
  while (!rest.empty() || !have_key) {
    auto plus = rest.find('+');
    // "Shift++" names the plus key itself.
    if (plus == 0 && rest.size() == 1) plus = std::string_view::npos;
    std::string part = lower_without_blanks(rest.substr(0, plus));
    rest = plus == std::string_view::npos ? std::string_view() : rest.substr(plus + 1);
    // A '+' at the end leaves an empty name after it, as in "Ctrl+K+".
    if (part.empty() || (plus != std::string_view::npos && rest.empty())) return invalid(text);
    // After the key, any further part is refused: "K+Ctrl" fails here.
    if (have_key) return err("invalid shortcut: " + std::string(text) + " (the key must come last)");
    // A modifier word is taken as a modifier only when text follows it, so "Ctrl" alone goes on to
    // key_name and is refused. Bits are ORed, so "Ctrl+Control+K" equals "Ctrl+K".
    if (uint32_t bit = modifier_bit(part); bit != 0 && !rest.empty()) {
      shortcut.modifiers |= bit;
      continue;
    }
    if (part == "+") part = "plus";
    auto key = key_name(std::move(part), text);
    if (!key) return std::move(key).take_error();
    shortcut.key = std::move(*key);
    have_key = true;
  }
  return shortcut;
}

}  // namespace tovali::shell
