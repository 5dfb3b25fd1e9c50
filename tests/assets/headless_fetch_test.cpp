// Requests on the private scheme through tovali-headless, as the window makes them.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/base64.h"
#include "tests/assets/fixture.h"
#include "tests/support/headless_client.h"

namespace tovali::testing {
namespace {

std::vector<uint8_t> body_of(const json& answer) {
  // A failed decode is recorded as a test failure and yields no bytes.
  auto b = base64::decode(answer.value("body_b64", ""));
  EXPECT_TRUE(b.ok());
  return b.ok() ? *b : std::vector<uint8_t>{};
}

TEST(HeadlessFetch, DefaultTableServesTheMainPage) {
  HeadlessClient c;
  auto page = read_bytes(std::filesystem::path(TOVALI_PAGE_DIR_USED) / "index.html");
  // The root, the empty path, the page itself and an unknown path with a query all get index.html
  // as text/html.
  for (std::string url : {"/", "", "/index.html", "/no/such/page?x=1"}) {
    json a = c.fetch(url);
    EXPECT_EQ(a.value("status", 0), 200) << url;
    EXPECT_EQ(a.value("mime", ""), "text/html") << url;
    EXPECT_EQ(body_of(a), page) << url;
  }
  EXPECT_EQ(c.close_and_wait(), 0);
}

TEST(HeadlessFetch, FixtureTableEndToEnd) {
  // The second argument picks the executable built over the fixture table.
  HeadlessClient c({}, TOVALI_HEADLESS_FIXTURE_EXE);
  struct Case {
    std::string url, key, mime;
  } cases[] = {
      {"/r?_rsc=1x", "/r.html", "text/html"},
      {"/login/", "/login.html", "text/html"},
      {"/r.txt?_rsc=1x", "/r.txt", "text/plain"},
      {"/fonts/GmarketSansTTFLight%2Ettf", "/fonts/GmarketSansTTFLight.ttf", "font/ttf"},
      {"/icons/tovali-logo-v3.png", "/icons/tovali-logo-v3.png", "image/png"},
      {"/landing", "/index.html", "text/html"},
  };
  // Query strings are dropped, a trailing slash or a bare name maps to its .html file, %2E decodes
  // to '.', and an unknown path falls back to /index.html.
  for (auto& k : cases) {
    json a = c.fetch(k.url);
    EXPECT_EQ(a.value("status", 0), 200) << k.url;
    EXPECT_EQ(a.value("mime", ""), k.mime) << k.url;
    EXPECT_EQ(body_of(a), fixture_file(k.key)) << k.url;
  }
  // The application is the usual one beside its pages.
  auto v = c.call("plugin:app|version");
  EXPECT_TRUE(v.ok);
  EXPECT_EQ(v.value, "0.7.0");
  EXPECT_EQ(c.close_and_wait(), 0);
}

}  // namespace
}  // namespace tovali::testing
