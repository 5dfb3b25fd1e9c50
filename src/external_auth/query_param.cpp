/*
 * Finds a named pair in a request target's query and percent-decodes its value, ending with lossy
 * UTF-8.
 */
#include "src/external_auth/query_param.h"

#include "base/utf8.h"

namespace tovali::external_auth {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string decode_query_value(std::string_view raw) {
  std::string bytes;
  bytes.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    // A "%" needs two more bytes after it, so "%4" at the end stays "%4", and "%4G" stays "%4G".
    if (c == '%' && raw.size() - i >= 3) {
      const int hi = hex_value(raw[i + 1]), lo = hex_value(raw[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    bytes.push_back(c == '+' ? ' ' : c);
  }
  return utf8_lossy(bytes);
}

std::optional<std::string> query_param(std::string_view target, std::string_view key) {
  const size_t mark = target.find('?');
  if (mark == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(mark + 1);
  // For "/cb?a=1?b=2" only "a=1" is searched.
  query = query.substr(0, query.find('?'));

  for (size_t start = 0;;) {
    const size_t amp = query.find('&', start);
    // Pairs are split on "&" only; the empty pair between "&&" has an empty name.
    std::string_view pair = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    const size_t eq = pair.find('=');
    std::string_view name = pair.substr(0, eq);
    // A name without "=" has an empty value, so "?access&nonce=x" gives access as "" rather than
    // none.
    if (name == key) return decode_query_value(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (amp == std::string_view::npos) return std::nullopt;
    start = amp + 1;
  }
}

}  // namespace tovali::external_auth
