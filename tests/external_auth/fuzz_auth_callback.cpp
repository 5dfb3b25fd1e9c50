// Fuzzes query_param and the request-line handling with arbitrary bytes in arbitrary receives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "src/external_auth/query_param.h"
#include "src/external_auth/request_line.h"

using namespace tovali;
using namespace tovali::external_auth;

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // First byte: the key's length; second: the size of each receive.
  const size_t key_len = data[0] % 16;
  const size_t chunk = 1 + data[1] % 64;
  std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
  std::string_view key = rest.substr(0, key_len);
  std::string_view input = rest.substr(key.size());

  for (std::string_view k : {key, std::string_view("nonce"), std::string_view("access")}) {
    if (auto v = query_param(input, k)) require(is_valid_utf8(*v));
  }
  require(is_valid_utf8(decode_query_value(input)));
  require(is_valid_utf8(utf8_lossy(input)));

  // The line as the listener collects it, with a small limit so that it is reached.
  RequestLineBuffer line(256);
  for (size_t i = 0; i < input.size() && line.state() == RequestLineBuffer::State::kNeedMore; i += chunk)
    (void)line.append(input.substr(i, chunk));
  if (line.end_of_stream() != RequestLineBuffer::State::kComplete) return 0;
  require(line.line().size() <= 256);
  const size_t nl = line.line().find('\n');
  require(nl == std::string::npos || nl + 1 == line.line().size());

  const std::string_view target = request_target(line.line());
  require(target.find_first_of(" \t\r\n") == std::string_view::npos);
  if (auto cb = check_callback(line.line(), "5eed")) {
    require(!cb->access.empty());
    require(is_valid_utf8(cb->access) && is_valid_utf8(cb->refresh));
  }
  return 0;
}
