// The display-free parts of drops and message boxes: which paths a dropped uri-list names, and what
// a box shows of a page's text.
#include <gtest/gtest.h>
#include <unistd.h>

#include "shell/webkit/drag_drop.h"
#include "shell/webkit/message_box.h"

namespace tovali::shell::webkit {
namespace {

using Paths = std::vector<std::string>;

TEST(DroppedPaths, NameLocalFilesOnly) {
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  struct Case {
    std::string list;
    Paths paths;
  } cases[] = {
      {"file:///tmp/a.txt\r\n", {"/tmp/a.txt"}},
      {"file:///tmp/a.txt\r\nfile:///home/u/b%20c.wav\r\n", {"/tmp/a.txt", "/home/u/b c.wav"}},
      {"file:///tmp/a\nfile:///tmp/b", {"/tmp/a", "/tmp/b"}},  // bare line ends, none at the end
      {"# a comment line\r\nfile:///x\r\n", {"/x"}},
      {"file:///%C3%BC.txt\r\n", {"/\xC3\xBC.txt"}},
      {"file:///bad%FFname\r\n", {"/bad\xEF\xBF\xBDname"}},  // not UTF-8: replaced
      {"file://localhost/srv/x\r\n", {"/srv/x"}},
      {"file://" + std::string(host) + "/srv/y\r\n", {"/srv/y"}},
      {"file://elsewhere.example/srv/z\r\n", {}},
      {"http://127.0.0.1:8080/page\r\n", {}},
      {"https://example.com/a.png\r\nfile:///kept\r\n", {"/kept"}},
      {"file:relative/path\r\n", {}},
      {"file:///a%00b\r\n", {}},  // an escaped NUL names no file
      {"file:///a%2Fb\r\n", {}},  // nor does an escaped separator
      {"not a uri at all", {}},
      {"", {}},
      {"\r\n\r\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(dropped_paths(c.list), c.paths) << c.list;
}

TEST(DroppedPaths, AnEmbeddedNulEndsTheList) {
  std::string list("file:///first\r\n\0file:///second\r\n", 32);
  EXPECT_EQ(dropped_paths(list), Paths{"/first"});
}

TEST(DroppedPaths, AHugeListIsReadWhole) {
  std::string list;
  for (int i = 0; i < 100000; ++i) list += "file:///tmp/f" + std::to_string(i) + "\r\n";
  auto paths = dropped_paths(list);
  ASSERT_EQ(paths.size(), 100000u);
  EXPECT_EQ(paths.back(), "/tmp/f99999");
}

TEST(BoxText, IsValidUtf8AndBounded) {
  const std::string e = "\xE2\x80\xA6";  // the ellipsis
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  struct Case {
    std::string text;
    size_t max;
    std::string shown;
  } cases[] = {
      {"", 10, ""},
      {"hello", 10, "hello"},
      {"0123456789", 10, "0123456789"},  // exactly the limit: kept whole
      {"0123456789a", 10, "0123456" + e},
      {std::string("a\xFF") + "b", 10, "a" + r + "b"},
      {"\xFF\xFF\xFF\xFF", 10, r + r + e},
      {"\xC3\xBC\xC3\xBC\xC3\xBC", 5, "\xC3\xBC" + e},  // cut between characters, never inside one
      {"\xF0\x9F\x98\x80", 4, "\xF0\x9F\x98\x80"},
      {std::string("\xF0\x9F\x98\x80") + "x", 4, e},
      {"\xED\xA0\x80", 10, r + r + r},  // an encoded lone surrogate is not UTF-8
      {std::string("a\0b", 3), 10, std::string("a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(box_text(c.text, c.max), c.shown) << c.text;
}

TEST(BoxText, AHugeTextIsCutToTheLimit) {
  std::string shown = box_text(std::string(32u << 20, 'x'), kBoxMessageBytes);
  EXPECT_LE(shown.size(), kBoxMessageBytes);
  EXPECT_TRUE(shown.ends_with("\xE2\x80\xA6"));
  EXPECT_EQ(shown.find_first_not_of('x'), kBoxMessageBytes - 3);
}

}  // namespace
}  // namespace tovali::shell::webkit
