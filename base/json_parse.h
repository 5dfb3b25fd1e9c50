// Parsing JSON that comes from outside the process: pages, protocol lines, other processes.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace tovali {

// Deeper than any real call; copying or dumping a value recurses once per level, so input
// deeper than this is refused before a value is built.
inline constexpr size_t kMaxJsonDepth = 512;

// The deepest nesting of arrays and objects in `text` (brackets inside strings do not count).
// Meaningful for valid JSON; cheap enough to run before every parse.
size_t json_nesting_depth(std::string_view text);

// The value, or "JSON nested deeper than N levels" / "a number beyond the range of a double" /
// "not valid JSON".
Result<json> parse_json(std::string_view text, size_t max_depth = kMaxJsonDepth);

}  // namespace tovali
