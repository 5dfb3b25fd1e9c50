// The seven commands through tovali-headless, on this machine's real paths (no macOS tools here).
#include <gtest/gtest.h>

#include <string>

#include "headless_client.h"

namespace {

using tovali::testing::HeadlessClient;
using tovali::testing::json;

// The production destination, which does not exist on the test machine, so presence reads false
// and the report says `exists: false`.
const std::string kDest = "/Library/Audio/Plug-Ins/HAL/TovaliAudio.driver";

TEST(PlugInCommands, PresenceAndLoadCheck) {
  HeadlessClient app;
  auto installed = app.call("virtual_mic_is_installed");
  ASSERT_TRUE(installed.ok) << installed.value;
  EXPECT_EQ(installed.value, json(false));
  // Longer timeout, since this check runs external tools.
  auto loaded = app.call("virtual_mic_is_loaded", json::object(), "main", std::chrono::seconds(20));
  ASSERT_TRUE(loaded.ok) << loaded.value;
  EXPECT_EQ(loaded.value, json(false));
  EXPECT_EQ(app.close_and_wait(), 0);
}

// The development build's bundle is found; starting osascript is what fails here.
TEST(PlugInCommands, InstallAndRemovalAnswerTheSpawnFailure) {
  HeadlessClient app;
  auto install = app.call("virtual_mic_install");
  ASSERT_FALSE(install.ok) << install.value;
  EXPECT_EQ(install.value, json("osascript spawn failed: No such file or directory (os error 2)"));
  // An unexpected argument does not change the answer: the same spawn failure comes back.
  auto remove = app.call("virtual_mic_uninstall", {{"unused", 1}});
  ASSERT_FALSE(remove.ok) << remove.value;
  EXPECT_EQ(remove.value, json("osascript spawn failed: No such file or directory (os error 2)"));
  EXPECT_EQ(app.close_and_wait(), 0);
}

TEST(PlugInCommands, DiagnoseShowsTheMissingTools) {
  HeadlessClient app;
  // Thirty seconds, because the report runs six tools in turn.
  auto r = app.call("virtual_mic_diagnose", json::object(), "main", std::chrono::seconds(30));
  ASSERT_TRUE(r.ok) << r.value;
  ASSERT_TRUE(r.value.is_string());
  const std::string report = r.value.get<std::string>();
  EXPECT_EQ(report.rfind("install_path: " + kDest + "\nexists: false\n\n$ ", 0), 0u) << report;
  const std::string exe = kDest + "/Contents/MacOS/TovaliAudio";
  // One expected command line in the report and, for tools this machine cannot start, the label
  // its spawn-failure line ends with.
  struct Block {
    std::string line;
    const char* missing;  // the label of a tool this Linux machine cannot have, or nullptr
  } blocks[] = {
      {"\n$ /usr/bin/xattr -lr " + kDest + "\n", nullptr},
      {"\n$ /bin/ls -la " + kDest + "\n", nullptr},
      {"\n$ /usr/bin/codesign -dv --verbose=2 " + exe + "\n", "codesign"},
      {"\n$ /usr/bin/nm -gU " + exe + "\n", nullptr},
      {"\n$ /usr/sbin/system_profiler SPAudioDataType\n", "system_profiler"},
      {"\n$ /usr/bin/log show --last 2m --predicate process == \"coreaudiod\" AND (eventMessage CONTAINS[c] "
       "\"TovaliAudio\" OR eventMessage CONTAINS[c] \"library validation\" OR eventMessage CONTAINS[c] \"AMFI\") "
       "--info --debug\n",
       "log"},
  };
  // `at` moves past each match, so the blocks must appear in exactly this order; a block found
  // only earlier in the report fails the test.
  size_t at = 0;
  for (auto& b : blocks) {
    size_t found = report.find(b.line, at);
    ASSERT_NE(found, std::string::npos) << b.line << "\n" << report;
    at = found + b.line.size();
    if (b.missing) {
      // For a missing tool, the line right after its command is the spawn error followed by the
      // label in parentheses, e.g. `(codesign)`.
      std::string failed = "  spawn failed: No such file or directory (os error 2) (" + std::string(b.missing) + ")\n";
      EXPECT_EQ(report.compare(at, failed.size(), failed), 0) << report.substr(at, 200);
    }
  }
  EXPECT_EQ(app.close_and_wait(), 0);
}

// The consumer list comes from the default scenario, not from the system, so its two entries are
// fixed.
TEST(PlugInCommands, ConsumersOfTheDefaultScenario) {
  HeadlessClient app;
  auto r = app.call("active_microphone_consumers");
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value, json::parse(R"([
    {"appId":"us.zoom.xos","appName":"Zoom","deviceId":"TovaliVirtualMic_UID",
     "deviceName":"Tovali Virtual Mic","isTovaliVirtualMic":true},
    {"appId":"com.google.Chrome.helper","appName":"Google Chrome","deviceId":"BuiltInMicrophoneDevice",
     "deviceName":"MacBook Pro Microphone","isTovaliVirtualMic":false}])"));
  // Key order as the pages get it.
  EXPECT_EQ(r.value[0].dump().substr(0, 9), "{\"appId\":");
  EXPECT_EQ(app.close_and_wait(), 0);
}

}  // namespace
