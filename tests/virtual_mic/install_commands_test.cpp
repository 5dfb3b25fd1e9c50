// The plug-in commands through the command table of an in-process application built with paths of
// its own: each command answers from the paths its state was built with.
#include <gtest/gtest.h>

#include <string>

#include "src/app/app_context.h"
#include "src/app/run.h"
#include "tests/support/in_process_call.h"
#include "tests/support/recording_backend.h"
#include "tests/virtual_mic/install_fixture.h"

namespace tovali::virtual_mic {
namespace {

using testing::TempDir;
using tovali::testing::call;

// The six tool paths below point at files that do not exist and system_profiler at a fixture
// script, so every answer comes from the paths handed to the builder, not from the machine's own.
TEST(InstallCommands, AnswerFromThePathsTheApplicationWasBuiltWith) {
  TempDir t;
  t.dir("bin");
  SystemPaths paths;
  for (auto* field : {&paths.osascript, &paths.xattr, &paths.ls, &paths.codesign, &paths.nm, &paths.log})
    *field = t / ("bin/missing-" + field->substr(field->rfind('/') + 1));
  paths.system_profiler = t.script("bin/system_profiler", "echo 'Tovali Virtual Mic'\n");
  paths.destination = t / "HAL/TovaliAudio.driver";
  paths.source_tree_bundle = t.bundle("build/TovaliAudio.driver");
  AppServices services;
  services.install.paths = paths;
  // The install paths reach the commands only through `services.install.paths`; the builder must
  // succeed and the app must run before any call is made.
  auto built = assemble_builder(std::move(services))
                   .build(build_app_context(), std::make_unique<tovali::testing::RecordingBackend>());
  ASSERT_TRUE(built.ok()) << built.error();
  std::unique_ptr<shell::App> app = std::move(*built);
  ASSERT_EQ(app->run_for_test(), 0);

  auto installed = call(*app, "virtual_mic_is_installed");
  ASSERT_TRUE(installed.ok) << installed.value;
  EXPECT_EQ(installed.value, json(false));
  // The bundle is made after the app is built, so `virtual_mic_is_installed` looks at the disk on
  // each call rather than once at startup.
  t.bundle("HAL/TovaliAudio.driver");
  EXPECT_EQ(call(*app, "virtual_mic_is_installed").value, json(true));

  // Here the fixture system_profiler prints the device name and the check answers true; the
  // headless test, with no system_profiler, expects false.
  auto loaded = call(*app, "virtual_mic_is_loaded");
  ASSERT_TRUE(loaded.ok) << loaded.value;
  EXPECT_EQ(loaded.value, json(true));

  // The source-tree bundle is found; the osascript named in the paths is what cannot start.
  for (const char* cmd : {"virtual_mic_install", "virtual_mic_uninstall"}) {
    auto r = call(*app, cmd);
    EXPECT_FALSE(r.ok) << cmd;
    EXPECT_EQ(r.value, json("osascript spawn failed: No such file or directory (os error 2)")) << cmd;
  }

  auto report = call(*app, "virtual_mic_diagnose");
  ASSERT_TRUE(report.ok) << report.value;
  const std::string text = report.value.get<std::string>();
  // The report must begin with the destination, `exists: true` (the bundle made above), a blank
  // line, then the xattr command.
  EXPECT_EQ(text.rfind("install_path: " + paths.destination + "\nexists: true\n\n$ " + paths.xattr + " -lr ", 0), 0u)
      << text;
  const std::string profiler_block =
      "\n$ " + paths.system_profiler + " SPAudioDataType\n  exit: 0\n  stdout:\n    Tovali Virtual Mic\n";
  EXPECT_NE(text.find(profiler_block), std::string::npos) << text;
}

}  // namespace
}  // namespace tovali::virtual_mic
