// The serving steps over the fixture table: resolution order, decoding of the path, media types.
#include <gtest/gtest.h>

#include "shell/serve.h"
#include "src/app/app_context.h"
#include "src/assets/asset_table.h"
#include "tests/assets/fixture.h"

namespace tovali::shell {
namespace {

// One request URL, the table key it should resolve to, and the media type sent back; the body is
// compared with the fixture file stored under that key.
struct ServeCase {
  std::string url, key, mime;
};

// Every URL answers 200. The query and fragment are dropped and a trailing slash is trimmed. A
// doubled leading slash collapses, keys are case-sensitive and escapes are decoded before lookup.
// A scheme and host are ignored, and anything unmatched falls back to the main page rather than a
// 404. For example, "/%2e%2e/r" decodes to a path the table lacks, so it gets "/index.html".
TEST(ServeAsset, ResolvesRequestsToTheirEntries) {
  const ServeCase cases[] = {
      {"", "/index.html", "text/html"},
      {"/", "/index.html", "text/html"},
      {"/?x=1", "/index.html", "text/html"},
      {"/index", "/index.html", "text/html"},
      {"/r", "/r.html", "text/html"},
      {"/r?_rsc=3ksl1", "/r.html", "text/html"},
      {"/r#top", "/r.html", "text/html"},
      {"/login/", "/login.html", "text/html"},
      {"/login/?next=%2Fr", "/login.html", "text/html"},
      {"//r", "/r.html", "text/html"},
      {"/guide", "/guide/index.html", "text/html"},
      {"/guide/", "/guide/index.html", "text/html"},
      {"/404", "/404.html", "text/html"},
      // Not in the table: the main page.
      {"/landing", "/index.html", "text/html"},
      {"/videos/intro.mp4", "/index.html", "text/html"},
      {"/R", "/index.html", "text/html"},
      {"/%2e%2e/r", "/index.html", "text/html"},
      {"/r.txt?_rsc=1", "/r.txt", "text/plain"},
      {"/index.txt", "/index.txt", "text/plain"},
      {"/native-capture-processor.js", "/native-capture-processor.js", "text/javascript"},
      {"/_next/static/chunks/main-f052e3d8fd52e0f6.js", "/_next/static/chunks/main-f052e3d8fd52e0f6.js",
       "text/javascript"},
      {"/_next/static/css/44ea6cb341c85137.css", "/_next/static/css/44ea6cb341c85137.css", "text/css"},
      {"/fonts/GmarketSansTTFLight.ttf", "/fonts/GmarketSansTTFLight.ttf", "font/ttf"},
      {"/fonts/GmarketSansTTFLight%2Ettf", "/fonts/GmarketSansTTFLight.ttf", "font/ttf"},
      {"/fonts/GmarketSansTTFLight%2ettf?v=2", "/fonts/GmarketSansTTFLight.ttf", "font/ttf"},
      {"/fonts/PretendardVariable.woff2", "/fonts/PretendardVariable.woff2", "font/woff2"},
      {"/icons/tovali-logo-v3.png", "/icons/tovali-logo-v3.png", "image/png"},
      {"/voices/interpreter-male.mp3", "/voices/interpreter-male.mp3", "audio/mpeg"},
      {"/icons/check.svg", "/icons/check.svg", "image/svg+xml"},
      {"/favicon.ico", "/favicon.ico", "image/vnd.microsoft.icon"},
      {"/icons/gr%C3%B6%C3%9Fe.svg", "/icons/größe.svg", "image/svg+xml"},
      {"/icons/größe.svg", "/icons/größe.svg", "image/svg+xml"},
      {"tovali://localhost/login", "/login.html", "text/html"},
      {"tovali://localhost", "/index.html", "text/html"},
      {"http://tovali.localhost/r.txt?x", "/r.txt", "text/plain"},
  };
  // The returned owner must outlive the loop, since only its raw provider pointer is passed to
  // serve_asset.
  auto assets = embedded_assets();
  for (const auto& c : cases) {
    // Each expectation streams c.url, so a failure names the case that broke.
    ServedAsset a = serve_asset(assets.get(), c.url);
    EXPECT_EQ(a.status, 200) << c.url;
    EXPECT_EQ(a.key, c.key) << c.url;
    EXPECT_EQ(a.mime, c.mime) << c.url;
    EXPECT_EQ(a.body, testing::fixture_file(c.key)) << c.url;
  }
}

// An empty table and a null provider both give 404 with an empty body and key. So serve_asset must
// accept a null provider and fail only when even the "/index.html" fallback is absent.
TEST(ServeAsset, NotFoundOnlyWhenNoCandidateAnswers) {
  assets::AssetTable empty{};
  assets::TableAssetProvider none(empty);
  for (const AssetProvider* p :
       {static_cast<const AssetProvider*>(&none), static_cast<const AssetProvider*>(nullptr)}) {
    ServedAsset a = serve_asset(p, "/r");
    EXPECT_EQ(a.status, 404);
    EXPECT_TRUE(a.body.empty());
    EXPECT_TRUE(a.key.empty());
  }
}

// The lookup order for one key is exact, then with ".html", then as a directory index, and last
// the main page. That is why "/guide", absent in the first two forms, lands on
// "/guide/index.html".
TEST(ServeAsset, CandidatesInOrder) {
  EXPECT_EQ(candidate_keys("/a"), (std::vector<std::string>{"/a", "/a.html", "/a/index.html", "/index.html"}));
}

// The path is cut at whichever of '?' or '#' comes first. An empty result becomes "/index.html"
// and a missing leading slash is added. Only one trailing slash is removed, and it is removed
// before escapes are decoded: "/r//" keeps "/r/", and "/a%2F" keeps its decoded slash as "/a/".
TEST(ServeAsset, KeyFromPath) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "/index.html"}, {"/", "/index.html"}, {"?q", "/index.html"}, {"#f", "/index.html"},
      {"r", "/r"},         {"/r/", "/r"},        {"/r//", "/r/"},       {"//", "/"},
      {"/a%2Fb", "/a/b"},  {"/a%2F", "/a/"},     {"/%2F", "/"},         {"/a b", "/a b"},
      {"/a%20b", "/a b"},  {"/Caps", "/Caps"},   {"/a?b/c#d", "/a"},    {"/a#b?c", "/a"},
  };
  for (auto& [url, key] : cases) EXPECT_EQ(asset_key(url), key) << url;
}

// A '%' without two hex digits after it stays literal, as in "%4" and "%zz". In "%%41", the first
// '%' stays and "%41" decodes. Raw non-ASCII bytes pass through unchanged. Decoded bytes that are
// not valid UTF-8 become the replacement sequence: a truncated but well-started sequence gives one
// replacement, while overlong, surrogate and out-of-range forms give one per byte. "%00" yields a
// real NUL byte inside the string.
TEST(ServeAsset, PercentDecodingReplacesInvalidUtf8) {
  const std::string fffd = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> cases[] = {
      {"a%41b", "aAb"},
      {"%4", "%4"},
      {"%", "%"},
      {"%zz%4g", "%zz%4g"},
      {"%%41", "%A"},
      {"%C3%A9", "\xC3\xA9"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"%F0%9F%98%80", "\xF0\x9F\x98\x80"},
      {"%FF", fffd},
      {"%C3", fffd},
      {"a%C3b", "a" + fffd + "b"},
      {"%E2%82", fffd},  // a cut-off sequence is one replacement
      {"%E2%82x", fffd + "x"},
      {"%C0%AF", fffd + fffd},                      // overlong
      {"%ED%A0%80", fffd + fffd + fffd},            // surrogate
      {"%F4%90%80%80", fffd + fffd + fffd + fffd},  // beyond U+10FFFF
      {"%00", std::string(1, '\0')},
  };
  for (auto& [in, out] : cases) EXPECT_EQ(percent_decode_lossy(in), out) << in;
}

// For images, fonts and audio the leading bytes decide, even against the extension or with no
// extension: a ".png" key with the bytes given here reports image/jpeg. Empty or unknown bytes
// give application/octet-stream. For pages, scripts, text, styles, SVG, icons and JSON the
// extension alone decides, whatever the bytes.
TEST(ServeAsset, MediaTypeBySignatureForImagesFontsAndAudio) {
  // This copies the view's bytes; the sv literals keep embedded NULs that a plain C string would
  // cut short.
  auto b = [](std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); };
  using namespace std::string_view_literals;
  const std::tuple<std::string, std::vector<uint8_t>, std::string> cases[] = {
      {"/x.png", b("\x89PNG\r\n\x1a\n...."sv), "image/png"},
      {"/x.png", b("\xFF\xD8\xFF\xE0"sv), "image/jpeg"},  // the content decides
      {"/x", b("GIF89a"sv), "image/gif"},
      {"/x.webp", b("RIFF\x10\0\0\0WEBPVP8 "sv), "image/webp"},
      {"/x.ttf", b("\x00\x01\x00\x00\x00\x10"sv), "font/ttf"},
      {"/x.otf", b("OTTO\x00\x10"sv), "font/otf"},
      {"/x.woff", b("wOFF\x00\x01"sv), "font/woff"},
      {"/x.woff2", b("wOF2\x00\x01"sv), "font/woff2"},
      {"/x.mp3", b("ID3\x04\x00"sv), "audio/mpeg"},
      {"/x.mp3", b("\xFF\xFB\x90\x64"sv), "audio/mpeg"},
      {"/x.ogg", b("OggS\x00"sv), "audio/ogg"},
      {"/x.wav", b("RIFF\x10\0\0\0WAVEfmt "sv), "audio/wav"},
      {"/x.bin", b("\x00\x00\x00\x00"sv), "application/octet-stream"},
      {"/x.png", {}, "application/octet-stream"},
      {"/x.html", b("\x89PNG\r\n\x1a\n"sv), "text/html"},  // a page is a page
      {"/x.js", {}, "text/javascript"},
      {"/x.txt", b("ID3"sv), "text/plain"},
      {"/x.css", {}, "text/css"},
      {"/x.svg", {}, "image/svg+xml"},
      {"/x.ico", {}, "image/vnd.microsoft.icon"},
      {"/x.json", {}, "application/json"},
  };
  for (auto& [key, body, mime] : cases) EXPECT_EQ(media_type(key, body), mime) << key;
}

}  // namespace
}  // namespace tovali::shell
