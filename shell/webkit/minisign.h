// Verification of minisign signatures (Ed25519; legacy and pre-hashed forms) for update packages.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/result.h"

namespace tovali::shell::webkit {

// `public_key`: the key file's text, or that text in Base64 (as the configuration holds it).
// `signature`: the .sig file's text, or that text in Base64 (as update manifests carry it).
// Checks the key id, the signature over `data` and the signature over the trusted comment.
Result<void> minisign_verify(std::string_view public_key, std::string_view signature, std::span<const uint8_t> data);

}  // namespace tovali::shell::webkit
