// The application context the shell is built from: configuration, pages, icon, package, grants.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace tovali::shell {

class App;

struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";
  std::string title;
  double width = 800, height = 600;
  std::optional<double> min_width, min_height, max_width, max_height;
  bool visible = true;
  bool decorations = true;
  bool transparent = false;
  bool shadow = true;
  bool accept_first_mouse = false;
  bool focus = true;
  bool focusable = true;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool center = false, fullscreen = false, maximized = false;
  bool always_on_top = false, always_on_bottom = false, visible_on_all_workspaces = false;
  bool content_protected = false, skip_taskbar = false, hidden_title = false;
  bool drag_drop = true, zoom_hotkeys = false, link_previews = true;
  bool incognito = false, scripts_disabled = false, https_scheme = false;
};

struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  std::string pre, build;
  std::string to_string() const;
};
// Parses "MAJOR.MINOR.PATCH[-pre][+build]".
Result<SemVer> parse_semver(std::string_view text);

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string code_package_name;
  std::string authors;
  std::string description;
};

struct DiskImageLayout {
  uint32_t window_width = 0, window_height = 0;
  int32_t app_x = 0, app_y = 0, applications_x = 0, applications_y = 0;
};

struct BuildSettings {
  std::string development_page_source;    // parsed at context build
  std::string production_page_directory;  // relative to the native project directory
  std::vector<std::string> bundle_icons;
  DiskImageLayout dmg;
  std::string minimum_system_version;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  BuildSettings build;
  bool csp_set = false;               // no content security policy when false
  bool global_script_object = false;  // none injected into the pages
  ordered_json plugins = ordered_json::object();
};

// One grant entry: local pages only (or not), window label patterns.
struct GrantEntry {
  bool local = true;
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
};

// Fixed at build time; sorted by key.
class Grants {
 public:
  Grants() = default;
  // Fatal on a malformed pattern.
  explicit Grants(std::vector<std::pair<std::string, std::vector<GrantEntry>>> table);
  bool allows(std::string_view command, std::string_view window_label, bool local_page) const;
  size_t size() const { return table_.size(); }
  const std::vector<GrantEntry>* entries(std::string_view command) const;
  std::vector<std::string_view> keys() const;

 private:
  std::vector<std::pair<std::string, std::vector<GrantEntry>>> table_;
};

std::string acl_rejection(std::string_view command);

// The embedded pages, as the shell sees them.
class AssetProvider {
 public:
  virtual ~AssetProvider() = default;
  virtual void setup(App& app) const = 0;
  // An owned copy of the decoded file, or nothing.
  virtual std::optional<std::vector<uint8_t>> get(std::string_view key) const = 0;
  // Every entry in table order, with the stored (compressed) bytes.
  virtual void for_each(const std::function<void(std::string_view key, std::span<const uint8_t> stored)>& f) const = 0;
  // The script hashes, then the page's own.
  virtual std::vector<std::string> csp_hashes(std::string_view page_key) const = 0;
};

struct AppContext {
  AppConfig config;
  std::shared_ptr<const AssetProvider> assets;
  std::vector<uint8_t> default_window_icon;  // RGBA
  uint32_t icon_width = 0, icon_height = 0;
  PackageInfo package;
  Grants grants;
  std::vector<std::string> permission_namespaces;
};

}  // namespace tovali::shell
