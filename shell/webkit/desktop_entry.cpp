/*
 * Builds and installs a .desktop entry that makes the executable the handler of URL schemes.
 * desktop_entry_text quotes the executable for Exec and flattens each value to one line.
 * write_desktop_entry leaves an entry that already holds the same text alone. Otherwise it writes
 * a temporary file and renames it over the entry, under the directory that applications_dir finds.
 */
#include "shell/webkit/desktop_entry.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/io_error.h"
#include "base/whole_file.h"

namespace tovali::shell::webkit {
namespace {

// Quoting of an Exec argument: double quotes, with ", `, $ and \ escaped.
std::string exec_quote(const std::string& arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    // '%' starts a field code in Exec, so a literal one is doubled: "a%b" becomes "a%%b".
    if (c == '%') {
      out += "%%";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

// Values of a desktop entry are one line each.
std::string one_line(const std::string& s) {
  std::string out;
  for (char c : s) out += (c == '\n' || c == '\r') ? ' ' : c;
  return out;
}

}  // namespace

std::string desktop_entry_text(const std::string& name, const std::string& executable,
                               const std::vector<std::string>& schemes) {
  std::string text = "[Desktop Entry]\nType=Application\nName=" + one_line(name) +
                     "\nExec=" + one_line(exec_quote(executable)) + " %u\nTerminal=false\nNoDisplay=true\nMimeType=";
  // Each scheme becomes the MIME type x-scheme-handler/<scheme>, ended by ';' as the list needs.
  for (const auto& s : schemes) text += "x-scheme-handler/" + one_line(s) + ";";
  return text + "\n";
}

Result<std::string> write_desktop_entry(const std::string& applications_dir, const std::string& identifier,
                                        const std::string& text) {
  std::error_code ec;
  std::filesystem::create_directories(applications_dir, ec);
  if (ec) return err("cannot create " + applications_dir + ": " + ec.message());
  std::string path = applications_dir + "/" + identifier + ".desktop";
  // An entry that cannot be read, or is not there, is written anew.
  if (Result<std::string> current = read_whole_file(path); current && *current == text) return path;
  // A reader sees either the old entry or the whole new one, never a half-written file.
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) return err("cannot write " + tmp);
  }
  std::filesystem::rename(tmp, path, ec);
  if (ec) return err("cannot write " + path + ": " + ec.message());
  return path;
}

std::string applications_dir() {
  // Only an absolute path counts. An unset, empty or relative value falls through to HOME, and
  // then to empty.
  if (const char* d = std::getenv("XDG_DATA_HOME"); d && *d == '/') return std::string(d) + "/applications";
  if (const char* h = std::getenv("HOME"); h && *h == '/') return std::string(h) + "/.local/share/applications";
  return {};
}

}  // namespace tovali::shell::webkit
