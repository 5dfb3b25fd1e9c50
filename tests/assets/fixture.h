// Reading the fixture page directory from disk, to compare with what the table serves.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace tovali::testing {

inline std::vector<uint8_t> read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::vector<uint8_t> fixture_file(const std::string& key) {
  return read_bytes(std::filesystem::path(TOVALI_FIXTURE_DIR) / std::filesystem::u8path(key.substr(1)));
}

inline size_t fixture_file_count() {
  size_t n = 0;
  for (auto& e : std::filesystem::recursive_directory_iterator(TOVALI_FIXTURE_DIR)) n += e.is_regular_file();
  return n;
}

}  // namespace tovali::testing
