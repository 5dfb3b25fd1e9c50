/*
 * Decodes UTF-8 one code point at a time and builds validation and lossy conversion on that step.
 * utf8_step reads the lead byte, narrows the range of the first continuation byte to refuse
 * overlong forms, surrogates and values above U+10FFFF, and stops before the first byte out of
 * range. is_valid_utf8 and utf8_lossy both advance by each step's length.
 */
#include "base/utf8.h"

namespace tovali {

// Requires i < s.size(). Example: C3 A9 gives (0x03 << 6) | 0x29 = U+00E9, with length 2.
Utf8Step utf8_step(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return {b0, 1, true};

  size_t continuation = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the first continuation byte
  char32_t cp = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    continuation = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    continuation = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    continuation = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {0xFFFD, 1, false};
  }

  size_t length = 1;
  for (size_t k = 0; k < continuation; ++k) {
    if (i + length >= s.size()) return {0xFFFD, length, false};
    const unsigned char c = byte(i + length);
    // The failing byte is not counted in the length, so the next step reads it again as a new lead
    // byte.
    if (c < lo || c > hi) return {0xFFFD, length, false};
    cp = (cp << 6) | (c & 0x3F);
    ++length;
    lo = 0x80;
    hi = 0xBF;
  }
  return {cp, length, true};
}

bool is_valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    Utf8Step step = utf8_step(s, i);
    if (!step.valid) return false;
    i += step.length;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    Utf8Step step = utf8_step(s, i);
    if (step.valid) out.append(s.substr(i, step.length));
    else out.append("\xEF\xBF\xBD");
    i += step.length;
  }
  return out;
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace tovali
