// Diagnostic lines on standard error, each written whole so lines of threads never interleave.
#pragma once

#include <cstdio>
#include <string_view>

namespace tovali::audio_mac {

inline void write_stderr_line(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace tovali::audio_mac
