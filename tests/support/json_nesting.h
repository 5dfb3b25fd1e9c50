// JSON text nested to a given depth, for tests of the nesting limit on outside input.
#pragma once

#include <cstddef>
#include <string>

namespace tovali::testing {

inline std::string nested(size_t depth, const std::string& inner = "0") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

}  // namespace tovali::testing
