// Shortcut texts: which the shells take, what keys they name, and the refusal of every other text.
#include "shell/shortcut.h"

#include <gtest/gtest.h>

#include <string>

namespace tovali::shell {
namespace {

// Short names for the modifier bits, so the tables can combine them with |.
constexpr uint32_t kCtrl = kShortcutControl, kShift = kShortcutShift, kAlt = kShortcutAlt, kSuper = kShortcutSuper;

// A parse gives a modifier bit set and one canonical key name. Letters are upper-cased, the KeyA
// and Digit1 prefixes are stripped, F-numbers lose leading zeros, and arrows lose "Arrow". A "+"
// alone or last is the key Plus. Command and Cmd mean Super, while CommandOrControl means Ctrl.
TEST(ParseShortcut, ValidTextsNameTheirModifiersAndOneKey) {
  const struct {
    std::string text;
    uint32_t modifiers;
    std::string key;
  } cases[] = {
      {"CommandOrControl+Shift+K", kCtrl | kShift, "K"},
      {"Alt+F4", kAlt, "F4"},
      {"super+space", kSuper, "Space"},
      {"Ctrl+KeyA", kCtrl, "A"},
      {"Shift+Digit1", kShift, "1"},
      {"Control+Shift++", kCtrl | kShift, "Plus"},
      {"+", 0, "Plus"},
      {"F12", 0, "F12"},
      {"f24", 0, "F24"},
      {"F01", 0, "F1"},
      {"a", 0, "A"},
      {"7", 0, "7"},
      {"CmdOrCtrl+ArrowUp", kCtrl, "Up"},
      {"Ctrl+equal", kCtrl, "Equal"},
      {"Ctrl+plus", kCtrl, "Plus"},
      // Every modifier name and alias, in any case.
      {"CTRL+a", kCtrl, "A"},
      {"control+a", kCtrl, "A"},
      {"cmdorcontrol+a", kCtrl, "A"},
      {"CommandOrCtrl+a", kCtrl, "A"},
      {"SHIFT+a", kShift, "A"},
      {"alt+a", kAlt, "A"},
      {"Option+a", kAlt, "A"},
      {"Super+a", kSuper, "A"},
      {"META+a", kSuper, "A"},
      {"command+a", kSuper, "A"},
      {"Cmd+a", kSuper, "A"},
      {"Ctrl+Alt+Shift+Super+Z", kCtrl | kAlt | kShift | kSuper, "Z"},
      // Spaces are ignored; a modifier named twice is named once.
      {"Ctrl + Shift + K", kCtrl | kShift, "K"},
      {" ctrl+pa ge up ", kCtrl, "PageUp"},
      {"Ctrl+Control+CmdOrCtrl+K", kCtrl, "K"},
      // Named keys and their aliases.
      {"Return", 0, "Enter"},
      {"enter", 0, "Enter"},
      {"Esc", 0, "Escape"},
      {"ArrowLeft", 0, "Left"},
      {"Backquote", 0, "Backquote"},
      {"Quote", 0, "Quote"},
      {"BACKSPACE", 0, "Backspace"},
      {"pagedown", 0, "PageDown"},
  };
  for (const auto& c : cases) {
    auto got = parse_shortcut(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error();
    EXPECT_EQ(*got, (Shortcut{c.modifiers, c.key})) << c.text;
  }
}

// Shortcuts compare by their parsed pair, so modifier order and spelling do not matter. Equal and
// Plus stay two different keys.
TEST(ParseShortcut, SpellingsOfTheSameKeysAreOneShortcut) {
  auto a = parse_shortcut("Ctrl+Shift+K"), b = parse_shortcut("shift + commandorcontrol + KeyK");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*parse_shortcut("Ctrl+equal"), *parse_shortcut("Ctrl+plus")) << "two names, whatever the keyboard";
}

TEST(ParseShortcut, EveryOtherTextIsRefusedNamingIt) {
  // The length 6 keeps the NUL as the byte after "Ctrl+".
  const std::string nul("a\0b", 3), ctrl_nul("Ctrl+\0", 6);
  const std::string last = " (the key must come last)";
  const std::string huge_key(1'000'000, 'k');
  std::string many_plus(1'000'000, '+');
  // Each error repeats the whole input. The suffix is added only when a valid key is followed by
  // more names.
  const struct {
    std::string text;
    std::string suffix = "";  // after "invalid shortcut: <text>"
  } cases[] = {
      {""},
      {" "},
      {nul},
      {ctrl_nul},
      {"\xE2\x80\xA8"},  // U+2028
      {"Ctrl+\xE2\x80\xA8"},
      {"Ctrl+\xC3\xA9"},      // é
      {"Ctrl+\xEF\xBC\xAB"},  // a full-width K
      {"Ctrl+\xFF"},          // not UTF-8
      {"Ctrl+\tK"},           // only spaces are ignored
      // Only modifiers.
      {"Ctrl"},
      {"Shift"},
      {"Ctrl+Shift"},
      // An empty name before, between or after the others.
      {"Ctrl+"},
      {"Ctrl+K+"},
      {"+Ctrl+K"},
      {"Ctrl++K"},
      {"Ctrl+++"},
      {"Ctrl+ +"},
      {many_plus},
      // Keys that do not exist.
      {"Ctrl+Nope"},
      {"F0"},
      {"F25"},
      {"F100"},
      {"Fx"},
      {"KeyAB"},
      {"Key1"},
      {"Digit10"},
      {"DigitA"},
      {huge_key},
      // Exactly one key, last.
      {"Ctrl+K+L", last},
      {"K+Ctrl", last},
      {"A+B+C", last},
  };
  for (const auto& c : cases) {
    auto got = parse_shortcut(c.text);
    ASSERT_FALSE(got) << c.text.substr(0, 40);
    EXPECT_EQ(got.error(), "invalid shortcut: " + c.text + c.suffix) << c.text.substr(0, 40);
  }
}

TEST(ParseShortcut, AHugeTextIsReadWhole) {
  std::string text;
  // 200,000 times "Ctrl+" makes a million bytes before the key. The text is still parsed whole,
  // and the refusal repeats all of it.
  for (int i = 0; i < 200'000; ++i) text += "Ctrl+";
  auto got = parse_shortcut(text + "K");
  ASSERT_TRUE(got) << got.error().substr(0, 80);
  EXPECT_EQ(*got, (Shortcut{kCtrl, "K"}));
  auto refused = parse_shortcut(text + "K+L");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "invalid shortcut: " + text + "K+L (the key must come last)");
}

}  // namespace
}  // namespace tovali::shell
