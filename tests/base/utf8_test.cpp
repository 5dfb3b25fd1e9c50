// UTF-8: one decoding step, validity, the lossy reading (each invalid maximal subpart becomes one
// U+FFFD), and Unicode white space.
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tovali {
namespace {

const std::string r = "\xEF\xBF\xBD";  // U+FFFD

TEST(Utf8Step, ACodePointAndItsLengthOrTheMaximalInvalidSubpart) {
  struct Case {
    std::string bytes;
    size_t at;
    char32_t code_point;
    size_t length;
    bool valid;
  } cases[] = {
      {"A", 0, U'A', 1, true},
      {std::string("\0", 1), 0, 0, 1, true},
      {"\x7F", 0, 0x7F, 1, true},
      {"\xC2\x80", 0, 0x80, 2, true},
      {"\xDF\xBF", 0, 0x7FF, 2, true},
      {"x\xC3\xA9", 1, 0xE9, 2, true},
      {"\xE0\xA0\x80", 0, 0x800, 3, true},
      {"\xE2\x82\xAC", 0, 0x20AC, 3, true},
      {"\xED\x9F\xBF", 0, 0xD7FF, 3, true},  // the last before the surrogates
      {"\xEE\x80\x80", 0, 0xE000, 3, true},  // the first after them
      {"\xEF\xBF\xBD", 0, 0xFFFD, 3, true},  // the replacement character itself is valid
      {"\xEF\xBF\xBF", 0, 0xFFFF, 3, true},
      {"\xF0\x90\x80\x80", 0, 0x10000, 4, true},
      {"\xF0\x9F\x98\x80", 0, 0x1F600, 4, true},
      {"\xF4\x8F\xBF\xBF", 0, 0x10FFFF, 4, true},
      {"\x80", 0, 0xFFFD, 1, false},      // a continuation byte alone
      {"\xC0\x80", 0, 0xFFFD, 1, false},  // C0 and C1 start only overlongs
      {"\xC1\xBF", 0, 0xFFFD, 1, false},
      {"\xE0\x9F\xBF", 0, 0xFFFD, 1, false},      // overlong three-byte form
      {"\xF0\x8F\xBF\xBF", 0, 0xFFFD, 1, false},  // overlong four-byte form
      {"\xED\xA0\x80", 0, 0xFFFD, 1, false},      // a high surrogate
      {"\xED\xBF\xBF", 0, 0xFFFD, 1, false},      // a low surrogate
      {"\xF4\x90\x80\x80", 0, 0xFFFD, 1, false},  // above U+10FFFF
      {"\xF5\x80\x80\x80", 0, 0xFFFD, 1, false},  // F5 to FF never start a sequence
      {"\xFF", 0, 0xFFFD, 1, false},
      {"\xC3", 0, 0xFFFD, 1, false},  // cut short at the end: what is there is one subpart
      {"\xE2\x82", 0, 0xFFFD, 2, false},
      {"\xF0\x9F\x98", 0, 0xFFFD, 3, false},
      {"\xF0\x9F\x98x", 0, 0xFFFD, 3, false},  // broken by the next byte
      {"\xE2\xC3\xA9", 0, 0xFFFD, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    Utf8Step step = utf8_step(c.bytes, c.at);
    EXPECT_EQ(step.code_point, c.code_point);
    EXPECT_EQ(step.length, c.length);
    EXPECT_EQ(step.valid, c.valid);
  }
}

TEST(Utf8, ValidityAndLossyReading) {
  struct Case {
    std::string bytes;
    bool valid;
    std::string lossy;
  } cases[] = {
      {"", true, ""},
      {"plain", true, "plain"},
      {"plain ascii", true, "plain ascii"},
      {"plain \xC3\xA9", true, "plain \xC3\xA9"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"\xEA\xB0\x80 \xF0\x9F\x8E\xA4", true, "\xEA\xB0\x80 \xF0\x9F\x8E\xA4"},  // valid 3- and 4-byte
      {"\xF0\x9F\x8E\xA4", true, "\xF0\x9F\x8E\xA4"},
      {"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},  // U+10FFFF
      {std::string("a\0b", 3), true, std::string("a\0b", 3)},
      {"\xFF", false, r},
      {"a\xFF"
       "b",
       false, "a" + r + "b"},
      {"a\x80z", false, "a" + r + "z"},
      {"\x80\x80", false, r + r},                  // lone continuation bytes
      {"\xC0\xAF", false, r + r},                  // overlong: each byte on its own
      {"\xE0\x80\x80", false, r + r + r},          // overlong
      {"\xF0\x8F\xBF\xBF", false, r + r + r + r},  // overlong
      {"\xED\xA0\x80", false, r + r + r},          // a surrogate
      {"\xED\xBF\xBF", false, r + r + r},          // a low surrogate
      {"\xF4\x90\x80\x80", false, r + r + r + r},  // above U+10FFFF
      {"\xF5\x80\x80\x80", false, r + r + r + r},  // F5 never starts a sequence
      {"\xE2\x82", false, r},                      // truncated at the end: one mark
      {"\xE2\x82x", false, r + "x"},               // broken before an ASCII byte
      {"\xF0\x9F\x98", false, r},                  // 4-byte sequence cut short
      {"\xF0\x9F\x8E", false, r},
      {"\xE2\x82\xC3\xA9", false, r + "\xC3\xA9"},  // broken before a valid sequence
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
    EXPECT_EQ(utf8_lossy(c.bytes), c.lossy);
    EXPECT_TRUE(is_valid_utf8(utf8_lossy(c.bytes)));
  }
}

TEST(UnicodeWhiteSpace, ExactlyTheWhiteSpaceProperty) {
  for (char32_t c : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x2005, 0x200A, 0x2028, 0x2029,
                     0x202F, 0x205F, 0x3000})
    EXPECT_TRUE(is_unicode_white_space(c)) << std::hex << static_cast<uint32_t>(c);
  // Near misses, and the zero-width and format characters that are not white space.
  for (char32_t c : {0x00, 0x08, 0x0E, 0x1F, 0x21, 0x41, 0x84, 0x86, 0x9F, 0x180E, 0x1FFF, 0x200B, 0x2060, 0x3001,
                     0xFEFF, 0xFFFD, 0x10FFFF})
    EXPECT_FALSE(is_unicode_white_space(c)) << std::hex << static_cast<uint32_t>(c);
}

}  // namespace
}  // namespace tovali
