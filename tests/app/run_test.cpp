// Start-up as the application assembles it: opened URLs bring the window forward, the reveal shows a
// hidden main window once, and a configuration without a main window does neither.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "src/app/app_context.h"
#include "src/app/run.h"
#include "tests/support/in_process_call.h"
#include "tests/support/recording_backend.h"

namespace tovali {
namespace {

using testing::RecordingBackend;
using testing::RecordingWindow;

// Each test builds the application over a recording backend, runs it in test mode, and inspects
// the first window the backend created.
class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto backend = std::make_unique<RecordingBackend>();
    // The raw pointer is taken before the unique_ptr is moved into the builder, so the test can
    // still read what the backend recorded.
    backend_ = backend.get();
    auto built = assemble_builder().build(build_app_context(), std::move(backend));
    ASSERT_TRUE(built.ok());
    app_ = std::move(*built);
    ASSERT_EQ(app_->run_for_test(), 0);
    // at(0) throws if start-up created no window.
    window_ = backend_->windows.at(0);
  }
  // The names of the window's recorded operations, in call order.
  std::vector<std::string> ops() {
    std::vector<std::string> out;
    for (auto& c : window_->calls()) out.push_back(c.op);
    return out;
  }
  std::unique_ptr<shell::App> app_;
  RecordingBackend* backend_ = nullptr;
  std::shared_ptr<RecordingWindow> window_;
};

TEST_F(StartupTest, UrlOpenBringsTheWindowForwardInOrder) {
  shell::DeepLink::system_open_urls(*app_, {"tovali://signin"});
  // Each URL open runs the three operations in this order.
  EXPECT_EQ(ops(), (std::vector<std::string>{"unminimize", "show", "set_focus"}));
  shell::DeepLink::system_open_urls(*app_, {});
  // An empty list also brings the window forward, so there are 3 + 3 = 6 operations.
  EXPECT_EQ(ops().size(), 6u) << "each event brings it forward; [] counts";
  // Events the app emits itself, with a non-URL element or an object as payload, add no operation.
  app_->emit("deep-link://new-url", json::array({"no url here"}));
  app_->emit("deep-link://new-url", json::object());
  EXPECT_EQ(ops().size(), 6u) << "other payloads do nothing";
}

TEST_F(StartupTest, InvalidUtf8InAnOpenedUrlIsReadLossily) {
  shell::DeepLink::system_open_urls(*app_, {"tovali://open/\xff\xfe"});
  ASSERT_EQ(backend_->page_events.size(), 1u);
  // Each invalid byte, 0xFF and 0xFE, becomes U+FFFD, encoded as EF BF BD.
  EXPECT_EQ(backend_->page_events[0].second, "[\"tovali://open/\xEF\xBF\xBD\xEF\xBF\xBD\"]");
  EXPECT_EQ(ops(), (std::vector<std::string>{"unminimize", "show", "set_focus"}));
  // A lone 0xC3 lead byte with nothing after it also becomes a single U+FFFD.
  app_->emit("auth-callback", json{{"query", "\xc3"}});
  EXPECT_EQ(backend_->page_events.back().second, "{\"query\":\"\xEF\xBF\xBD\"}");
}

TEST_F(StartupTest, InProcessArgumentsAreTakenAsTheyAreStored) {
  using testing::call;
  // Built in C++, an integer is stored signed and a double may be infinite; JSON text gives neither.
  EXPECT_TRUE(call(*app_, "plugin:path|resolve_directory", {{"directory", 11}}).ok);
  EXPECT_TRUE(call(*app_, "plugin:app|remove_listener", {{"event", "back"}, {"id", 1}}).ok);
  auto far = call(*app_, "plugin:window|monitor_from_point", {{"x", 0}, {"y", -INFINITY}});
  // Negative infinity is refused as not finite, before the window is asked anything.
  EXPECT_EQ(far.value, "invalid args `y` for command `plugin:window|monitor_from_point`: expected a finite number");
  // A window that knows no monitors says so.
  auto monitor = call(*app_, "plugin:window|monitor_from_point", {{"x", 0}, {"y", 0}});
  EXPECT_FALSE(monitor.ok);
  EXPECT_EQ(monitor.value, "not supported: monitor_from_point");
  // Neither monitor_from_point call left an operation in the window's record.
  EXPECT_TRUE(window_->calls().empty());
}

TEST_F(StartupTest, UrlOpenFailuresDoNotStopTheNextOperation) {
  // Only the next unminimize fails. show and set_focus still follow it.
  window_->fail_next("unminimize", "no");
  shell::DeepLink::system_open_urls(*app_, {"tovali://x"});
  EXPECT_EQ(ops(), (std::vector<std::string>{"unminimize", "show", "set_focus"}));
}

TEST(Reveal, ShowsAHiddenWindowOnceWithoutFocusOrUnminimise) {
  auto w = std::make_shared<RecordingWindow>("main");
  auto start = std::chrono::steady_clock::now();
  // Blocks for the whole 1.5 s delay, then asks for visibility once and shows the window, with no
  // focus or unminimize.
  main_window_reveal(shell::Window(w));
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(1500));
  auto calls = w->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].op, "is_visible");
  EXPECT_EQ(calls[1].op, "show");
}

TEST(Reveal, LeavesAVisibleWindowAloneAndShowsWhenTheQueryFails) {
  auto visible = std::make_shared<RecordingWindow>("main");
  visible->visible = true;
  auto failing = std::make_shared<RecordingWindow>("main");
  failing->visible_query_fails = true;
  // The two reveals run on separate threads, so their 1.5 s waits overlap.
  std::thread a(main_window_reveal, shell::Window(visible));
  std::thread b(main_window_reveal, shell::Window(failing));
  a.join();
  b.join();
  // A visible window gets only the visibility query.
  ASSERT_EQ(visible->calls().size(), 1u);
  // A failed query is treated as hidden, so show follows.
  ASSERT_EQ(failing->calls().size(), 2u);
  EXPECT_EQ(failing->calls()[1].op, "show");
}

TEST(Startup, NoMainWindowMeansNoRevealAndUrlEventsDoNothing) {
  auto ctx = build_app_context();
  // With the only window relabelled, there is no window named "main" to reveal or bring forward.
  ctx.config.windows[0].label = "elsewhere";
  auto backend = std::make_unique<RecordingBackend>();
  auto* b = backend.get();
  auto app = assemble_builder().build(std::move(ctx), std::move(backend));
  ASSERT_TRUE(app.ok());
  (*app)->run_for_test();
  shell::DeepLink::system_open_urls(**app, {"tovali://x"});
  // 1700 ms outlasts the 1500 ms reveal delay, so a late show would have been recorded by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(1700));
  EXPECT_TRUE(b->windows.at(0)->calls().empty());
}

}  // namespace
}  // namespace tovali
