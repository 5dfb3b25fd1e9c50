// Temporary folders and fixture programs (shell scripts) for the system paths to point at.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace tovali::virtual_mic::testing {

inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_text(const std::string& path, const std::string& text, mode_t mode = 0644) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    ASSERT_TRUE(out.good()) << path;
  }
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// A folder removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/tovali-plug-XXXXXX";
    char* made = ::mkdtemp(tmpl);
    EXPECT_NE(made, nullptr);
    path_ = made ? made : "/tmp";
  }
  ~TempDir() {
    std::string cmd = "rm -rf '" + path_ + "'";
    (void)std::system(cmd.c_str());
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  // mkdir -p
  std::string dir(const std::string& rel) const {
    std::string full = path_;
    size_t start = 0;
    while (start <= rel.size()) {
      size_t slash = rel.find('/', start);
      full += "/" + rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
      ::mkdir(full.c_str(), 0755);
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    return full;
  }
  // A bundle with its executable and, unless told otherwise, its property list.
  std::string bundle(const std::string& rel, bool with_plist = true) const {
    std::string b = dir(rel);
    dir(rel + "/Contents/MacOS");
    write_text(b + "/Contents/MacOS/TovaliAudio", "plug-in", 0644);
    if (with_plist) write_text(b + "/Contents/Info.plist", "<plist/>");
    return b;
  }
  // An executable shell script.
  std::string script(const std::string& rel, const std::string& body) const {
    std::string p = path_ + "/" + rel;
    write_text(p, "#!/bin/sh\n" + body, 0755);
    return p;
  }

 private:
  std::string path_;
};

}  // namespace tovali::virtual_mic::testing
