// Reading one parameter from the query of a request target.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tovali::external_auth {

// "%XY" with two hex digits is that byte, any other "%" stays, "+" is a blank; the bytes are
// then read as UTF-8 with U+FFFD for invalid sequences.
std::string decode_query_value(std::string_view raw);

// The decoded value of the first pair named `key` (compared before decoding) in the query: the
// text after the target's first "?" up to the next "?" or the end. None without such a pair.
std::optional<std::string> query_param(std::string_view target, std::string_view key);

}  // namespace tovali::external_auth
