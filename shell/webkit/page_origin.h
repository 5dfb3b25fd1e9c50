// Which pages are the application's own: only they get the IPC bridge and events.
#pragma once

#include <string>
#include <string_view>

namespace tovali::shell::webkit {

// The private scheme the embedded pages are served on: tovali-app://localhost/...
inline constexpr const char* kAppScheme = "tovali-app";
inline constexpr const char* kAppHost = "localhost";
inline constexpr const char* kAppOrigin = "tovali-app://localhost";

// The URL the window opens for a configured page path ("index.html").
std::string app_url(std::string_view page);

// True for a URL on the private scheme and host, or (when `dev_origin` is not empty, development
// builds only) on exactly that origin, e.g. "http://localhost:3000".
bool is_app_page(std::string_view url, std::string_view dev_origin = {});

// "scheme://host[:port]" of an absolute URL, lower-cased; empty when there is none.
std::string origin_of(std::string_view url);

// The path and query of a URL on the private scheme ("/r?x=1"); empty for another origin.
std::string app_path_of(std::string_view url);

}  // namespace tovali::shell::webkit
