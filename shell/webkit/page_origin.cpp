/*
 * Decides which URLs belong to the application by comparing lower-cased origins, and builds and
 * reads URLs on the private scheme. All parsing goes through split. It rejects URLs without "://",
 * schemes with characters outside letters, digits, '+', '-' and '.', and authorities carrying user
 * info.
 */
#include "shell/webkit/page_origin.h"

#include <cctype>

namespace tovali::shell::webkit {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Splits "scheme://authority/rest"; false when the URL has no authority.
bool split(std::string_view url, std::string_view& scheme, std::string_view& authority, std::string_view& rest) {
  auto colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) return false;
  scheme = url.substr(0, colon);
  for (unsigned char c : scheme)
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  std::string_view after = url.substr(colon + 3);
  auto end = after.find_first_of("/?#");
  authority = after.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : after.substr(end);
  // User info is never part of the application's origin.
  if (authority.find('@') != std::string_view::npos) return false;
  return true;
}

}  // namespace

std::string app_url(std::string_view page) {
  std::string url = kAppOrigin;
  if (page.empty() || page.front() != '/') url += '/';
  url += page;
  return url;
}

std::string origin_of(std::string_view url) {
  std::string_view scheme, authority, rest;
  if (!split(url, scheme, authority, rest) || authority.empty()) return {};
  return lower(scheme) + "://" + lower(authority);
}

bool is_app_page(std::string_view url, std::string_view dev_origin) {
  std::string origin = origin_of(url);
  if (origin.empty()) return false;
  if (origin == kAppOrigin) return true;
  return !dev_origin.empty() && origin == lower(dev_origin);
}

std::string app_path_of(std::string_view url) {
  std::string_view scheme, authority, rest;
  if (!split(url, scheme, authority, rest)) return {};
  // The authority must equal the host exactly, so adding a port makes it another origin.
  if (lower(scheme) != kAppScheme || lower(authority) != kAppHost) return {};
  auto hash = rest.find('#');
  std::string path(rest.substr(0, hash));
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  return path;
}

}  // namespace tovali::shell::webkit
