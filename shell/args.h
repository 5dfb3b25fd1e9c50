// Decoding a call's arguments, strictly: a missing key, a value of another type or one out of range
// is refused with a text that names the key and the command.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "shell/invocation.h"

namespace tovali::shell {

// The text of every refused argument: "invalid args `<key>` for command `<cmd>`: <what>".
std::string invalid_arg_text(std::string_view cmd, std::string_view key, std::string_view what);

// Refusals: "missing required key" when the key is absent, else the what of each decoder below.
// A null value is present: it is refused as the wrong type unless the decoder says otherwise.

// A JSON string; "expected a string".
Result<std::string> string_arg(const Invocation& inv, const char* key);

// A JSON string, or none when the key is absent or null; "expected a string".
Result<std::optional<std::string>> optional_string_arg(const Invocation& inv, const char* key);

// A JSON array of strings; "expected an array of strings".
Result<std::vector<std::string>> strings_arg(const Invocation& inv, const char* key);

// A JSON number written without fraction or exponent, within the signed 32-bit range;
// "expected a 32-bit integer".
Result<int32_t> int32_arg(const Invocation& inv, const char* key);

// The same, or none when the key is absent; a null value is refused like any other.
Result<std::optional<int32_t>> optional_int32_arg(const Invocation& inv, const char* key);

// A JSON number that is finite as a double; "expected a finite number".
Result<double> finite_arg(const Invocation& inv, const char* key);

}  // namespace tovali::shell
