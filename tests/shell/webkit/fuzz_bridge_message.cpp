// Fuzzes the window bridge's message decoding with arbitrary bytes: a message is refused or
// becomes a command whose arguments can be copied and answered without exhausting the stack.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "shell/webkit/ipc_bridge.h"

using namespace tovali;
using namespace tovali::shell::webkit;

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // As sent, and wrapped the way the bridge wraps a page's arguments, so that the key passes.
  const std::string wrapped = R"({"key":")" + std::string(kKey) + R"(","cmd":"c","args":)" + std::string(input) + "}";
  for (std::string_view text : {input, std::string_view(wrapped)}) {
    auto msg = parse_page_message(text, kKey);
    if (!msg) {
      require(!msg.error().empty());
      continue;
    }
    json copy = msg->args;  // what the dispatcher does with the arguments
    require(copy == msg->args);
    require(is_valid_utf8(answer_text(copy)));
    require(is_valid_utf8(error_text(copy)));
    const std::string script = event_script({{msg->cmd, answer_text(copy)}});
    require(is_valid_utf8(script));
  }
  return 0;
}
