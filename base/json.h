// JSON for every module. Objects keep their keys in the order written: records go out with
// their fields in declaration order.
#pragma once

#include <nlohmann/json.hpp>

namespace tovali {
using json = nlohmann::ordered_json;  // key order as written, everywhere
using ordered_json = nlohmann::ordered_json;
}  // namespace tovali
