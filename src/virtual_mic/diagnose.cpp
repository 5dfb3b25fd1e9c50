/*
 * Checks whether the virtual microphone is loaded and builds a plain-text diagnosis report.
 * is_driver_loaded polls a system_profiler child until it exits or the time limit passes, then
 * searches the captured output for the device name. build_diagnose_report writes the install path
 * and whether it exists, then runs the six tools in a fixed order. Each tool runs to completion
 * through proc::run, and append_stream_lines keeps at most kReportLineLimit lines of each stream.
 * Every tool path comes from SystemPaths.
 */
#include "src/virtual_mic/diagnose.h"

#include <sys/stat.h>

#include <chrono>
#include <string_view>
#include <thread>

#include "base/utf8.h"
#include "src/virtual_mic/driver_install.h"
#include "src/virtual_mic/process_runner.h"

namespace tovali::virtual_mic {
namespace {

// Upper bound on system_profiler's run. With the 100 ms poll below, that is roughly 40 checks
// before the child is killed.
constexpr auto kLoadCheckLimit = std::chrono::seconds(4);
constexpr auto kLoadCheckPoll = std::chrono::milliseconds(100);

// Keeps coreaudiod messages that mention the driver, library validation or AMFI. The [c] makes
// each match case-insensitive.
constexpr const char* kLogPredicate =
    "process == \"coreaudiod\" AND (eventMessage CONTAINS[c] \"TovaliAudio\" OR eventMessage CONTAINS[c] "
    "\"library validation\" OR eventMessage CONTAINS[c] \"AMFI\")";

// Any stat success counts, so a file, a directory or a symlink to either exists. A dangling
// symlink does not.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// Lines split at "\n" with a "\r" before it dropped; no empty line after a final "\n".
void append_stream_lines(const char* heading, const std::string& text, std::string& report) {
  if (text.empty()) return;
  report += heading;
  std::string_view rest = text;
  // Output stops at kReportLineLimit lines, with no marker for the cut. Example: "a\r\nb\n" yields
  // "    a" and "    b", and then rest is empty.
  for (size_t taken = 0; !rest.empty() && taken < kReportLineLimit; ++taken) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    report += "    ";
    report += line;
    report += "\n";
    // Without a newline the remainder was the whole line, so rest empties and the loop ends.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
}

bool is_driver_loaded(const SystemPaths& paths) {
  // stderr is discarded, so only one pipe exists. That makes reading stdout after the exit
  // possible without collect().
  auto child = proc::spawn(paths.system_profiler, {"SPAudioDataType"},
                           {proc::Input::kInherit, proc::Sink::kCapture, proc::Sink::kDiscard});
  if (!child) return false;
  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    auto status = child->try_wait();
    // On a wait error the answer is false, and the Child destructor then kills and reaps the
    // process.
    if (!status) return false;
    if (status->has_value()) break;
    if (std::chrono::steady_clock::now() - started > kLoadCheckLimit) {
      (void)child->kill_and_wait();
      return false;
    }
    std::this_thread::sleep_for(kLoadCheckPoll);
  }
  // Read only after the exit: a tool that fills the pipe never gets here and is killed above.
  auto out = child->read_stdout();
  if (!out) return false;
  // The output is decoded lossily first, so invalid bytes do not stop the search. The name may
  // appear anywhere in the output.
  return utf8_lossy(*out).find(kVirtualMicName) != std::string::npos;
}

// label appears only in the spawn-failure line. A non-zero exit is reported as its code, not as a
// failure.
void run_diagnose_command(const std::string& label, const std::string& program, const std::vector<std::string>& args,
                          std::string& report) {
  report += "\n$ " + program;
  for (auto& a : args) report += " " + a;
  report += "\n";
  auto done = proc::run(program, args);
  if (!done) {
    report += "  spawn failed: " + done.error() + " (" + label + ")\n";
    return;
  }
  // The code is -1 when a signal ended the tool.
  report += "  exit: " + std::to_string(done->exit_code) + "\n";
  append_stream_lines("  stdout:\n", utf8_lossy(done->out), report);
  append_stream_lines("  stderr:\n", utf8_lossy(done->err), report);
}

std::string build_diagnose_report(const SystemPaths& paths) {
  const std::string& dest = paths.destination;
  // kBundleExecutable starts with '/', so it is appended directly. The result is the path codesign
  // and nm inspect.
  const std::string exe = dest + kBundleExecutable;
  std::string report = "install_path: " + dest + "\n";
  report += std::string("exists: ") + (exists(dest) ? "true" : "false") + "\n";
  // Each tool runs even when dest is missing, and its own error output then lands in the report.
  run_diagnose_command("xattr", paths.xattr, {"-lr", dest}, report);
  run_diagnose_command("ls", paths.ls, {"-la", dest}, report);
  run_diagnose_command("codesign", paths.codesign, {"-dv", "--verbose=2", exe}, report);
  run_diagnose_command("nm", paths.nm, {"-gU", exe}, report);
  run_diagnose_command("system_profiler", paths.system_profiler, {"SPAudioDataType"}, report);
  // Only the last two minutes of the log are shown. Messages from an install attempt appear only
  // if the report is built within that window.
  run_diagnose_command("log", paths.log, {"show", "--last", "2m", "--predicate", kLogPredicate, "--info", "--debug"},
                       report);
  return report;
}

}  // namespace tovali::virtual_mic
