// Load check (is the virtual microphone in the system's device report) and the diagnosis report.
#pragma once

#include <string>
#include <vector>

#include "src/virtual_mic/driver_install.h"

namespace tovali::virtual_mic {

inline constexpr const char* kVirtualMicName = "Tovali Virtual Mic";
// At most this many lines of each stream of each tool enter the report.
inline constexpr size_t kReportLineLimit = 30;

// Starts `paths`' system_profiler, kills it after more than 4 s, and looks for the device name in
// what it printed. Every failure answers false.
bool is_driver_loaded(const SystemPaths& paths);

// Appends `heading` and the first lines of one decoded stream, each indented; nothing for an empty stream.
void append_stream_lines(const char* heading, const std::string& text, std::string& report);

// Appends one tool's block: its command line, then its exit code and output, or its spawn failure.
void run_diagnose_command(const std::string& label, const std::string& program, const std::vector<std::string>& args,
                          std::string& report);

// The installed path, whether it exists, and the blocks of the six tools, all from `paths`.
std::string build_diagnose_report(const SystemPaths& paths);

}  // namespace tovali::virtual_mic
