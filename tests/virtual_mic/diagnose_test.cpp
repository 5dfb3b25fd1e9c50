// The load check and the diagnosis report, with fixture programs for system_profiler and the six tools.
#include "src/virtual_mic/diagnose.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "src/virtual_mic/driver_install.h"
#include "tests/virtual_mic/install_fixture.h"

namespace tovali::virtual_mic {
namespace {

using testing::TempDir;

// The log predicate must reach the log tool verbatim as a single argument. The report echoes it as
// one piece.
const std::string kPredicate =
    "process == \"coreaudiod\" AND (eventMessage CONTAINS[c] \"TovaliAudio\" OR eventMessage CONTAINS[c] "
    "\"library validation\" OR eventMessage CONTAINS[c] \"AMFI\")";

// Points every tool at t/bin/ plus the base name of its default path, and the driver at t/HAL. bin
// is created empty, so every tool is missing until a test writes a script for it.
SystemPaths tools_in(const TempDir& t) {
  SystemPaths p;
  p.destination = t.path() + "/HAL/TovaliAudio.driver";
  for (auto* field : {&p.osascript, &p.system_profiler, &p.xattr, &p.ls, &p.codesign, &p.nm, &p.log}) {
    std::string name = field->substr(field->rfind('/') + 1);
    *field = t.path() + "/bin/" + name;
  }
  t.dir("bin");
  return p;
}

// The fixture prints nothing unless it is called with exactly the one argument SPAudioDataType, so
// each true case also proves that argument is passed. The match is a case-sensitive substring of
// standard output only. It holds despite a non-zero exit, a kill by signal, or invalid UTF-8
// around the name.
TEST(LoadCheck, DeviceNameInTheReport) {
  struct Case {
    const char* what;
    std::string body;
    bool expect;
  } cases[] = {
      {"listed", "printf 'Audio:\\n    Tovali Virtual Mic:\\n      Input Channels: 1\\n'\n", true},
      {"listed, exit status non-zero", "echo 'Tovali Virtual Mic'\nexit 3\n", true},
      {"a name that contains it", "echo 'My Tovali Virtual Mic 2'\n", true},
      {"next to invalid UTF-8", "printf '\\377Tovali Virtual Mic\\377'\n", true},
      {"case differs", "echo 'tovali virtual mic'\n", false},
      {"only on standard error", "echo 'Tovali Virtual Mic' >&2\n", false},
      {"not listed", "echo 'MacBook Pro Microphone'\n", false},
      {"killed by a signal after printing it", "echo 'Tovali Virtual Mic'\nkill -9 $$\n", true},
  };
  for (auto& c : cases) {
    TempDir t;
    auto paths = tools_in(t);
    t.script("bin/system_profiler", "[ \"$#\" = 1 ] && [ \"$1\" = SPAudioDataType ] || exit 0\n" + c.body);
    EXPECT_EQ(is_driver_loaded(paths), c.expect) << c.what;
  }
}

// A missing system_profiler means not loaded for both entry points; it is not an error.
TEST(LoadCheck, ToolMissing) {
  TempDir t;
  const auto paths = tools_in(t);
  EXPECT_FALSE(is_driver_loaded(paths));
  EXPECT_FALSE(virtual_mic_is_loaded({paths}));
}

// Output is read only after the exit: a tool that fills its pipe cannot exit, and is killed after 4 s.
TEST(LoadCheck, PipeFillerIsKilledAfterFourSeconds) {
  TempDir t;
  auto paths = tools_in(t);
  // The script prints the name and then replaces itself with a writer of a million bytes. The pipe
  // fills and the tool never exits, so it is killed. The name it already printed does not count,
  // and the result is false. The 30 s bound only catches a hang.
  t.script("bin/system_profiler", "echo 'Tovali Virtual Mic'\nexec head -c 1000000 /dev/zero\n");
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(is_driver_loaded(paths));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GT(took, std::chrono::seconds(4));
  EXPECT_LT(took, std::chrono::seconds(30));
}

// The report is appended to, not replaced. Arguments are joined by single spaces without quoting,
// so "b c" appears bare. A tool with no output has no stdout or stderr section.
TEST(DiagnoseCommand, SilentToolHasTwoLines) {
  TempDir t;
  auto tool = t.script("quiet", "exit 0\n");
  std::string report = "x";
  run_diagnose_command("quiet", tool, {"-a", "b c"}, report);
  EXPECT_EQ(report, "x\n$ " + tool + " -a b c\n  exit: 0\n");
}

// Lines end at LF or CRLF. A final newline adds no empty line, but text after the last newline
// still counts as a line. A CR on its own is kept, and every line is indented by four spaces.
TEST(DiagnoseCommand, LineSplitting) {
  struct Case {
    const char* what;
    std::string printf_arg;  // what the tool prints on standard output
    std::string lines;       // the indented lines expected
  } cases[] = {
      {"CRLF, nothing after the second", "one\\r\\ntwo\\r\\n", "    one\n    two\n"},
      {"text after the last newline", "one\\ntwo", "    one\n    two\n"},
      {"empty lines inside", "a\\n\\nb\\n", "    a\n    \n    b\n"},
      {"a lone CR stays", "a\\rb\\n", "    a\rb\n"},
      {"a single newline", "\\n", "    \n"},
  };
  for (auto& c : cases) {
    TempDir t;
    auto tool = t.script("tool", "printf '" + c.printf_arg + "'\n");
    std::string report;
    run_diagnose_command("tool", tool, {}, report);
    EXPECT_EQ(report, "\n$ " + tool + "\n  exit: 0\n  stdout:\n" + c.lines) << c.what;
  }
}

// Of 31 lines on standard error only the first 30 are kept, with no marker for the dropped one.
// The exit status 4 is shown.
TEST(DiagnoseCommand, ThirtyOneLinesKeepThirty) {
  TempDir t;
  auto tool = t.script("tool", "i=1; while [ $i -le 31 ]; do echo \"line $i\" >&2; i=$((i+1)); done\nexit 4\n");
  std::string report;
  run_diagnose_command("tool", tool, {}, report);
  std::string expected = "\n$ " + tool + "\n  exit: 4\n  stderr:\n";
  for (int i = 1; i <= 30; ++i) expected += "    line " + std::to_string(i) + "\n";
  EXPECT_EQ(report, expected);
}

// A program that cannot be spawned gives the error text and its number, with the label in
// parentheses.
TEST(DiagnoseCommand, SpawnFailureNamesTheLabel) {
  TempDir t;
  std::string report;
  run_diagnose_command("codesign", t / "codesign", {"-dv"}, report);
  EXPECT_EQ(report,
            "\n$ " + (t / "codesign") + " -dv\n  spawn failed: No such file or directory (os error 2) (codesign)\n");
}

// The destination is never created, so exists is false. The codesign script prints $3, which
// proves the executable is its third argument. ls prints 31 lines, and the report keeps only 30.
// nm is missing and gets a spawn-failure block. Leading spaces in system_profiler output survive
// the indent. log prints 7 and the predicate, then kills itself: its exit shows as -1 and its
// output is still kept.
TEST(DiagnoseReport, SixBlocksInOrder) {
  TempDir t;
  auto p = tools_in(t);
  const std::string dest = p.destination, exe = dest + "/Contents/MacOS/TovaliAudio";
  t.script("bin/xattr", "exit 0\n");
  t.script("bin/ls", "i=1; while [ $i -le 31 ]; do echo \"$i\"; i=$((i+1)); done\n");
  t.script("bin/codesign", "printf '%s: No such file\\r\\nsecond\\r\\n' \"$3\" >&2\nexit 1\n");
  // nm is missing
  t.script("bin/system_profiler", "printf 'Audio:\\n\\n  Devices'\n");
  t.script("bin/log", "echo \"$#\"\necho \"$5\"\nkill -9 $$\n");

  std::string expected = "install_path: " + dest + "\nexists: false\n";
  expected += "\n$ " + p.xattr + " -lr " + dest + "\n  exit: 0\n";
  expected += "\n$ " + p.ls + " -la " + dest + "\n  exit: 0\n  stdout:\n";
  for (int i = 1; i <= 30; ++i) expected += "    " + std::to_string(i) + "\n";
  expected += "\n$ " + p.codesign + " -dv --verbose=2 " + exe + "\n  exit: 1\n  stderr:\n    " + exe +
              ": No such file\n    second\n";
  expected += "\n$ " + p.nm + " -gU " + exe + "\n  spawn failed: No such file or directory (os error 2) (nm)\n";
  expected += "\n$ " + p.system_profiler + " SPAudioDataType\n  exit: 0\n  stdout:\n    Audio:\n    \n      Devices\n";
  expected += "\n$ " + p.log + " show --last 2m --predicate " + kPredicate +
              " --info --debug\n  exit: -1\n  stdout:\n    7\n    " + kPredicate + "\n";
  EXPECT_EQ(build_diagnose_report(p), expected);

  // virtual_mic_diagnose answers with the same report text.
  auto answered = virtual_mic_diagnose({p});
  ASSERT_TRUE(answered);
  EXPECT_EQ(*answered, expected);
}

// An empty folder at the destination already counts as existing. With every tool missing, each of
// the six labels must appear in a spawn-failure line. The search position advances after each one,
// which also checks the order.
TEST(DiagnoseReport, ExistsFollowsAnyEntry) {
  TempDir t;
  auto p = tools_in(t);
  t.dir("HAL/TovaliAudio.driver");  // a folder without anything in it still exists
  std::string report = build_diagnose_report(p);
  EXPECT_EQ(report.rfind("install_path: " + p.destination + "\nexists: true\n", 0), 0u);
  // Every tool missing: six blocks, each with its label.
  size_t at = 0;
  for (const char* label : {"(xattr)", "(ls)", "(codesign)", "(nm)", "(system_profiler)", "(log)"}) {
    size_t block = report.find("\n$ ", at);
    ASSERT_NE(block, std::string::npos) << label;
    size_t mark =
        report.find(std::string("  spawn failed: No such file or directory (os error 2) ") + label + "\n", block);
    ASSERT_NE(mark, std::string::npos) << label;
    at = mark;
  }
}

// Overlapping reports each run their own programs.
TEST(DiagnoseReport, OverlappingCalls) {
  // Two reports built at the same time must both run ls and come out identical.
  TempDir t;
  auto p = tools_in(t);
  t.script("bin/ls", "echo listed\n");
  std::string a, b;
  std::thread other([&] { a = build_diagnose_report(p); });
  b = build_diagnose_report(p);
  other.join();
  EXPECT_EQ(a, b);
  EXPECT_NE(a.find("  stdout:\n    listed\n"), std::string::npos);
}

}  // namespace
}  // namespace tovali::virtual_mic
