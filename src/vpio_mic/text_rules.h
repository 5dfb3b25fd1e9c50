// Text rules for device names, labels and the OS version: Unicode trimming and
// lowercasing (GLib's tables), unsigned decimal parsing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovali::vpio_mic {

// Full Unicode lowercasing.
std::string unicode_lowercase(std::string_view text);
// Leading and trailing Unicode white space removed.
std::string unicode_trim(std::string_view text);
// Trimmed, then lowercased: the form in which labels and names are compared.
std::string fold_label(std::string_view text);
// An unsigned 32-bit decimal with an optional leading "+"; none for anything else or an overflow.
std::optional<uint32_t> parse_uint32(std::string_view text);

}  // namespace tovali::vpio_mic
