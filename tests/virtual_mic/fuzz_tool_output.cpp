// Any bytes a tool prints: decoded as UTF-8 with replacements, then cut into the report's lines.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/utf8.h"
#include "src/virtual_mic/diagnose.h"
#include "src/virtual_mic/process_runner.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tovali;
  std::string bytes(reinterpret_cast<const char*>(data), size);
  std::string text = utf8_lossy(bytes);
  // The decoded text is valid UTF-8, so decoding it again changes nothing.
  if (utf8_lossy(text) != text) std::abort();
  // Valid input passes through unchanged.
  if (text.size() == bytes.size() && text != bytes && text.find("\xEF\xBF\xBD") == std::string::npos) std::abort();

  std::string report;
  virtual_mic::append_stream_lines("  stdout:\n", text, report);
  if (text.empty() != report.empty()) std::abort();
  size_t lines = 0;
  for (char c : report) lines += c == '\n';
  if (!report.empty() && (lines < 2 || lines > 1 + virtual_mic::kReportLineLimit)) std::abort();
  return 0;
}
