/*
 * Returns a Fetcher that downloads an HTTPS URL into bytes with libsoup. It refuses other schemes,
 * and turns a transport failure or any status but 200 into an error text naming the URL.
 */
#include <libsoup/soup.h>

#include "shell/webkit/updater.h"

namespace tovali::shell::webkit {

Fetcher https_fetcher() {
  return [](const std::string& url) -> Result<std::vector<uint8_t>> {
    if (url.rfind("https://", 0) != 0) return err("refusing a URL that is not HTTPS: " + url);
    // One session per request: the call runs on a pool thread, outside the main loop.
    SoupSession* session = soup_session_new_with_options("timeout", 60u, nullptr);
    SoupMessage* msg = soup_message_new("GET", url.c_str());
    if (!msg) {
      g_object_unref(session);
      return err("invalid URL: " + url);
    }
    GError* error = nullptr;
    GBytes* body = soup_session_send_and_read(session, msg, nullptr, &error);
    // This is a placeholder that each branch below replaces, so the single cleanup after them
    // serves all three outcomes.
    Result<std::vector<uint8_t>> out = err("");
    if (!body) {
      out = err(std::string(error ? error->message : "request failed") + " (" + url + ")");
    } else if (soup_message_get_status(msg) != SOUP_STATUS_OK) {
      out = err("HTTP status " + std::to_string(soup_message_get_status(msg)) + " from " + url);
    } else {
      gsize size = 0;
      auto* data = static_cast<const uint8_t*>(g_bytes_get_data(body, &size));
      // The body is copied out because the GBytes is released before returning.
      out = std::vector<uint8_t>(data, data + size);
    }
    if (body) g_bytes_unref(body);
    if (error) g_error_free(error);
    g_object_unref(msg);
    g_object_unref(session);
    return out;
  };
}

}  // namespace tovali::shell::webkit
