// Presence, the install candidates, the administrator script and its outcomes, against a fixture
// osascript and a temporary destination.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "src/virtual_mic/driver_install.h"
#include "tests/virtual_mic/install_fixture.h"

namespace tovali::virtual_mic {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

const char* kProductionDest = "/Library/Audio/Plug-Ins/HAL/TovaliAudio.driver";

// osascript that records its arguments and answers as told.
std::string recording_osascript(const TempDir& t, const std::string& tail = "exit 0\n") {
  // Saves the argument count, the first argument and the second (the AppleScript text) to files in
  // the temp folder; `tail` decides what it prints and how it exits.
  return t.script("osascript", "printf '%s' \"$#\" > '" + t.path() + "/argc'\nprintf '%s' \"$1\" > '" + t.path() +
                                   "/arg1'\nprintf '%s' \"$2\" > '" + t.path() + "/script'\n" + tail);
}

// osascript that undoes the AppleScript escaping and runs the shell command as this user, with
// fixture tools first on the search path.
std::string executing_osascript(const TempDir& t) {
  // Strips the `do shell script "` prefix and the `with administrator privileges with prompt "…"`
  // suffix, turns each backslash pair `\X` back into `X`, and runs the result with /bin/sh as the
  // current user, with the temp `bin` ahead of PATH so fixture chown, launchctl or killall win.
  return t.script("osascript",
                  "cmd=$(printf '%s' \"$2\" | LC_ALL=C sed -e 's/^do shell script \"//' "
                  "-e 's/\" with administrator privileges with prompt \"[^\"]*\"$//' -e 's/\\\\\\(.\\)/\\1/g')\n"
                  "PATH='" +
                      t.path() + "/bin':\"$PATH\" exec /bin/sh -c \"$cmd\"\n");
}

// Only the destination, the source-tree bundle and osascript are set; the other tool paths keep
// the values `SystemPaths` starts with.
SystemPaths paths_in(const TempDir& t, const std::string& osascript) {
  SystemPaths p;
  p.destination = t.path() + "/HAL/TovaliAudio.driver";
  p.source_tree_bundle = t.path() + "/src/macos-driver/TovaliAudio/build/TovaliAudio.driver";
  p.osascript = osascript;
  return p;
}

TEST(DriverPaths, ProductionValues) {
  auto p = default_system_paths();
  EXPECT_EQ(p.destination, kProductionDest);
  EXPECT_EQ(p.osascript, "/usr/bin/osascript");
  EXPECT_EQ(p.system_profiler, "/usr/sbin/system_profiler");
  EXPECT_EQ(p.xattr, "/usr/bin/xattr");
  EXPECT_EQ(p.ls, "/bin/ls");
  EXPECT_EQ(p.codesign, "/usr/bin/codesign");
  EXPECT_EQ(p.nm, "/usr/bin/nm");
  EXPECT_EQ(p.log, "/usr/bin/log");
  // The source-tree path depends on where the build lives, so only its tail is checked.
  const std::string tail = "/macos-driver/TovaliAudio/build/TovaliAudio.driver";
  ASSERT_GT(p.source_tree_bundle.size(), tail.size());
  EXPECT_EQ(p.source_tree_bundle.substr(p.source_tree_bundle.size() - tail.size()), tail);
}

// Presence needs both an executable that resolves to a regular file (a link to one counts, a
// directory does not) and an Info.plist.
TEST(DriverPresence, Table) {
  struct Case {
    const char* what;
    bool exe_file, exe_dir, exe_link, plist;
    bool expect;
  } cases[] = {
      {"executable and property list", true, false, false, true, true},
      {"executable without property list", true, false, false, false, false},
      {"property list without executable", false, false, false, true, false},
      {"executable is a directory", false, true, false, true, false},
      {"executable is a link to a file", false, false, true, true, true},
  };
  // Each case gets a fresh folder, so no case sees another's files.
  for (auto& c : cases) {
    TempDir t;
    std::string b = t.dir("HAL/TovaliAudio.driver");
    t.dir("HAL/TovaliAudio.driver/Contents/MacOS");
    std::string exe = b + "/Contents/MacOS/TovaliAudio";
    if (c.exe_file) write_text(exe, "x");
    if (c.exe_dir) t.dir("HAL/TovaliAudio.driver/Contents/MacOS/TovaliAudio");
    if (c.exe_link) {
      write_text(t / "real", "x");
      ASSERT_EQ(::symlink((t / "real").c_str(), exe.c_str()), 0);
    }
    if (c.plist) write_text(b + "/Contents/Info.plist", "<plist/>");
    EXPECT_EQ(virtual_mic_is_installed({paths_in(t, "/nonexistent")}), c.expect) << c.what;
  }
  TempDir empty;
  // A folder with no bundle at all reads as not installed.
  EXPECT_FALSE(virtual_mic_is_installed({paths_in(empty, "/nonexistent")}));
}

TEST(DriverCandidates, ListInOrder) {
  const std::string five = "/src/macos-driver/TovaliAudio/build/TovaliAudio.driver";
  // Order is: resource dir, resource dir/Resources, the executable's folder, that
  // folder/Resources, then the source-tree bundle last.
  EXPECT_EQ(driver_bundle_candidates("/App/Contents/Resources", "/App/Contents/MacOS/tovali", five),
            (std::vector<std::string>{
                "/App/Contents/Resources/TovaliAudio.driver", "/App/Contents/Resources/Resources/TovaliAudio.driver",
                "/App/Contents/MacOS/TovaliAudio.driver", "/App/Contents/MacOS/Resources/TovaliAudio.driver", five}));
  // A trailing slash does not double.
  EXPECT_EQ(driver_bundle_candidates("/res/", "", five)[0], "/res/TovaliAudio.driver");
  // Unknown resource directory, unknown executable, an executable without a parent.
  EXPECT_EQ(driver_bundle_candidates("", "/bin/tovali", five),
            (std::vector<std::string>{"/bin/TovaliAudio.driver", "/bin/Resources/TovaliAudio.driver", five}));
  // An empty executable path adds no entries, leaving the two resource entries and the source-tree
  // bundle.
  EXPECT_EQ(driver_bundle_candidates("/res", "", five),
            (std::vector<std::string>{"/res/TovaliAudio.driver", "/res/Resources/TovaliAudio.driver", five}));
  // "tovali" has no slash and so no parent folder; only the two resource entries and the
  // source-tree bundle remain.
  EXPECT_EQ(driver_bundle_candidates("/res", "tovali", five).size(), 3u);
  // With both paths empty, only the source-tree bundle is tried.
  EXPECT_EQ(driver_bundle_candidates("", "", five), std::vector<std::string>{five});
}

// Only candidate 4 holds the executable: 1 has the folder alone, 2 a directory in its place, 3 a
// dangling link. Candidate 5 holds one too, but is never reached.
TEST(DriverCandidates, FirstQualifyingWins) {
  TempDir t;
  t.dir("res/TovaliAudio.driver/Contents/MacOS");
  t.dir("res/Resources/TovaliAudio.driver/Contents/MacOS/TovaliAudio");
  t.dir("app/TovaliAudio.driver/Contents/MacOS");
  // Candidate 3's executable is a link to a file that is never created, so it dangles and does not
  // qualify.
  ASSERT_EQ(::symlink((t / "gone").c_str(), (t / "app/TovaliAudio.driver/Contents/MacOS/TovaliAudio").c_str()), 0);
  std::string four = t.bundle("app/Resources/TovaliAudio.driver");
  std::string five = t.bundle("five/TovaliAudio.driver");
  // The executable `t/app/tovali` makes `t/app` its folder, giving candidates 3 and 4.
  auto found = locate_driver_bundle(driver_bundle_candidates(t / "res", t / "app/tovali", five));
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, four);
}

TEST(DriverCandidates, LinkToFileQualifies) {
  TempDir t;
  t.dir("res/TovaliAudio.driver/Contents/MacOS");
  write_text(t / "real", "x");
  ASSERT_EQ(::symlink((t / "real").c_str(), (t / "res/TovaliAudio.driver/Contents/MacOS/TovaliAudio").c_str()), 0);
  // An empty executable path leaves the resource entries and `t/five`; the first resource entry
  // qualifies through its link.
  auto found = locate_driver_bundle(driver_bundle_candidates(t / "res", "", t / "five"));
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, t / "res/TovaliAudio.driver");
}

TEST(DriverCandidates, NotFoundListsEveryCandidate) {
  TempDir t;
  t.dir("res/TovaliAudio.driver");  // the folder without the executable is listed too
  const std::string r = t / "res", a = t / "app", five = t / "five/TovaliAudio.driver";
  auto none = locate_driver_bundle(driver_bundle_candidates(r, a + "/tovali", five));
  ASSERT_FALSE(none);
  // Every candidate appears on its own `  - ` line in search order, with no newline after the
  // last.
  EXPECT_EQ(none.error(),
            "TovaliAudio.driver not found in any known location. Tried:\n"
            "  - " +
                r +
                "/TovaliAudio.driver\n"
                "  - " +
                r +
                "/Resources/TovaliAudio.driver\n"
                "  - " +
                a +
                "/TovaliAudio.driver\n"
                "  - " +
                a +
                "/Resources/TovaliAudio.driver\n"
                "  - " +
                five);
  auto no_resources = locate_driver_bundle(driver_bundle_candidates("", a + "/tovali", five));
  ASSERT_FALSE(no_resources);
  // With no resource directory, the list starts at the executable's folder.
  EXPECT_EQ(no_resources.error(),
            "TovaliAudio.driver not found in any known location. Tried:\n"
            "  - " +
                a +
                "/TovaliAudio.driver\n"
                "  - " +
                a +
                "/Resources/TovaliAudio.driver\n"
                "  - " +
                five);
}

TEST(DriverCandidates, PathNotUtf8) {
  TempDir t;
  std::string odd =
      "odd\xFF"
      "dir";
  // The bundle qualifies on disk, but its path has the byte 0xFF, so locating fails with a fixed
  // message instead of returning it.
  t.bundle(odd + "/TovaliAudio.driver");
  auto chosen = locate_driver_bundle(driver_bundle_candidates(t / odd, "", t / "five"));
  ASSERT_FALSE(chosen);
  EXPECT_EQ(chosen.error(), "bundled driver path not utf-8");
  // In the not-found list the byte shows as a replacement character.
  auto none = locate_driver_bundle({t / "none\xFF"});
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().find("  - " + t.path() + "/none\xEF\xBF\xBD"), std::string::npos);
}

TEST(DriverInstall, ProductionCommandTexts) {
  // Order matters: the parent is made, the old copy removed before the copy, quarantine removal
  // may fail (`|| true`), ownership and modes set, and the audio server restarted through
  // kickstart, then killall, and never failing the chain.
  EXPECT_EQ(
      install_shell_command("/Applications/Tovali.app/Contents/Resources/TovaliAudio.driver", kProductionDest),
      "cd /tmp && mkdir -p '/Library/Audio/Plug-Ins/HAL' && rm -rf '/Library/Audio/Plug-Ins/HAL/TovaliAudio.driver' "
      "&& cp -R '/Applications/Tovali.app/Contents/Resources/TovaliAudio.driver' "
      "'/Library/Audio/Plug-Ins/HAL/TovaliAudio.driver' && (/usr/bin/xattr -dr com.apple.quarantine "
      "'/Library/Audio/Plug-Ins/HAL/TovaliAudio.driver' || true) && chown -R root:wheel "
      "'/Library/Audio/Plug-Ins/HAL/TovaliAudio.driver' && chmod -R u=rwX,go=rX "
      "'/Library/Audio/Plug-Ins/HAL/TovaliAudio.driver' && chmod 755 "
      "'/Library/Audio/Plug-Ins/HAL/TovaliAudio.driver/Contents/MacOS/TovaliAudio' && (launchctl kickstart -k "
      "system/com.apple.audio.coreaudiod || killall coreaudiod || true)");
  // `;` rather than `&&`: killall runs even if rm fails, and its status is the script's status.
  EXPECT_EQ(uninstall_shell_command(kProductionDest),
            "rm -rf '/Library/Audio/Plug-Ins/HAL/TovaliAudio.driver'; killall coreaudiod");
}

// A source path holding a single quote, a double quote and a backslash, byte for byte as osascript gets it.
TEST(DriverInstall, ScriptTextForAnAwkwardSourcePath) {
  TempDir t;
  const std::string res = t.dir("it's \"q\" \\ x");
  t.bundle("it's \"q\" \\ x/TovaliAudio.driver");
  const auto paths = paths_in(t, recording_osascript(t));
  // An empty executable path leaves the resource directory as the first candidate, which holds the
  // bundle.
  auto r = install_driver(res, "", paths);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->installed);
  EXPECT_EQ(r->message, "Tovali Virtual Mic 드라이버가 설치되었습니다.");
  EXPECT_EQ(ordered_json(*r).dump(),
            "{\"installed\":true,\"message\":\"Tovali Virtual Mic 드라이버가 설치되었습니다.\"}");

  const std::string hal = t / "HAL", dest = hal + "/TovaliAudio.driver";
  EXPECT_EQ(read_text(t / "argc"), "2");
  EXPECT_EQ(read_text(t / "arg1"), "-e");
  EXPECT_EQ(read_text(t / "script"),
            "do shell script \"cd /tmp && mkdir -p '" + hal + "' && rm -rf '" + dest + "' && cp -R '" + t.path() +
                "/it'\\\\''s \\\"q\\\" \\\\ x/TovaliAudio.driver' '" + dest +
                "' && (/usr/bin/xattr -dr com.apple.quarantine '" + dest + "' || true) && chown -R root:wheel '" +
                dest + "' && chmod -R u=rwX,go=rX '" + dest + "' && chmod 755 '" + dest +
                "/Contents/MacOS/TovaliAudio' && (launchctl kickstart -k system/com.apple.audio.coreaudiod || "
                "killall coreaudiod || true)\" with administrator privileges with prompt \"Tovali 가상 마이크 "
                "드라이버 설치를 위해 관리자 권한이 필요합니다.\"");
}

// The same path, the script run for real: the shell sees the path unchanged and the copy lands.
TEST(DriverInstall, ScriptRunsThroughTheShell) {
  TempDir t;
  const std::string res = t.dir("it's \"q\" \\ x");
  t.bundle("it's \"q\" \\ x/TovaliAudio.driver");
  t.dir("bin");
  // Fixture chown and launchctl stand in for the real tools so the script can finish as an
  // ordinary user; each records its arguments.
  t.script("bin/chown", "printf '%s ' \"$@\" > '" + t.path() + "/chown-args'\n");
  t.script("bin/launchctl", "printf '%s ' \"$@\" > '" + t.path() + "/launchctl-args'\n");
  auto paths = paths_in(t, executing_osascript(t));
  ASSERT_FALSE(virtual_mic_is_installed({paths}));

  auto r = install_driver(res, "", paths);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(virtual_mic_is_installed({paths}));
  EXPECT_EQ(read_text(paths.destination + "/Contents/MacOS/TovaliAudio"), "plug-in");
  struct stat st {};
  ASSERT_EQ(::stat((paths.destination + "/Contents/MacOS/TovaliAudio").c_str(), &st), 0);
  // The copy's executable was written 0644 and `chmod -R u=rwX,go=rX` keeps it that way; the
  // explicit `chmod 755` afterwards makes it 0755, while the plist stays 0644.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((paths.destination + "/Contents/Info.plist").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(read_text(t / "chown-args"), "-R root:wheel " + paths.destination + " ");
  EXPECT_EQ(read_text(t / "launchctl-args"), "kickstart -k system/com.apple.audio.coreaudiod ");

  // A re-install replaces the installed copy.
  write_text(paths.destination + "/Contents/stale", "old");
  // The `rm -rf` before `cp -R` removes files the new bundle lacks, so the stale file is gone
  // after the second install.
  ASSERT_TRUE(install_driver(res, "", paths));
  EXPECT_NE(::access((paths.destination + "/Contents/stale").c_str(), F_OK), 0);
}

TEST(DriverInstall, CancelledPrompt) {
  TempDir t;
  t.bundle("res/TovaliAudio.driver");
  const auto paths =
      paths_in(t, recording_osascript(t, "printf '  0:1: execution error: User canceled. (-128)\\n' >&2\nexit 1\n"));
  auto r = install_driver(t / "res", "", paths);
  ASSERT_FALSE(r);
  // The message is `install failed: ` plus stderr with its leading spaces and trailing newline
  // removed.
  EXPECT_EQ(r.error(), "install failed: 0:1: execution error: User canceled. (-128)");
  // The recording osascript runs nothing, so no HAL folder appears.
  EXPECT_NE(::access((t / "HAL").c_str(), F_OK), 0);  // untouched

  auto u = uninstall_driver(paths);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error(), "uninstall failed: 0:1: execution error: User canceled. (-128)");
  // Uninstall sends its own prompt text, distinct from the install prompt.
  EXPECT_NE(read_text(t / "script")
                .find("with prompt \"Tovali 가상 마이크 드라이버를 제거하기 위해 관리자 권한이 필요합니다.\""),
            std::string::npos);
}

// A signal is a failure too; standard output is ignored and invalid UTF-8 is replaced.
TEST(DriverInstall, SignalAndUndecodableStderr) {
  TempDir t;
  t.bundle("res/TovaliAudio.driver");
  // The script kills itself with SIGKILL after printing to both streams; stdout is left out of the
  // message and the byte 0xFF becomes U+FFFD.
  const auto paths = paths_in(t, recording_osascript(t, "printf 'noise'\nprintf 'bad \\377' >&2\nkill -9 $$\n"));
  auto r = install_driver(t / "res", "", paths);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "install failed: bad \xEF\xBF\xBD");
}

TEST(DriverInstall, OsascriptMissing) {
  TempDir t;
  t.bundle("res/TovaliAudio.driver");
  const auto paths = paths_in(t, t / "no-osascript");
  auto r = install_driver(t / "res", "", paths);
  ASSERT_FALSE(r);
  // A missing osascript fails before any script runs, and install and uninstall give the same
  // spawn message.
  EXPECT_EQ(r.error(), "osascript spawn failed: No such file or directory (os error 2)");
  auto u = uninstall_driver(paths);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error(), "osascript spawn failed: No such file or directory (os error 2)");
}

TEST(DriverInstall, NothingToInstallRunsNoScript) {
  TempDir t;
  const auto paths = paths_in(t, recording_osascript(t));
  // With both paths empty only the source-tree candidate is tried; it does not exist, so locating
  // fails.
  auto r = install_driver("", "", paths);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "TovaliAudio.driver not found in any known location. Tried:\n  - " + t.path() +
                           "/src/macos-driver/TovaliAudio/build/TovaliAudio.driver");
  // No `script` file means osascript never started.
  EXPECT_NE(::access((t / "script").c_str(), F_OK), 0);
}

TEST(DriverUninstall, ScriptText) {
  TempDir t;
  auto paths = paths_in(t, recording_osascript(t));
  ASSERT_TRUE(uninstall_driver(paths));
  EXPECT_EQ(read_text(t / "script"), "do shell script \"rm -rf '" + paths.destination +
                                         "'; killall coreaudiod\" with administrator privileges with prompt "
                                         "\"Tovali 가상 마이크 드라이버를 제거하기 위해 관리자 권한이 필요합니다.\"");
}

// The audio server is not running: the bundle goes, and killall's complaint is the answer.
TEST(DriverUninstall, AudioServerNotRunning) {
  TempDir t;
  t.dir("bin");
  // killall exits 1 with a message, as when no coreaudiod process is running.
  t.script("bin/killall", "echo 'No matching processes belonging to you were found' >&2\nexit 1\n");
  auto paths = paths_in(t, executing_osascript(t));
  t.bundle("HAL/TovaliAudio.driver");
  ASSERT_TRUE(virtual_mic_is_installed({paths}));
  // rm succeeds and the bundle is gone, yet the uninstall reports failure, because killall's
  // status ends the `;` chain.
  auto u = uninstall_driver(paths);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error(), "uninstall failed: No matching processes belonging to you were found");
  EXPECT_FALSE(virtual_mic_is_installed({paths}));
  EXPECT_NE(::access(paths.destination.c_str(), F_OK), 0);

  // With killall succeeding, a second uninstall succeeds even though nothing is left to remove,
  // since `rm -rf` does not fail on a missing path.
  t.script("bin/killall", "exit 0\n");
  EXPECT_TRUE(uninstall_driver(paths));
}

}  // namespace
}  // namespace tovali::virtual_mic
