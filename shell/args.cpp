/*
 * Decoders for a call's JSON arguments. Each one looks the key up in inv.args, checks the JSON
 * type (and, for integers, the range) and returns either the value or an error built by
 * invalid_arg_text, so every refusal names both the key and the command.
 */
#include "shell/args.h"

#include <cmath>

namespace tovali::shell {
namespace {

// Shared by the decoders whose key is required, so an absent key always gives the same "missing
// required key" text.
Error missing(const Invocation& inv, const char* key) {
  return err(invalid_arg_text(inv.cmd, key, "missing required key"));
}

}  // namespace

std::string invalid_arg_text(std::string_view cmd, std::string_view key, std::string_view what) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(cmd) + "`: " + std::string(what);
}

Result<std::string> string_arg(const Invocation& inv, const char* key) {
  auto it = inv.args.find(key);
  if (it == inv.args.end()) return missing(inv, key);
  if (!it->is_string()) return err(invalid_arg_text(inv.cmd, key, "expected a string"));
  return it->get<std::string>();
}

Result<std::optional<std::string>> optional_string_arg(const Invocation& inv, const char* key) {
  auto it = inv.args.find(key);
  // Here a null value counts as absent, unlike optional_int32_arg, which passes a present null on
  // and refuses it.
  if (it == inv.args.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return err(invalid_arg_text(inv.cmd, key, "expected a string"));
  return std::optional<std::string>(it->get<std::string>());
}

Result<std::vector<std::string>> strings_arg(const Invocation& inv, const char* key) {
  auto it = inv.args.find(key);
  if (it == inv.args.end()) return missing(inv, key);
  // A non-array and an array holding any non-string element get the same text, and the first bad
  // element stops the loop, so no partial list is returned.
  auto refuse = [&] { return err(invalid_arg_text(inv.cmd, key, "expected an array of strings")); };
  if (!it->is_array()) return refuse();
  std::vector<std::string> out;
  out.reserve(it->size());
  for (const auto& e : *it) {
    if (!e.is_string()) return refuse();
    out.push_back(e.get<std::string>());
  }
  return out;
}

Result<int32_t> int32_arg(const Invocation& inv, const char* key) {
  auto it = inv.args.find(key);
  if (it == inv.args.end()) return missing(inv, key);
  // Unsigned and signed storage are checked separately; a number with a fraction or exponent is
  // stored as a float and fails both tests. For example, 2147483648 is stored unsigned, exceeds
  // INT32_MAX and is refused, while -5 is stored signed and accepted.
  if (it->is_number_unsigned()) {
    auto v = it->get<uint64_t>();
    if (v <= static_cast<uint64_t>(INT32_MAX)) return static_cast<int32_t>(v);
  } else if (it->is_number_integer()) {
    auto v = it->get<int64_t>();
    if (v >= INT32_MIN && v <= INT32_MAX) return static_cast<int32_t>(v);
  }
  return err(invalid_arg_text(inv.cmd, key, "expected a 32-bit integer"));
}

Result<std::optional<int32_t>> optional_int32_arg(const Invocation& inv, const char* key) {
  // Only true absence gives none; a present null reaches int32_arg and is refused as "expected a
  // 32-bit integer".
  if (!inv.args.contains(key)) return std::optional<int32_t>();
  auto v = int32_arg(inv, key);
  if (!v) return std::move(v).take_error();
  return std::optional<int32_t>(*v);
}

Result<double> finite_arg(const Invocation& inv, const char* key) {
  auto it = inv.args.find(key);
  if (it == inv.args.end()) return missing(inv, key);
  // Integers pass as well and come back converted to double; the is_number test short-circuits, so
  // get<double> is never reached on a non-number.
  if (!it->is_number() || !std::isfinite(it->get<double>()))
    return err(invalid_arg_text(inv.cmd, key, "expected a finite number"));
  return it->get<double>();
}

}  // namespace tovali::shell
