#include <glib.h>

#include "base/utf8.h"
#include "shell/webkit/drag_drop.h"

namespace tovali::shell::webkit {

std::vector<std::string> dropped_paths(std::string_view uri_list) {
  std::vector<std::string> out;
  std::string text(uri_list);  // an embedded NUL ends the list
  gchar** uris = g_uri_list_extract_uris(text.c_str());
  for (gchar** uri = uris; uri && *uri; ++uri) {
    gchar* host = nullptr;
    gchar* path = g_filename_from_uri(*uri, &host, nullptr);
    // A file URI of another machine names nothing here.
    bool local = path && (!host || g_ascii_strcasecmp(host, "localhost") == 0 ||
                          g_ascii_strcasecmp(host, g_get_host_name()) == 0);
    if (local) out.push_back(utf8_lossy(path));
    g_free(path);
    g_free(host);
  }
  g_strfreev(uris);
  return out;
}

}  // namespace tovali::shell::webkit
