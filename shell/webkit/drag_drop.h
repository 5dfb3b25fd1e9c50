// Drag and drop handled by the shell: WebKit never sees a drag over the view, so nothing dropped
// can navigate the page; the pages hear of drags through the window://drag-* events instead.
#pragma once

typedef struct _WebKitWebView WebKitWebView;

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace tovali::shell::webkit {

// {"paths": [...], "position": {"x", "y"}}; positions in physical pixels relative to the web view.
inline constexpr const char* kDragEnterEvent = "window://drag-enter";
// {"position": {"x", "y"}}
inline constexpr const char* kDragOverEvent = "window://drag-over";
// {"paths": [...], "position": {"x", "y"}}
inline constexpr const char* kDragDropEvent = "window://drag-drop";
// null
inline constexpr const char* kDragLeaveEvent = "window://drag-leave";

// The local file paths named by a text/uri-list: "file:" URIs without a host or of this host,
// decoded, as UTF-8 (invalid bytes replaced). Links of other schemes or hosts give no path.
std::vector<std::string> dropped_paths(std::string_view uri_list);

using DragEventSink = std::function<void(std::string_view event, const json& payload)>;

// Main thread. Takes the view's drag destination over from WebKit for the life of the view and
// reports every drag over it to `sink`.
void handle_drops(WebKitWebView* view, DragEventSink sink);

}  // namespace tovali::shell::webkit
