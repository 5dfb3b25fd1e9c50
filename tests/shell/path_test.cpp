// Paths as text and the desktop's standard directories.
#include "shell/path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovali::shell::path {
namespace {

// The columns are input, basename, dirname, extname and normalize. Trailing slashes are ignored by
// basename and dirname but kept by normalize. ".." stops at the root ("/.." gives "/") but is kept
// at the front of a relative path ("../a/../../b" gives "../../b"). A leading dot alone is no
// extension (".bashrc"), but "..txt" has ".txt".
TEST(PathText, PartsOfAPathWithTheAwkwardCases) {
  struct Case {
    std::string in, base, dir, ext, norm;
  } cases[] = {
      {"", "", ".", "", "."},
      {"/", "", "/", "", "/"},
      {"//", "", "/", "", "/"},
      {"///", "", "/", "", "/"},
      {".", ".", ".", "", "."},
      {"..", "..", ".", "", ".."},
      {"./", ".", ".", "", "./"},
      {"../", "..", ".", "", "../"},
      {"a", "a", ".", "", "a"},
      {"a/", "a", ".", "", "a/"},
      {"/a", "a", "/", "", "/a"},
      {"/a/", "a", "/", "", "/a/"},
      {"/a/b", "b", "/a", "", "/a/b"},
      {"/a/b/", "b", "/a", "", "/a/b/"},
      {"a/b//", "b", "a", "", "a/b/"},
      {"//a", "a", "//", "", "/a"},
      {"/a//b", "b", "/a/", "", "/a/b"},
      {"a/b/c.txt", "c.txt", "a/b", ".txt", "a/b/c.txt"},
      {"/a/b.txt/", "b.txt", "/a", ".txt", "/a/b.txt/"},
      {".bashrc", ".bashrc", ".", "", ".bashrc"},
      {"/x/.bashrc", ".bashrc", "/x", "", "/x/.bashrc"},
      {"..txt", "..txt", ".", ".txt", "..txt"},
      {"a.", "a.", ".", ".", "a."},
      {"...", "...", ".", ".", "..."},
      {"file.tar.gz", "file.tar.gz", ".", ".gz", "file.tar.gz"},
      {"/a.b/c", "c", "/a.b", "", "/a.b/c"},
      {"a/..", "..", "a", "", "."},
      {"/..", "..", "/", "", "/"},
      {"/../a", "a", "/..", "", "/a"},
      {"../a/../../b", "b", "../a/../..", "", "../../b"},
      {"a//b/../c/", "c", "a//b/..", "", "a/c/"},
      {"./a/./b/.", ".", "./a/./b", "", "a/b"},
      {"a/b/../../..", "..", "a/b/../..", "", ".."},
      {"/a/b/../../..", "..", "/a/b/../..", "", "/"},
      {"a/./", ".", "a", "", "a/"},
      {"c:\\x\\y.z", "c:\\x\\y.z", ".", ".z", "c:\\x\\y.z"},  // a backslash is no separator here
      {"a b/ c.d", " c.d", "a b", ".d", "a b/ c.d"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(basename(c.in), c.base) << '"' << c.in << '"';
    EXPECT_EQ(dirname(c.in), c.dir) << '"' << c.in << '"';
    EXPECT_EQ(extname(c.in), c.ext) << '"' << c.in << '"';
    EXPECT_EQ(normalize(c.in), c.norm) << '"' << c.in << '"';
    // Absoluteness depends on the first character only, so the empty text counts as relative.
    EXPECT_EQ(is_absolute(c.in), !c.in.empty() && c.in[0] == '/') << '"' << c.in << '"';
  }
}

// The suffix is removed only from the end of the name. "x.txt" less "txt" keeps the dot, and a
// suffix that does not match, or an empty one, leaves the name as it is.
TEST(PathText, BasenameCutsASuffixOnlyFromTheEndOfTheLastPart) {
  struct Case {
    std::string in, suffix, out;
  } cases[] = {
      {"/a/b.txt", ".txt", "b"}, {"/a/b.txt/", ".txt", "b"}, {"b.txt", "b.txt", ""}, {"/a/.txt", ".txt", ".txt"},
      {"x.txt", "txt", "x."},    {"x.txt", ".md", "x.txt"},  {"aaa", "a", "aa"},     {"dir/", "r", "di"},
      {"/a/b", "/a/b", ""},      {"a", "abc", "a"},          {"", ".x", ""},         {"a.txt", "", "a.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(basename(c.in, c.suffix), c.out) << c.in << " less " << c.suffix;
}

// join drops empty parts, keeps absolute parts in place ("a" and "/b" give "a/b") and normalizes
// the result, with "." for nothing at all. resolve starts again at the last absolute part. With
// none, it starts from the directory given: three ".." from /w/d reach the root before x.
TEST(PathText, JoinAndResolve) {
  const std::pair<std::vector<std::string>, std::string> joins[] = {
      {{}, "."},
      {{""}, "."},
      {{"", ""}, "."},
      {{"a", "b"}, "a/b"},
      {{"a", "", "b"}, "a/b"},
      {{"/", "a"}, "/a"},
      {{"a", "/b"}, "a/b"},
      {{"a/", "/b/"}, "a/b/"},
      {{"a", "..", ".."}, ".."},
      {{"/a", "..", ".."}, "/"},
      {{"", "/"}, "/"},
      {{".", "."}, "."},
  };
  for (const auto& [parts, out] : joins) EXPECT_EQ(join(parts), out) << ::testing::PrintToString(parts);

  const std::pair<std::vector<std::string>, std::string> resolves[] = {
      {{}, "/w/d"},
      {{""}, "/w/d"},
      {{"a"}, "/w/d/a"},
      {{"..", "..", "..", "x"}, "/x"},
      {{"/a", "b"}, "/a/b"},
      {{"/a", "/b", "c"}, "/b/c"},
      {{"a", "/b", "../c/"}, "/c"},
      {{"/", ".."}, "/"},
      {{"/a/b", "", "./c"}, "/a/b/c"},
  };
  for (const auto& [parts, out] : resolves) EXPECT_EQ(resolve(parts, "/w/d"), out) << ::testing::PrintToString(parts);
}

// The parts are 200,000 "a", then "/top", then 200,000 parts that alternate "b" and ".." so each
// pair cancels out. resolve starts again at "/top". join keeps the a's: 200,000 letters and
// 199,999 slashes, plus the four characters "/top".
TEST(PathText, ALargeArrayResolvesAsASmallOneDoes) {
  // As much as one call of a page can carry.
  std::vector<std::string> parts(200000, "a");
  parts.push_back("/top");
  for (int i = 0; i < 200000; ++i) parts.push_back(i % 2 ? ".." : "b");
  EXPECT_EQ(resolve(parts, "/w"), "/top");
  EXPECT_EQ(join(parts).size(), 200000u * 2 - 1 + 4);
  // 1 << 20 slashes, a little over a million, collapse to a single one.
  EXPECT_EQ(normalize(std::string(1 << 20, '/')), "/");
}

// A desktop with home, identifier, resource and runtime directories and every user directory set.
// The environment overrides and temp are left unset, so the defaults built from home apply.
DesktopDirectories desktop() {
  DesktopDirectories d;
  d.home = "/home/u";
  d.identifier = "com.example.app";
  d.resource_dir = "/opt/app/bin";
  d.runtime_dir = "/run/user/1000";
  d.desktop = "/home/u/Desktop";
  d.documents = "/home/u/Documents";
  d.download = "/home/u/Downloads";
  d.music = "/home/u/Music";
  d.pictures = "/home/u/Pictures";
  d.public_share = "/home/u/Public";
  d.templates = "/home/u/Templates";
  d.videos = "/home/u/Videos";
  return d;
}

// The config, cache and data kinds default to folders under home. Each App kind adds the
// identifier to its base, and AppLog adds "logs" to AppData. Temp falls back to /tmp.
TEST(BaseDirectories, EachKindWithTheDesktopsDefaults) {
  using K = BaseDirectory;
  const std::pair<K, std::string> cases[] = {
      {K::kAudio, "/home/u/Music"},
      {K::kCache, "/home/u/.cache"},
      {K::kConfig, "/home/u/.config"},
      {K::kData, "/home/u/.local/share"},
      {K::kLocalData, "/home/u/.local/share"},
      {K::kDocument, "/home/u/Documents"},
      {K::kDownload, "/home/u/Downloads"},
      {K::kPicture, "/home/u/Pictures"},
      {K::kPublic, "/home/u/Public"},
      {K::kVideo, "/home/u/Videos"},
      {K::kResource, "/opt/app/bin"},
      {K::kTemp, "/tmp"},
      {K::kAppConfig, "/home/u/.config/com.example.app"},
      {K::kAppData, "/home/u/.local/share/com.example.app"},
      {K::kAppLocalData, "/home/u/.local/share/com.example.app"},
      {K::kAppCache, "/home/u/.cache/com.example.app"},
      {K::kAppLog, "/home/u/.local/share/com.example.app/logs"},
      {K::kDesktop, "/home/u/Desktop"},
      {K::kExecutable, "/home/u/.local/bin"},
      {K::kFont, "/home/u/.local/share/fonts"},
      {K::kHome, "/home/u"},
      {K::kRuntime, "/run/user/1000"},
      {K::kTemplate, "/home/u/Templates"},
  };
  // 23 rows, one for each number that base_directory_from_number accepts (1 to 23), so every kind
  // is covered.
  ASSERT_EQ(std::size(cases), 23u);
  for (const auto& [kind, want] : cases) {
    auto got = base_directory(kind, desktop());
    ASSERT_TRUE(got.ok()) << base_directory_name(kind) << ": " << got.error();
    EXPECT_EQ(*got, want) << base_directory_name(kind);
  }
}

// Absolute overrides are normalized, so trailing slashes go ("/cfg//" becomes "/cfg"). The
// relative data_home is ignored and AppData keeps its home default. A relative temp falls back to
// /tmp.
TEST(BaseDirectories, TheEnvironmentOverridesOnlyWithAbsolutePaths) {
  auto d = desktop();
  d.config_home = "/cfg//";
  d.data_home = "relative/data";  // ignored, as the desktop's standard says
  d.cache_home = "/c";
  d.bin_home = "/b/";
  d.temp = "/var/tmp/";
  EXPECT_EQ(*base_directory(BaseDirectory::kAppConfig, d), "/cfg/com.example.app");
  EXPECT_EQ(*base_directory(BaseDirectory::kConfig, d), "/cfg");
  EXPECT_EQ(*base_directory(BaseDirectory::kAppData, d), "/home/u/.local/share/com.example.app");
  EXPECT_EQ(*base_directory(BaseDirectory::kAppCache, d), "/c/com.example.app");
  EXPECT_EQ(*base_directory(BaseDirectory::kExecutable, d), "/b");
  EXPECT_EQ(*base_directory(BaseDirectory::kTemp, d), "/var/tmp");
  d.temp = "tmp";
  EXPECT_EQ(*base_directory(BaseDirectory::kTemp, d), "/tmp");
}

TEST(BaseDirectories, AKindTheDesktopLacksIsRefused) {
  DesktopDirectories none;  // no home, no user directories, no runtime directory
  none.identifier = "com.example.app";
  // With no home and no other directories, every kind except Temp is refused with "no <name>
  // directory on this system", using the kind's own name.
  for (int n = 1; n <= 23; ++n) {
    auto kind = *base_directory_from_number(n);
    auto got = base_directory(kind, none);
    if (kind == BaseDirectory::kTemp) {
      EXPECT_EQ(*got, "/tmp");
      continue;
    }
    ASSERT_FALSE(got.ok()) << base_directory_name(kind) << " gave " << *got;
    EXPECT_EQ(got.error(), "no " + std::string(base_directory_name(kind)) + " directory on this system");
  }
  auto d = desktop();
  // A relative runtime directory is refused as if absent. An identifier holding "../" refuses the
  // App kinds.
  d.runtime_dir = "run";
  d.identifier = "../escape";
  EXPECT_EQ(base_directory(BaseDirectory::kRuntime, d).error(), "no Runtime directory on this system");
  EXPECT_EQ(base_directory(BaseDirectory::kAppConfig, d).error(), "no AppConfig directory on this system")
      << "an identifier never names a path";
  // Only 1 to 23 map to a kind. 0, 24 and negative numbers give an empty result.
  EXPECT_FALSE(base_directory_from_number(0));
  EXPECT_FALSE(base_directory_from_number(24));
  EXPECT_FALSE(base_directory_from_number(-1));
  EXPECT_EQ(base_directory_from_number(23), BaseDirectory::kTemplate);
}

}  // namespace
}  // namespace tovali::shell::path
