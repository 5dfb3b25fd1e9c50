// The sign-in nonce: 64 bits from the system's secure random source.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"

namespace tovali::external_auth {

// Lower-case hexadecimal without leading zeros or prefix.
std::string nonce_text(uint64_t value);

Result<std::string> make_nonce();

}  // namespace tovali::external_auth
