// JSON for every module: nlohmann::json, ordered where the key order is part of the format.
#pragma once

#include <nlohmann/json.hpp>

namespace tovali {
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;
}  // namespace tovali
