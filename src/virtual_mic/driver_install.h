// Installation, removal, presence, load check and diagnosis of the plug-in.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "shell/app.h"

namespace tovali::virtual_mic {

inline constexpr const char* kBundleName = "TovaliAudio.driver";
inline constexpr const char* kBundleExecutable = "/Contents/MacOS/TovaliAudio";
inline constexpr const char* kBundleInfoPlist = "/Contents/Info.plist";

inline constexpr const char* kInstalledMessage = "Tovali Virtual Mic 드라이버가 설치되었습니다.";
inline constexpr const char* kInstallPrompt = "Tovali 가상 마이크 드라이버 설치를 위해 관리자 권한이 필요합니다.";
inline constexpr const char* kUninstallPrompt = "Tovali 가상 마이크 드라이버를 제거하기 위해 관리자 권한이 필요합니다.";

// Where the system tools and the installed bundle are. One place, so tests can point every
// command at fixture programs and a temporary folder.
struct SystemPaths {
  std::string destination = "/Library/Audio/Plug-Ins/HAL/TovaliAudio.driver";
  // The bundle a source-tree build produces (last install candidate).
  std::string source_tree_bundle;
  std::string osascript = "/usr/bin/osascript";
  std::string system_profiler = "/usr/sbin/system_profiler";
  std::string xattr = "/usr/bin/xattr";
  std::string ls = "/bin/ls";
  std::string codesign = "/usr/bin/codesign";
  std::string nm = "/usr/bin/nm";
  std::string log = "/usr/bin/log";
};
// The production values.
SystemPaths default_system_paths();

// What installation, removal, the load check and diagnosis use of the world: the system's own
// paths unless a test passes others.
struct InstallServices {
  SystemPaths paths = default_system_paths();
};

struct InstallResult {
  bool installed = true;
  std::string message;
};
void to_json(ordered_json& j, const InstallResult& r);

// True when `path` is a regular file, following symbolic links.
bool is_regular_file(const std::string& path);

// The bundle is in place: its executable and then its property list are regular files.
bool driver_present_at(const std::string& bundle);

// Install candidates in search order: resource directory (and its Resources), the executable's
// directory (and its Resources), then the source-tree bundle. An empty text means "not known".
std::vector<std::string> driver_bundle_candidates(const std::string& resource_dir, const std::string& executable_path,
                                                  const std::string& source_tree_bundle);
// The first candidate that holds the plug-in executable.
Result<std::string> locate_driver_bundle(const std::vector<std::string>& candidates);

// Escapes for a single-quoted shell word, and for an AppleScript string literal.
std::string shell_single_quote_escape(std::string_view text);
std::string applescript_escape(std::string_view text);

std::string install_shell_command(std::string_view source, std::string_view destination);
std::string uninstall_shell_command(std::string_view destination);
std::string admin_script_text(std::string_view shell_command, std::string_view prompt);

enum class AdminAction { kInstall, kUninstall };
// Runs `shell_command` through `osascript` with administrator rights, waiting for the prompt's answer.
Result<void> run_admin_shell_script(const std::string& osascript, const std::string& shell_command, const char* prompt,
                                    AdminAction action);

Result<InstallResult> install_driver(const std::string& resource_dir, const std::string& executable_path,
                                     const SystemPaths& paths);
Result<void> uninstall_driver(const SystemPaths& paths);

// Command bodies.
bool virtual_mic_is_installed(const InstallServices& services);
bool virtual_mic_is_loaded(const InstallServices& services);
Result<InstallResult> virtual_mic_install(shell::App& app, const InstallServices& services);
Result<void> virtual_mic_uninstall(const InstallServices& services);
Result<std::string> virtual_mic_diagnose(const InstallServices& services);

}  // namespace tovali::virtual_mic
