// Decoding one input line of the headless protocol, apart from any running application.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"

namespace tovali::shell::headless {

// The largest real call, a 1920-sample virtual_mic_write in Base64, is about 10 KB; a line a
// hundred times that size is no page's call and is refused unread.
inline constexpr size_t kMaxLineBytes = size_t{1} << 20;

struct BlankLine {};
struct CallLine {
  json id;
  std::string cmd;
  json args = json::object();
  std::string window = "main";
};
struct OpenUrlsLine {
  std::vector<std::string> urls;
};
struct FetchLine {
  json id;
  std::string url;
};
// Answered with {"id": id, "err": text}.
struct BadLine {
  json id;
  std::string text;
};
using Line = std::variant<BlankLine, CallLine, OpenUrlsLine, FetchLine, BadLine>;

Line decode_line(std::string_view text);

// The answer to a line longer than kMaxLineBytes, which is skipped without being held.
std::string line_too_long_text();

}  // namespace tovali::shell::headless
