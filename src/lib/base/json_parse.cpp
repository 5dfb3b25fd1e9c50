/*
 * Parses JSON text after a quick scan rejects nesting deeper than the caller's limit, answering
 * error text instead of throwing.
 */
#include "src/lib/base/json_parse.h"

#include <algorithm>
#include <string>

namespace tovali {

// Counts brackets outside strings only, so "[{\"a\":\"[[[\"}]" has depth 2; unmatched closers
// never take the depth below 0.
size_t json_nesting_depth(std::string_view text) {
  size_t depth = 0, deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;  // the escaped character cannot end the string
      else if (c == '"') in_string = false;
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{': deepest = std::max(deepest, ++depth); break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return deepest;
}

Result<json> parse_json(std::string_view text, size_t max_depth) {
  if (json_nesting_depth(text) > max_depth)
    return err("JSON nested deeper than " + std::to_string(max_depth) + " levels");
  // A parse error gives a discarded value instead of an exception.
  json value = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return err("not valid JSON");
  return value;
}

}  // namespace tovali
