// UTF-8: one decoding step, validity, the lossy reading of untrusted bytes, Unicode white space.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tovali {

// One step of decoding at `i`: a code point and its length, or an invalid maximal subpart.
struct Utf8Step {
  char32_t code_point = 0;  // U+FFFD when invalid
  size_t length = 1;        // at least 1
  bool valid = false;
};
Utf8Step utf8_step(std::string_view s, size_t i);

bool is_valid_utf8(std::string_view s);

// The bytes as UTF-8, each invalid maximal subpart replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);

// Unicode White_Space (blank, tab, CR, LF, NEL, NBSP, the wide spaces, ...).
bool is_unicode_white_space(char32_t c);

}  // namespace tovali
