#include "base/json_parse.h"

#include <algorithm>
#include <string>

namespace tovali {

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

namespace {

// The library's own builder, told apart from other failures when a number is out of range.
struct Builder : nlohmann::detail::json_sax_dom_parser<json> {
  using Base = nlohmann::detail::json_sax_dom_parser<json>;
  explicit Builder(json& root) : Base(root, /*allow_exceptions=*/false) {}
  template <class Exception>
  bool parse_error(size_t position, const std::string& token, const Exception& ex) {
    number_overflow = ex.id == 406;
    return Base::parse_error(position, token, ex);
  }
  bool number_overflow = false;
};

}  // namespace

Result<json> parse_json(std::string_view text, size_t max_depth) {
  if (json_nesting_depth(text) > max_depth)
    return err("JSON nested deeper than " + std::to_string(max_depth) + " levels");
  // The library's reader takes a NUL byte for the end of the text; valid JSON holds none.
  if (text.find('\0') != std::string_view::npos) return err("not valid JSON");
  json value;
  Builder builder(value);
  if (!json::sax_parse(text, &builder)) {
    if (builder.number_overflow) return err("a number beyond the range of a double");
    return err("not valid JSON");
  }
  return value;
}

}  // namespace tovali
