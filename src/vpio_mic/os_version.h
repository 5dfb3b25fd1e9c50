// The major version of the running system, from "kern.osproductversion".
#pragma once

#include <cstdint>
#include <string_view>

namespace tovali::vpio_mic {

// The number before the first "." of a version text; 0 when it is not an unsigned decimal.
uint32_t major_of_version_text(std::string_view text);
// 0 when the version cannot be read.
uint32_t read_os_major_version();

}  // namespace tovali::vpio_mic
