/*
 * Normalizes text for comparison with GLib's Unicode functions after replacing invalid UTF-8, and
 * parses unsigned decimals by hand.
 */
#include "src/vpio_mic/text_rules.h"

#include <glib.h>

#include "base/utf8.h"

namespace tovali::vpio_mic {
namespace {

// U+0009..U+000D, U+0085 and the space and separator characters: the White_Space property.
bool is_white_space(gunichar c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x85 || g_unichar_isspace(c) ||
         g_unichar_type(c) == G_UNICODE_SPACE_SEPARATOR;
}

}  // namespace

std::string unicode_lowercase(std::string_view text) {
  // GLib's UTF-8 functions need valid input, hence the lossy conversion first.
  const std::string valid = utf8_lossy(text);
  gchar* lower = g_utf8_strdown(valid.data(), static_cast<gssize>(valid.size()));
  std::string out(lower);
  g_free(lower);
  return out;
}

std::string unicode_trim(std::string_view text) {
  const std::string valid = utf8_lossy(text);
  const char* begin = valid.data();
  const char* end = valid.data() + valid.size();
  while (begin < end && is_white_space(g_utf8_get_char(begin))) begin = g_utf8_next_char(begin);
  while (end > begin) {
    const char* prev = g_utf8_find_prev_char(begin, end);
    // find_prev_char gives null when no character starts before end within the text.
    if (!prev || !is_white_space(g_utf8_get_char(prev))) break;
    end = prev;
  }
  return std::string(begin, end);
}

std::string fold_label(std::string_view text) { return unicode_lowercase(unicode_trim(text)); }

std::optional<uint32_t> parse_uint32(std::string_view text) {
  // A lone "+" becomes empty and gives none.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // v is at most UINT32_MAX before each step, so v * 10 + 9 cannot overflow 64 bits;
    // "4294967296" ends here as none.
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

}  // namespace tovali::vpio_mic
