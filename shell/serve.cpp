/*
 * Maps a request URL for the private scheme to an entry in the embedded asset table and picks a
 * media type for it. serve_asset makes the URL into a key with url_path, percent_decode_lossy and
 * asset_key. It then tries each key from candidate_keys in order and answers with the first one
 * the provider has. media_type reads the type from the extension of the key that answered, and
 * only when the extension is unknown does it look at the body's leading bytes. With no provider,
 * or when no candidate is found, the answer stays a 404 with an empty body.
 */
#include "shell/serve.h"

#include <array>
#include <cstring>

#include "base/utf8.h"

namespace tovali::shell {
namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Returns -1 for any character that is not a hex digit, which the decoder uses to leave "%" as it
// is.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The length check comes first, so a short body never leads to a read past its end.
bool starts_with_bytes(std::span<const uint8_t> b, std::string_view sig, size_t at = 0) {
  return b.size() >= at + sig.size() && std::memcmp(b.data() + at, sig.data(), sig.size()) == 0;
}

// Images, fonts and audio by the signature of their content.
std::string_view sniffed_type(std::span<const uint8_t> b) {
  using namespace std::string_view_literals;
  // Only the leading bytes decide here; a body shorter than a signature matches nothing and the
  // result is empty.
  if (starts_with_bytes(b, "\x89PNG\r\n\x1a\n"sv)) return "image/png";
  if (starts_with_bytes(b, "\xFF\xD8\xFF"sv)) return "image/jpeg";
  if (starts_with_bytes(b, "GIF87a"sv) || starts_with_bytes(b, "GIF89a"sv)) return "image/gif";
  if (starts_with_bytes(b, "RIFF"sv) && starts_with_bytes(b, "WEBP"sv, 8)) return "image/webp";
  if (starts_with_bytes(b, "\x00\x01\x00\x00"sv) || starts_with_bytes(b, "true"sv)) return "font/ttf";
  if (starts_with_bytes(b, "OTTO"sv)) return "font/otf";
  if (starts_with_bytes(b, "wOFF"sv)) return "font/woff";
  if (starts_with_bytes(b, "wOF2"sv)) return "font/woff2";
  if (starts_with_bytes(b, "ID3"sv)) return "audio/mpeg";
  // An MPEG audio frame header: 11 sync bits, a version other than "reserved", a layer.
  if (b.size() >= 2 && b[0] == 0xFF && (b[1] & 0xE0) == 0xE0 && (b[1] & 0x18) != 0x08 && (b[1] & 0x06) != 0)
    return "audio/mpeg";
  if (starts_with_bytes(b, "OggS"sv)) return "audio/ogg";
  if (starts_with_bytes(b, "RIFF"sv) && starts_with_bytes(b, "WAVE"sv, 8)) return "audio/wav";
  return {};
}

}  // namespace

std::string_view url_path(std::string_view url) {
  // A whole URL: drop "scheme://authority".
  size_t scheme_end = url.find("://");
  if (scheme_end != std::string_view::npos && url.find_first_of("/?#") > scheme_end) {
    std::string_view rest = url.substr(scheme_end + 3);
    size_t path_start = rest.find_first_of("/?#");
    url = path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);
  }
  return url.substr(0, url.find_first_of("?#"));
}

std::string percent_decode_lossy(std::string_view s) {
  std::string bytes;
  bytes.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits must exist and be hex: "%4" or "%zz" is copied through unchanged.
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      bytes += s[i];
    }
  }
  // Decoding works on raw bytes first, so an escape that splits a multi-byte character, such as
  // "%C3%A9", still joins into one character before the UTF-8 check.
  return utf8_lossy(bytes);
}

std::string asset_key(std::string_view url) {
  std::string_view path = url_path(url);
  if (ends_with(path, "/")) path.remove_suffix(1);
  std::string text = percent_decode_lossy(path);
  // Only an empty path becomes index.html, so "/" and "" both give "/index.html".
  if (text.empty()) text = "index.html";
  else if (text.front() == '/') text.erase(0, 1);
  // Exactly one leading "/" is kept: "/docs/%20a/" becomes "/docs/ a", and "docs" becomes "/docs".
  if (text.empty() || text.front() != '/') text.insert(0, "/");
  return text;
}

std::vector<std::string> candidate_keys(std::string_view key) {
  std::string k(key);
  // For "/docs" this tries "/docs", "/docs.html", "/docs/index.html", and finally "/index.html",
  // so any path with no entry of its own is served the index page.
  return {k, k + ".html", k + "/index.html", "/index.html"};
}

std::string media_type(std::string_view key, std::span<const uint8_t> body) {
  // The extension checks match case exactly and use the key that answered, so "/docs" served
  // through "/docs.html" is text/html.
  if (ends_with(key, ".html") || ends_with(key, ".htm")) return "text/html";
  if (ends_with(key, ".js") || ends_with(key, ".mjs")) return "text/javascript";
  if (ends_with(key, ".txt")) return "text/plain";
  if (ends_with(key, ".css")) return "text/css";
  if (ends_with(key, ".svg")) return "image/svg+xml";
  if (ends_with(key, ".ico")) return "image/vnd.microsoft.icon";
  if (ends_with(key, ".json")) return "application/json";
  if (ends_with(key, ".wasm")) return "application/wasm";
  std::string_view sniffed = sniffed_type(body);
  if (!sniffed.empty()) return std::string(sniffed);
  return "application/octet-stream";
}

ServedAsset serve_asset(const AssetProvider* assets, std::string_view url) {
  ServedAsset out;
  out.mime = "text/plain";
  if (!assets) return out;
  // candidate_keys returns a temporary vector, which lives until the loop ends, so each candidate
  // can be moved into the answer.
  for (std::string& candidate : candidate_keys(asset_key(url))) {
    auto body = assets->get(candidate);
    if (!body) continue;
    out.status = 200;
    out.mime = media_type(candidate, *body);
    out.body = std::move(*body);
    out.key = std::move(candidate);
    return out;
  }
  return out;
}

}  // namespace tovali::shell
