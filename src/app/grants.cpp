/*
 * Expands a fixed table of granted plug-in commands into shell::Grants and lists the permission
 * namespaces the application declares. Each row names a plug-in, a command and a count;
 * capability_grants turns the row into that many identical entries, each local and limited to the
 * main window. A static_assert pins the row count, so adding or removing a row also means updating
 * it.
 */
#include "src/app/grants.h"

#include <string_view>

namespace tovali {
namespace {

struct Granted {
  std::string_view plugin;
  std::string_view command;
  // Becomes the number of identical GrantEntry values made for the command.
  int entries;  // how many granted permissions lead to this command
};

// Read-only window queries plus the setters the overlay shaping uses; no show, hide or focus.
// One group of lines per plug-in.
// clang-format off
constexpr Granted kGranted[] = {
    {"window", "activity_name", 1}, {"window", "available_monitors", 2}, {"window", "center", 1},
    {"window", "close", 1}, {"window", "current_monitor", 2}, {"window", "cursor_position", 1},
    {"window", "destroy", 1}, {"window", "get_all_windows", 1}, {"window", "inner_position", 1},
    {"window", "inner_size", 2}, {"window", "internal_toggle_maximize", 1}, {"window", "is_always_on_top", 1},
    {"window", "is_closable", 1}, {"window", "is_decorated", 1}, {"window", "is_enabled", 1},
    {"window", "is_focused", 1}, {"window", "is_fullscreen", 1}, {"window", "is_maximizable", 1},
    {"window", "is_maximized", 1}, {"window", "is_minimizable", 1}, {"window", "is_minimized", 1},
    {"window", "is_resizable", 1}, {"window", "is_visible", 1}, {"window", "minimize", 1},
    {"window", "monitor_from_point", 1}, {"window", "outer_position", 2}, {"window", "outer_size", 1},
    {"window", "primary_monitor", 1}, {"window", "scale_factor", 2}, {"window", "scene_identifier", 1},
    {"window", "set_always_on_top", 1}, {"window", "set_decorations", 1}, {"window", "set_ignore_cursor_events", 1},
    {"window", "set_max_size", 1}, {"window", "set_maximizable", 1}, {"window", "set_min_size", 1},
    {"window", "set_minimizable", 1}, {"window", "set_position", 1}, {"window", "set_resizable", 1},
    {"window", "set_size", 1}, {"window", "start_dragging", 1}, {"window", "start_resize_dragging", 1},
    {"window", "theme", 1}, {"window", "title", 1},
    {"webview", "get_all_webviews", 1}, {"webview", "internal_toggle_devtools", 1}, {"webview", "set_webview_zoom", 1},
    {"webview", "webview_position", 1}, {"webview", "webview_size", 1},
    {"app", "bundle_type", 1}, {"app", "identifier", 1}, {"app", "name", 1}, {"app", "register_listener", 1},
    {"app", "remove_listener", 1}, {"app", "supports_multiple_windows", 1}, {"app", "version", 1},
    {"app", "shell_version", 1},
    {"event", "emit", 2}, {"event", "emit_to", 2}, {"event", "listen", 2}, {"event", "unlisten", 2},
    {"path", "basename", 1}, {"path", "dirname", 1}, {"path", "extname", 1}, {"path", "is_absolute", 1},
    {"path", "join", 1}, {"path", "normalize", 1}, {"path", "resolve", 1}, {"path", "resolve_directory", 1},
    {"menu", "append", 1}, {"menu", "create_default", 1}, {"menu", "get", 1}, {"menu", "insert", 1},
    {"menu", "is_checked", 1}, {"menu", "is_enabled", 1}, {"menu", "items", 1}, {"menu", "new", 1},
    {"menu", "popup", 1}, {"menu", "prepend", 1}, {"menu", "remove", 1}, {"menu", "remove_at", 1},
    {"menu", "set_accelerator", 1}, {"menu", "set_as_app_menu", 1}, {"menu", "set_as_help_menu_for_nsapp", 1},
    {"menu", "set_as_window_menu", 1}, {"menu", "set_as_windows_menu_for_nsapp", 1}, {"menu", "set_checked", 1},
    {"menu", "set_enabled", 1}, {"menu", "set_icon", 1}, {"menu", "set_text", 1}, {"menu", "text", 1},
    {"tray", "get_by_id", 1}, {"tray", "new", 1}, {"tray", "remove_by_id", 1}, {"tray", "set_icon", 1},
    {"tray", "set_icon_as_template", 1}, {"tray", "set_icon_with_as_template", 1}, {"tray", "set_menu", 1},
    {"tray", "set_show_menu_on_left_click", 1}, {"tray", "set_temp_dir_path", 1}, {"tray", "set_title", 1},
    {"tray", "set_tooltip", 1}, {"tray", "set_visible", 1},
    {"image", "from_bytes", 1}, {"image", "from_path", 1}, {"image", "new", 1}, {"image", "rgba", 1},
    {"image", "size", 1},
    {"resources", "close", 1},
    {"dialog", "message", 3},  // messages, questions and confirmations
    {"global-shortcut", "is_registered", 1}, {"global-shortcut", "register", 1}, {"global-shortcut", "unregister", 1},
    {"global-shortcut", "unregister_all", 1},
    {"process", "exit", 1}, {"process", "restart", 2},
    {"updater", "check", 1}, {"updater", "download", 1}, {"updater", "download_and_install", 1},
    {"updater", "install", 1},
};
// clang-format on

static_assert(std::size(kGranted) == 120);

}  // namespace

// Example: the row for "event" and "emit" with count 2 becomes key "plugin:event|emit" holding two
// equal entries. Keys enter the vector in table order.
shell::Grants capability_grants() {
  std::vector<std::pair<std::string, std::vector<shell::GrantEntry>>> table;
  for (const auto& g : kGranted) {
    std::string key = "plugin:" + std::string(g.plugin) + "|" + std::string(g.command);
    // "main" is the same text as kMainWindowLabel; the webview list is left empty.
    shell::GrantEntry entry{.local = true, .windows = {"main"}, .webviews = {}};
    table.emplace_back(std::move(key), std::vector<shell::GrantEntry>(static_cast<size_t>(g.entries), entry));
  }
  return shell::Grants(std::move(table));
}

std::vector<std::string> permission_namespaces() {
  // Fifteen names: "core" and its sub-namespaces, then the other plug-ins, each group in
  // alphabetical order.
  return {"core",      "core:app",       "core:event",      "core:image",   "core:menu",
          "core:path", "core:resources", "core:tray",       "core:webview", "core:window",
          "deep-link", "dialog",         "global-shortcut", "process",      "updater"};
}

}  // namespace tovali
