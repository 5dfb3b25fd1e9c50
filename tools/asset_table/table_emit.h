// Writes a built table as a C++ source and the blob of stored values it includes with .incbin.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "tools/asset_table/table_build.h"

namespace tovali::assetgen {

// The stored values back to back, and each value's offset in them.
std::vector<uint8_t> pack_values(const BuiltTable& t, std::vector<size_t>& offsets);

// The source defining tovali::embedded_assets() over the table; `blob_path` is what .incbin reads.
std::string emit_source(const BuiltTable& t, const std::vector<size_t>& offsets, std::string_view symbol,
                        const std::filesystem::path& blob_path, const std::filesystem::path& page_dir);

// Writes `bytes` unless the file already holds them (keeps time stamps of unchanged outputs).
Result<void> write_if_changed(const std::filesystem::path& p, std::string_view bytes);

// A C++ string literal that reproduces `s` byte for byte.
std::string cpp_literal(std::string_view s);

}  // namespace tovali::assetgen
