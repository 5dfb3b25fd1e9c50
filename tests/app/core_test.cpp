// The command table, argument decoding, grants and configuration, through the real builder.
#include <CoreGraphics/CoreGraphics.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "simulated_mac/coregraphics/stand_in.h"
#include "src/app/app_context.h"
#include "src/app/commands.h"
#include "src/app/run.h"
#include "src/app/system_commands.h"
#include "src/app/window_commands.h"
#include "tests/support/in_process_call.h"
#include "tests/support/recording_backend.h"

namespace tovali {
namespace {

using testing::call;
using testing::RecordingBackend;

// Each test gets an app built by the real builder and context with a recording backend; the run
// must return 0 and open exactly one window, whose recorded calls the tests inspect.
class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto backend = std::make_unique<RecordingBackend>();
    backend_ = backend.get();
    auto built = assemble_builder().build(build_app_context(), std::move(backend));
    ASSERT_TRUE(built.ok()) << built.error();
    app_ = std::move(*built);
    ASSERT_EQ(app_->run_for_test(), 0);
    ASSERT_EQ(backend_->windows.size(), 1u);
    window_ = backend_->windows[0];
  }
  std::unique_ptr<shell::App> app_;
  RecordingBackend* backend_ = nullptr;
  std::shared_ptr<testing::RecordingWindow> window_;
};

// Names are matched exactly: a change of case or a trailing space gives the "not found" text.
TEST_F(CoreTest, CommandTableHasTheTwentyThreeNamesAndMatchesExactly) {
  EXPECT_EQ(command_names().size(), 23u);
  auto a = call(*app_, "get_Cursor_position");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, "command get_Cursor_position not found");
  EXPECT_FALSE(call(*app_, "get_cursor_position ").ok);
  EXPECT_TRUE(call(*app_, "get_app_channel").ok);
}

TEST_F(CoreTest, AppChannelIsStableForTheBuiltInConfiguration) {
  auto a = call(*app_, "get_app_channel");
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.value, "stable");
}

// The channel is beta when "tovali-beta" appears anywhere under the updater entry, as a key or
// inside a value, with exact case; the same text under another plugin does not count.
TEST(AppChannel, BetaWhereverTheUpdaterTextHoldsTheWordCaseSensitively) {
  const std::pair<ordered_json, std::string> cases[] = {
      {ordered_json::object(), "stable"},
      {ordered_json{{"updater", {{"endpoints", {"https://x/updates/tovali-beta/latest.json"}}}}}, "beta"},
      {ordered_json{{"updater", {{"tovali-beta", 1}}}}, "beta"},
      {ordered_json{{"updater", {{"pubkey", "xx tovali-beta"}}}}, "beta"},
      {ordered_json{{"updater", {{"endpoints", {"https://x/updates/Tovali-Beta/"}}}}}, "stable"},
      {ordered_json{{"deep-link", "tovali-beta"}}, "stable"},
  };
  for (const auto& [plugins, want] : cases) EXPECT_EQ(app_channel_of(plugins), want) << plugins.dump();
}

// Besides the values themselves, plugin keys keep their order (deep-link first), and the updater
// text is dumped without escaped slashes.
TEST(Configuration, HoldsTheBuiltInValues) {
  auto ctx = build_app_context();
  EXPECT_EQ(ctx.config.product_name, "Tovali");
  EXPECT_EQ(ctx.config.identifier, "com.corvantide.tovali");
  EXPECT_EQ(ctx.package.version.to_string(), "0.7.0");
  ASSERT_EQ(ctx.config.windows.size(), 1u);
  const auto& w = ctx.config.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.width, 1000);
  EXPECT_EQ(w.height, 480);
  EXPECT_EQ(*w.min_width, 800);
  EXPECT_EQ(*w.min_height, 270);
  EXPECT_FALSE(w.visible);
  EXPECT_FALSE(w.decorations);
  EXPECT_TRUE(w.transparent);
  EXPECT_FALSE(w.shadow);
  EXPECT_TRUE(w.accept_first_mouse);
  EXPECT_EQ(ctx.default_window_icon.size(), 4096u);

  auto plugins = ctx.config.plugins;
  ASSERT_EQ(plugins.size(), 2u);
  EXPECT_EQ(plugins.begin().key(), "deep-link");
  EXPECT_EQ(plugins["deep-link"].dump(), R"({"desktop":{"schemes":["tovali"]}})");
  auto updater = plugins["updater"];
  ASSERT_EQ(updater.size(), 2u);
  EXPECT_EQ(updater.begin().key(), "endpoints");
  std::string text = updater.dump();
  EXPECT_NE(text.find("/storage/v1/object/public/updates/tovali/{{target}}/latest.json"), std::string::npos);
  EXPECT_NE(text.find("\"https://"), std::string::npos);
  EXPECT_EQ(text.find("\\/"), std::string::npos);
  EXPECT_EQ(updater["pubkey"].get<std::string>().size(), 152u);
}

// Here x must be a JSON integer within int32; a whole float such as 1e3, a string, a bool or null
// is refused, the error names the key and the command, and the window receives no call.
TEST_F(CoreTest, ThirtyTwoBitIntegerArgumentsAreDecodedStrictly) {
  const std::pair<json, bool> cases[] = {
      {10, true},       {-2147483648LL, true}, {2147483647, true},
      {10.5, false},    {2147483648LL, false}, {-2147483649LL, false},
      {1e3, false},     {"10", false},         {true, false},
      {nullptr, false},
  };
  for (const auto& [x, accepted] : cases) {
    size_t before = window_->calls().size();
    auto a = call(*app_, "set_window_geometry", {{"x", x}, {"y", 0}, {"width", 900}, {"height", 300}});
    EXPECT_EQ(a.ok, accepted) << x.dump();
    if (!accepted) {
      EXPECT_NE(a.value.get<std::string>().find("`x`"), std::string::npos) << a.value;
      EXPECT_NE(a.value.get<std::string>().find("set_window_geometry"), std::string::npos);
      EXPECT_EQ(window_->calls().size(), before) << "the window must not move";
    }
  }
  // A missing key is refused too, with the missing key named.
  auto missing = call(*app_, "set_window_geometry", {{"x", 1}, {"y", 2}, {"width", 3}});
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.value.get<std::string>().find("`height`"), std::string::npos);
}

// Expects a move and then a resize, in that order; the negative width reaches the window as 0, the
// unknown key is ignored, and the answer is null.
TEST_F(CoreTest, GeometryMovesThenSizesWithNegativeSizesAsZero) {
  auto a = call(*app_, "set_window_geometry", {{"x", 10}, {"y", -20}, {"width", -5}, {"height", 300}, {"extra", 1}});
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_EQ(a.value, nullptr);
  auto calls = window_->calls();
  ASSERT_GE(calls.size(), 2u);
  auto n = calls.size();
  EXPECT_EQ(calls[n - 2].op, "set_position");
  EXPECT_EQ(calls[n - 2].a, 10);
  EXPECT_EQ(calls[n - 2].b, -20);
  EXPECT_EQ(calls[n - 1].op, "set_size");
  EXPECT_EQ(calls[n - 1].a, 0);
  EXPECT_EQ(calls[n - 1].b, 300);
}

// A failed move answers the window's own text and skips the resize, so exactly one call is
// recorded.
TEST_F(CoreTest, GeometryFailuresAnswerTheWindowsTextAndStop) {
  window_->fail_next("set_position", "window is closing");
  size_t before = window_->calls().size();
  auto a = call(*app_, "set_window_geometry", {{"x", 1}, {"y", 2}, {"width", 900}, {"height", 300}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, "window is closing");
  EXPECT_EQ(window_->calls().size(), before + 1) << "no resize after a failed move";

  window_->fail_next("set_size", "resize refused");
  a = call(*app_, "set_window_geometry", {{"x", 1}, {"y", 2}, {"width", 900}, {"height", 300}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, "resize refused");

  // The same arguments aimed at the label "other" fail.
  auto other = call(*app_, "set_window_geometry", {{"x", 1}, {"y", 2}, {"width", 900}, {"height", 300}}, "other");
  EXPECT_FALSE(other.ok);
}

// Nothing is cached: two identical requests give two moves and two resizes, 4 calls.
TEST_F(CoreTest, EqualGeometryTwiceCallsTheShellTwice) {
  size_t before = window_->calls().size();
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(call(*app_, "set_window_geometry", {{"x", 5}, {"y", 5}, {"width", 900}, {"height", 300}}).ok);
  EXPECT_EQ(window_->calls().size(), before + 4);
}

// 120 grant keys in all; the dialog message command has 3 entries, and exactly the ten listed keys
// have 2 entries each.
TEST_F(CoreTest, GrantsAllowOnlyTheTableInTheMainWindowForLocalPages) {
  const auto& grants = app_->context().grants;
  EXPECT_EQ(grants.size(), 120u);
  EXPECT_EQ(grants.entries("plugin:dialog|message")->size(), 3u);
  for (auto key : {"plugin:event|emit", "plugin:event|emit_to", "plugin:event|listen", "plugin:event|unlisten",
                   "plugin:process|restart", "plugin:window|available_monitors", "plugin:window|current_monitor",
                   "plugin:window|inner_size", "plugin:window|outer_position", "plugin:window|scale_factor"})
    EXPECT_EQ(grants.entries(key)->size(), 2u) << key;
  size_t twice = 0;
  for (auto key : grants.keys()) twice += grants.entries(key)->size() == 2;
  EXPECT_EQ(twice, 10u);

  struct Case {
    std::string cmd, window;
    bool local;
    bool allowed;
  } cases[] = {
      {"plugin:window|set_always_on_top", "main", true, true},
      {"plugin:window|show", "main", true, false},
      {"plugin:window|hide", "main", true, false},
      {"plugin:window|set_focus", "main", true, false},
      {"plugin:dialog|open", "main", true, false},
      {"plugin:dialog|save", "main", true, false},
      {"plugin:deep-link|get_current", "main", true, false},
      {"plugin:window|set_always_on_top", "other", true, false},
      {"plugin:window|set_always_on_top", "mainx", true, false},
      {"plugin:window|set_always_on_top", "main", false, false},
  };
  // Only set_always_on_top, from the window "main" on a local page, passes; every other case
  // answers the ACL text.
  for (const auto& c : cases) {
    auto a = call(*app_, c.cmd, {{"value", true}}, c.window, c.local);
    if (c.allowed) {
      EXPECT_TRUE(a.ok) << c.cmd << " " << a.value;
    } else {
      EXPECT_FALSE(a.ok) << c.cmd;
      EXPECT_EQ(a.value, "Command " + c.cmd + " not allowed by ACL") << c.window;
    }
  }
}

// The label must equal "main" byte for byte: an embedded or trailing NUL, a prefix, an extension,
// a different case or an empty label is refused.
TEST_F(CoreTest, GrantsMatchTheWholeWindowLabel) {
  using namespace std::string_literals;
  const std::pair<std::string, bool> labels[] = {
      {"main", true},   {"main\0evil"s, false}, {"main\0"s, false}, {"\0main"s, false}, {"mai", false},
      {"mainx", false}, {"xmain", false},       {"Main", false},    {"", false},        {"main/", false},
  };
  for (const auto& [label, allowed] : labels) {
    EXPECT_EQ(app_->context().grants.allows("plugin:window|set_always_on_top", label, true), allowed) << label;
    auto a = call(*app_, "plugin:window|set_always_on_top", {{"value", true}}, label);
    if (!allowed) {
      EXPECT_EQ(a.value, "Command plugin:window|set_always_on_top not allowed by ACL") << label;
    }
  }
}

// Physical positions must fit int32 and sizes uint32. Unlike set_window_geometry, a whole float
// such as 1e3 is accepted as 1000. Logical values are rounded (10.4 to 10, -10.6 to -11), so
// 2147483647.6 rounds past the int32 range and is refused.
TEST_F(CoreTest, WindowPositionsAndSizesThatDoNotFitAreRefusedNamingTheKey) {
  auto pos = [](json x, json y) { return json{{"value", {{"Physical", {{"x", x}, {"y", y}}}}}}; };
  auto size = [](json w, json h) { return json{{"value", {{"Physical", {{"width", w}, {"height", h}}}}}}; };
  auto logical = [](json x, json y) { return json{{"value", {{"Logical", {{"x", x}, {"y", y}}}}}}; };
  struct Case {
    std::string cmd;
    json args;
    std::string refused_key;  // empty: accepted
    int64_t a = 0, b = 0;     // what the window was given
  } cases[] = {
      {"set_position", pos(-2147483648LL, 2147483647), "", -2147483648LL, 2147483647},
      {"set_position", pos(1e3, 7), "", 1000, 7},
      {"set_position", pos(1e300, 0), "x"},
      {"set_position", pos(0, -1e300), "y"},
      {"set_position", pos(2147483648LL, 0), "x"},
      {"set_position", pos(0, -2147483649LL), "y"},
      {"set_position", pos(10.5, 0), "x"},
      {"set_position", pos(18446744073709551615ULL, 0), "x"},
      {"set_position", logical(10.4, -10.6), "", 10, -11},
      {"set_position", logical(2147483647.6, 0), "x"},
      {"set_size", size(4294967295LL, 0), "", 4294967295LL, 0},
      {"set_size", size(300, 4294967296LL), "height"},
      {"set_size", size(-1, 300), "width"},
      {"set_size", size(300.5, 300), "width"},
      {"set_size", size(1e300, 300), "width"},
      {"set_min_size", size(300, 4294967296LL), "height"},
      {"set_max_size", size(-5, 300), "width"},
  };
  for (const auto& c : cases) {
    size_t before = window_->calls().size();
    auto a = call(*app_, "plugin:window|" + c.cmd, c.args);
    if (c.refused_key.empty()) {
      ASSERT_TRUE(a.ok) << c.args.dump() << " " << a.value;
      // Only set_position and set_size are checked for the value the window was given.
      if (c.cmd == "set_position" || c.cmd == "set_size") {
        ASSERT_EQ(window_->calls().size(), before + 1);
        EXPECT_EQ(window_->calls().back().a, c.a) << c.args.dump();
        EXPECT_EQ(window_->calls().back().b, c.b) << c.args.dump();
      }
    } else {
      EXPECT_FALSE(a.ok) << c.args.dump();
      std::string expected_what =
          c.cmd == "set_position" ? "expected a 32-bit integer" : "expected an unsigned 32-bit integer";
      EXPECT_EQ(a.value,
                "invalid args `" + c.refused_key + "` for command `plugin:window|" + c.cmd + "`: " + expected_what);
      EXPECT_EQ(window_->calls().size(), before) << "nothing changes: " << c.args.dump();
    }
  }
}

// An exit code must fit int32: 2^32, -2^31 - 1 and the largest uint64 are each refused.
TEST_F(CoreTest, AnExitCodeThatDoesNotFitIsRefused) {
  for (json code : {json(4294967296LL), json(-2147483649LL), json(18446744073709551615ULL)}) {
    auto a = call(*app_, "plugin:process|exit", {{"code", code}});
    EXPECT_FALSE(a.ok) << code;
    EXPECT_EQ(a.value, "invalid args `code` for command `plugin:process|exit`: expected a 32-bit integer");
  }
}

// A granted command with no handler fails with "not supported"; the app version is the package
// version from the configuration.
TEST_F(CoreTest, GrantedCommandsWithoutUseAnswerNotSupported) {
  auto a = call(*app_, "plugin:tray|new");
  EXPECT_FALSE(a.ok);
  EXPECT_NE(a.value.get<std::string>().find("not supported"), std::string::npos);
  EXPECT_EQ(call(*app_, "plugin:app|version").value, "0.7.0");
  // Application commands need no grant, from any window.
  EXPECT_TRUE(call(*app_, "get_cursor_position", json::object(), "other").ok);
}

// With the blocking pool shut down, each pooled command answers its own prefix followed by a text
// starting "task" that says it was cancelled; the two vpio commands have no prefix.
TEST_F(CoreTest, PooledCommandsAnswerTheirTableTextWhenTheTaskIsDropped) {
  app_->blocking_pool().shutdown();
  struct Case {
    std::string cmd;
    json args;
    std::string prefix;
  } cases[] = {
      {"list_audio_devices", json::object(), "device enumeration task failed: "},
      {"start_audio_capture", {{"mode", "mic"}}, "audio start join error: "},
      {"stop_audio_capture", json::object(), "audio stop join error: "},
      {"vpio_mic_start", json::object(), ""},
      {"vpio_mic_stop", json::object(), ""},
      {"virtual_mic_install", json::object(), "install task failed: "},
      {"virtual_mic_uninstall", json::object(), "uninstall task failed: "},
      {"virtual_mic_diagnose", json::object(), "diagnose task failed: "},
      {"active_microphone_consumers", json::object(), "join error: "},
  };
  for (const auto& c : cases) {
    auto a = call(*app_, c.cmd, c.args);
    ASSERT_FALSE(a.ok) << c.cmd;
    std::string text = a.value.get<std::string>();
    EXPECT_EQ(text.rfind(c.prefix + "task ", 0), 0u) << text;
    EXPECT_NE(text.find("was cancelled"), std::string::npos) << text;
  }
  // virtual_mic_is_loaded still answers false without the pool.
  auto loaded = call(*app_, "virtual_mic_is_loaded");
  EXPECT_TRUE(loaded.ok);
  EXPECT_EQ(loaded.value, false);
}

// Arguments of pooled commands are decoded inside the task, and the error names the missing key.
TEST_F(CoreTest, PooledArgumentErrorsComeFromTheTask) {
  auto a = call(*app_, "start_audio_capture", {{"deviceId", nullptr}});
  EXPECT_FALSE(a.ok);
  EXPECT_NE(a.value.get<std::string>().find("`mode`"), std::string::npos) << a.value;
  auto b = call(*app_, "virtual_mic_write", json::object());
  EXPECT_FALSE(b.ok);
  EXPECT_NE(b.value.get<std::string>().find("`samplesB64`"), std::string::npos) << b.value;
}

// Coordinates are truncated toward zero and clamped to int32 (1e12 becomes 2147483647), NaN maps
// to 0, and the live-object count shows the event is released each time.
TEST_F(CoreTest, CursorPositionTruncatesTowardZeroAndSaturates) {
  const std::pair<CGPoint, std::array<int, 2>> cases[] = {
      {{0, 0}, {0, 0}},
      {{100.9, -0.5}, {100, 0}},
      {{-1440.7, 12}, {-1440, 12}},
      {{1e12, -1e12}, {2147483647, -2147483647 - 1}},
  };
  for (const auto& [p, want] : cases) {
    coregraphics::set_mouse_location(p);
    long live = TovaliCFLiveObjectCount();
    auto a = call(*app_, "get_cursor_position");
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.value, json::array({want[0], want[1]}));
    EXPECT_EQ(TovaliCFLiveObjectCount(), live) << "the event is released";
  }
  EXPECT_EQ(saturating_int32(std::nan("")), 0);
  // With no mouse location, the command fails with the event text; the location is then reset for
  // later tests.
  coregraphics::set_mouse_location(std::nullopt);
  auto a = call(*app_, "get_cursor_position");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, "Failed to create CGEvent");
  coregraphics::set_mouse_location(CGPoint{0, 0});
}

// The simulated grant starts refused; a request that the simulation answers yes also turns the
// status to true afterwards.
TEST_F(CoreTest, ScreenCapturePermissionReadsAndRequests) {
  coregraphics::set_screen_capture_access(false, true);
  EXPECT_EQ(call(*app_, "macos_screen_capture_status").value, false);
  EXPECT_EQ(call(*app_, "macos_request_screen_capture").value, true);
  EXPECT_EQ(call(*app_, "macos_screen_capture_status").value, true);
  coregraphics::set_screen_capture_access(false, false);
  EXPECT_EQ(call(*app_, "macos_request_screen_capture").value, false);
  coregraphics::set_screen_capture_access(true, true);
}

// A fixture opener on PATH that records its arguments, one file per start.
class OpenerTest : public CoreTest {
 protected:
  // Puts a script named xdg-open first on PATH. It writes its first argument to a file named with
  // its process id, then renames it to "arg", so a reader never sees a half-written file.
  void SetUp() override {
    CoreTest::SetUp();
    char tmpl[] = "/tmp/tovali-opener-XXXXXX";
    dir_ = mkdtemp(tmpl);
    std::ofstream(dir_ + "/xdg-open") << "#!/bin/sh\nprintf '%s' \"$1\" > \"" << dir_ << "/arg.$$.tmp\"\n"
                                      << "mv \"" << dir_ << "/arg.$$.tmp\" \"" << dir_ << "/arg\"\n";
    chmod((dir_ + "/xdg-open").c_str(), 0755);
    old_path_ = getenv("PATH");
    setenv("PATH", (dir_ + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    std::system(("rm -rf " + dir_).c_str());
  }
  // Polls up to 500 times at 10 ms, about 5 seconds, then removes the file so the next start is
  // read fresh; "<no start>" means the script never ran.
  std::string wait_arg() {
    for (int i = 0; i < 500; ++i) {
      std::ifstream f(dir_ + "/arg");
      if (f) {
        std::string s((std::istreambuf_iterator<char>(f)), {});
        std::remove((dir_ + "/arg").c_str());
        return s;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "<no start>";
  }
  std::string dir_, old_path_;
};

// The URL reaches the opener exactly as given, including an empty string and surrounding spaces.
TEST_F(OpenerTest, ExternalUrlIsHandedOverUnchanged) {
  for (std::string url : {"https://example.com/a b?c=%20", "", "  not a url  "}) {
    auto a = call(*app_, "open_external_url", {{"url", url}});
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.value, nullptr);
    EXPECT_EQ(wait_arg(), url);
  }
}

TEST_F(OpenerTest, PrivacyPanesOpenTheirAnchors) {
  auto a = call(*app_, "open_privacy_settings", {{"name", "screen_recording"}});
  ASSERT_TRUE(a.ok) << a.value;
  EXPECT_EQ(wait_arg(), "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture");
  a = call(*app_, "open_privacy_settings", {{"name", "microphone"}});
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(wait_arg(), "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone");
  // Pane names are matched with exact case; an unknown name answers with that name.
  a = call(*app_, "open_privacy_settings", {{"name", "Microphone"}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, "unknown permission: Microphone");
}

// With no opener on PATH, the privacy pane reports the OS error text, while the URL command still
// answers ok.
TEST_F(CoreTest, PrivacyPaneReportsAnOpenerThatCannotStart) {
  std::string old = getenv("PATH");
  setenv("PATH", "/nonexistent", 1);
  auto a = call(*app_, "open_privacy_settings", {{"name", "microphone"}});
  auto u = call(*app_, "open_external_url", {{"url", "https://example.com"}});
  setenv("PATH", old.c_str(), 1);
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, "No such file or directory (os error 2)");
  EXPECT_TRUE(u.ok) << "the URL opener never reports";
}

}  // namespace
}  // namespace tovali
