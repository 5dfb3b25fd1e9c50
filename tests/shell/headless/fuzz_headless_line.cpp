// Fuzzes the headless shell's line decoding and the deep-link payload check with arbitrary bytes:
// each line is decoded as the reader would, and what would be answered or handed on is dumped.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json_parse.h"
#include "shell/app.h"
#include "shell/headless/protocol.h"

using namespace tovali;
using namespace tovali::shell;

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

// The answer line as the shell writes it must read back as JSON.
void answer_reads_back(const json& line) {
  std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace);
  require(parse_json(text, kMaxJsonDepth + 1).ok());
}

void decode(std::string_view text) {
  headless::Line line = headless::decode_line(text);
  if (auto* bad = std::get_if<headless::BadLine>(&line)) {
    require(bad->text.starts_with("invalid protocol line: "));
    answer_reads_back(json{{"id", bad->id}, {"err", bad->text}});
  } else if (auto* call = std::get_if<headless::CallLine>(&line)) {
    answer_reads_back(json{{"id", call->id}, {"ok", call->args}});
    answer_reads_back(json{{"id", call->id}, {"err", call->cmd + call->window}});
  } else if (auto* fetch = std::get_if<headless::FetchLine>(&line)) {
    answer_reads_back(json{{"id", fetch->id}, {"mime", fetch->url}});
  } else if (auto* open = std::get_if<headless::OpenUrlsLine>(&line)) {
    answer_reads_back(json(open->urls));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.size() > headless::kMaxLineBytes) return 0;  // the reader refuses these unread
  for (size_t start = 0; start <= input.size();) {
    size_t nl = input.find('\n', start);
    decode(input.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  std::vector<std::string> urls;
  if (parse_open_url_payload(input, urls))
    for (const auto& u : urls) require(is_absolute_url(u));
  return 0;
}
