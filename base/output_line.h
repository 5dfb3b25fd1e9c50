// Diagnostic and status lines on standard error or standard output. Each line is handed to the
// stream in one call, which holds the stream's lock, so it never interleaves with another thread's
// output on that stream (the headless shell's protocol lines included).
#pragma once

#include <cstdio>
#include <string_view>

namespace tovali {

inline void write_line(FILE* stream, std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fflush(stream);
}

}  // namespace tovali
