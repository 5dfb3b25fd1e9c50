/*
 * Finds the packaged driver bundle, copies it into the system plug-in folder with administrator
 * rights or removes it, and provides the command bodies. install_driver orders the candidate
 * locations and takes the first that holds the plug-in executable. It then builds one shell
 * command with every path single-quoted, wraps it in an AppleScript "do shell script ... with
 * administrator privileges", and runs that through osascript. The shell text is escaped twice:
 * once as shell words, then as an AppleScript string literal. The presence check reads the
 * filesystem, and the load check and the diagnosis delegate to diagnose.cpp.
 */
#include "src/virtual_mic/driver_install.h"

#include <sys/stat.h>

#include "base/utf8.h"
#include "src/virtual_mic/diagnose.h"
#include "src/virtual_mic/process_runner.h"

namespace tovali::virtual_mic {
namespace {

#ifndef TOVALI_SOURCE_TREE_DRIVER_BUNDLE
#error "TOVALI_SOURCE_TREE_DRIVER_BUNDLE comes from src/virtual_mic/CMakeLists.txt"
#endif

// An empty dir yields the bare name, so join("", "x") is "x". A trailing slash is not doubled:
// join("/a/", "x") is "/a/x".
std::string join(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// parent_of("/a/b") is "/a" and parent_of("/a") is "/". Both "/" and a path without a slash have
// no parent, and parent_of("/a/") is "/a".
std::optional<std::string> parent_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  if (slash == 0) return path == "/" ? std::nullopt : std::optional<std::string>("/");
  return path.substr(0, slash);
}

// Only the two ends are trimmed, of the six ASCII whitespace characters. Inner spacing of
// osascript's error text stays as it was.
std::string trim_ascii_space(std::string s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  size_t b = 0, e = s.size();
  while (b < e && space(s[b])) ++b;
  while (e > b && space(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// Makes one shell word in which nothing expands. Example: a'b becomes 'a'\''b'.
std::string shell_word(std::string_view path) { return "'" + shell_single_quote_escape(path) + "'"; }

}  // namespace

// Only source_tree_bundle differs from the member defaults. The build fixes it through the macro,
// and the #error above stops compilation without it.
SystemPaths default_system_paths() {
  SystemPaths p;
  p.source_tree_bundle = TOVALI_SOURCE_TREE_DRIVER_BUNDLE;
  return p;
}

void to_json(ordered_json& j, const InstallResult& r) {
  j = ordered_json{{"installed", r.installed}, {"message", r.message}};
}

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Both files must exist. If the executable is missing, the && skips the plist check and the bundle
// counts as absent.
bool driver_present_at(const std::string& bundle) {
  return is_regular_file(bundle + kBundleExecutable) && is_regular_file(bundle + kBundleInfoPlist);
}

// Example: resource_dir "/R" and executable "/E/app" give /R/TovaliAudio.driver,
// /R/Resources/TovaliAudio.driver, /E/TovaliAudio.driver, /E/Resources/TovaliAudio.driver, then
// the source-tree path. An executable path without a slash adds neither of its two entries.
std::vector<std::string> driver_bundle_candidates(const std::string& resource_dir, const std::string& executable_path,
                                                  const std::string& source_tree_bundle) {
  std::vector<std::string> list;
  if (!resource_dir.empty()) {
    list.push_back(join(resource_dir, kBundleName));
    list.push_back(join(join(resource_dir, "Resources"), kBundleName));
  }
  if (auto dir = executable_path.empty() ? std::nullopt : parent_of(executable_path)) {
    list.push_back(join(*dir, kBundleName));
    list.push_back(join(join(*dir, "Resources"), kBundleName));
  }
  list.push_back(source_tree_bundle);
  return list;
}

Result<std::string> locate_driver_bundle(const std::vector<std::string>& candidates) {
  for (auto& c : candidates) {
    // Only the executable is checked here, unlike driver_present_at. The first match wins.
    if (!is_regular_file(c + kBundleExecutable)) continue;
    // A matching path that changes under lossy UTF-8 decoding ends the search with an error, and
    // later candidates are not tried.
    if (utf8_lossy(c) != c) return err("bundled driver path not utf-8");
    return c;
  }
  // With no match, the error names every candidate tried, one per line.
  std::string text = "TovaliAudio.driver not found in any known location. Tried:\n";
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (i) text += "\n";
    text += "  - " + utf8_lossy(candidates[i]);
  }
  return err(std::move(text));
}

std::string shell_single_quote_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Closes the quoted word, adds an escaped quote and reopens the word: it's becomes it'\''s
    // inside the quotes.
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  return out;
}

std::string applescript_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Both in one pass: the backslash added before a quote is never doubled.
  for (char c : text) {
    // Example: a backslash followed by a quote becomes two backslashes, then a backslash and the
    // quote.
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else out.push_back(c);
  }
  return out;
}

// The fixed destination holds no quote; escaping it anyway keeps any other folder (tests) one word.
std::string install_shell_command(std::string_view source, std::string_view destination) {
  std::string dest = shell_word(destination);
  std::string dest_exe = shell_word(std::string(destination) + kBundleExecutable);
  // A destination without a slash gets "/" as its folder.
  std::string folder = shell_word(parent_of(std::string(destination)).value_or("/"));
  // The steps are chained with &&, so the first failure stops the rest. Quarantine removal and the
  // coreaudiod restart are wrapped in "|| true" so they cannot fail the install. u=rwX,go=rX gives
  // execute only to directories and already-executable files, so the executable is then set to 755
  // explicitly.
  return "cd /tmp && mkdir -p " + folder + " && rm -rf " + dest + " && cp -R " + shell_word(source) + " " + dest +
         " && (/usr/bin/xattr -dr com.apple.quarantine " + dest + " || true) && chown -R root:wheel " + dest +
         " && chmod -R u=rwX,go=rX " + dest + " && chmod 755 " + dest_exe +
         " && (launchctl kickstart -k system/com.apple.audio.coreaudiod || killall coreaudiod || true)";
}

std::string uninstall_shell_command(std::string_view destination) {
  // The ';' makes coreaudiod get killed even when rm fails. The command's exit status is then
  // killall's.
  return "rm -rf " + shell_word(destination) + "; killall coreaudiod";
}

std::string admin_script_text(std::string_view shell_command, std::string_view prompt) {
  // Only the shell command is escaped. The prompt goes into the literal as given, so it relies on
  // holding no double quote or backslash.
  return "do shell script \"" + applescript_escape(shell_command) + "\" with administrator privileges with prompt \"" +
         std::string(prompt) + "\"";
}

Result<void> run_admin_shell_script(const std::string& osascript, const std::string& shell_command, const char* prompt,
                                    AdminAction action) {
  auto done = proc::run(osascript, {"-e", admin_script_text(shell_command, prompt)});
  if (!done) return err("osascript spawn failed: " + done.error());
  if (done->exit_code == 0) return ok();
  // Any non-zero exit of osascript becomes an error carrying its trimmed stderr, including a
  // declined password prompt.
  std::string reason = trim_ascii_space(utf8_lossy(done->err));
  return err((action == AdminAction::kInstall ? "install failed: " : "uninstall failed: ") + reason);
}

Result<InstallResult> install_driver(const std::string& resource_dir, const std::string& executable_path,
                                     const SystemPaths& paths) {
  auto source = locate_driver_bundle(driver_bundle_candidates(resource_dir, executable_path, paths.source_tree_bundle));
  // A failed lookup returns its list of tried paths, and nothing runs with administrator rights.
  if (!source) return std::move(source).take_error();
  auto ran = run_admin_shell_script(paths.osascript, install_shell_command(*source, paths.destination), kInstallPrompt,
                                    AdminAction::kInstall);
  if (!ran) return std::move(ran).take_error();
  // installed is true on every successful path; each failure returns an error instead.
  return InstallResult{true, kInstalledMessage};
}

Result<void> uninstall_driver(const SystemPaths& paths) {
  return run_admin_shell_script(paths.osascript, uninstall_shell_command(paths.destination), kUninstallPrompt,
                                AdminAction::kUninstall);
}

// Looks only at the files in the destination; whether coreaudiod loaded them is a separate check.
bool virtual_mic_is_installed(const InstallServices& services) { return driver_present_at(services.paths.destination); }

bool virtual_mic_is_loaded(const InstallServices& services) { return is_driver_loaded(services.paths); }

Result<InstallResult> virtual_mic_install(shell::App& app, const InstallServices& services) {
  return install_driver(app.resource_dir(), app.executable_path(), services.paths);
}

Result<void> virtual_mic_uninstall(const InstallServices& services) { return uninstall_driver(services.paths); }

Result<std::string> virtual_mic_diagnose(const InstallServices& services) {
  // Tool failures are written into the report text, so this always yields a value.
  return build_diagnose_report(services.paths);
}

}  // namespace tovali::virtual_mic
