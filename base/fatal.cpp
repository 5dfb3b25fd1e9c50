/*
 * Prints a fatal message to standard error with raw writes and aborts the process. The terminate
 * handler does the same, adding the text of the exception in flight.
 */
#include "base/fatal.h"

#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <string>

namespace tovali {
namespace {

void write_stderr(std::string_view text) {
  // write may take only part of the text, so it loops; on an error or a zero-byte write it stops.
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

[[noreturn]] void on_terminate() {
  std::string message = "fatal: unhandled failure";
  // Without an active exception, as when terminate is called directly, the generic message stays.
  if (auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      message = std::string("fatal: unhandled exception: ") + e.what();
    } catch (...) {
      message = "fatal: unhandled exception of unknown type";
    }
  }
  message += "\n";
  write_stderr(message);
  std::abort();
}

}  // namespace

void fatal(std::string_view message) {
  std::string line(message);
  line += "\n";
  write_stderr(line);
  std::abort();
}

void fatal(std::string_view message, std::string_view description) {
  std::string line(message);
  line += ": ";
  line += description;
  line += "\n";
  write_stderr(line);
  std::abort();
}

void install_fatal_handlers() { std::set_terminate(on_terminate); }

}  // namespace tovali
