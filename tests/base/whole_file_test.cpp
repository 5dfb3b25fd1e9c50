// Whole-file reads: the bytes as they are, and the system's error for a file that cannot be opened
// or fails part way, never an exception; a device or FIFO in the file's place is refused.
#include "base/whole_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "base/io_error.h"

namespace tovali {
namespace {

namespace fs = std::filesystem;

class WholeFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("tovali_whole_file_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string file(const std::string& name, const std::string& bytes) const {
    const fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
  fs::path dir_;
};

TEST_F(WholeFile, TheBytesOrTheSystemsErrorForTheOpenOrTheRead) {
  std::string large(100000, 'a');
  for (size_t i = 0; i < large.size(); i += 7) large[i] = '\0';
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  fs::create_directories(dir_ / "directory");
  struct Case {
    const char* label;
    std::string path;
    std::optional<std::string> bytes;  // else the error after "cannot read <path>: "
    std::string error;
  } cases[] = {
      {"larger than one read, with NUL bytes", file("large", large), large, ""},
      {"empty", file("empty", ""), "", ""},
      {"not there", (dir_ / "missing").string(), std::nullopt, io_error_text(ENOENT)},
      {"a directory in the file's place", (dir_ / "directory").string(), std::nullopt, io_error_text(EISDIR)},
      // Opens, then fails on the first read: nothing is mapped at address 0.
      {"a read that fails after the open", "/proc/self/mem", std::nullopt, io_error_text(EIO)},
      // Refused at once, neither waiting for a writer nor reading for ever.
      {"a FIFO with no writer", (dir_ / "fifo").string(), std::nullopt, "not a regular file"},
      {"a device without end", "/dev/zero", std::nullopt, "not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Result<std::string> r = read_whole_file(c.path);
    if (c.bytes) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(*r, *c.bytes);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), "cannot read " + c.path + ": " + c.error);
    }
  }
}

}  // namespace
}  // namespace tovali
