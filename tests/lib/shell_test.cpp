// The shell's own pieces: deep-link payloads, reveal and open-URL handling, the blocking pool.
#include <gtest/gtest.h>

#include <barrier>
#include <chrono>
#include <future>

#include "src/lib/app_context.h"
#include "src/lib/run.h"
#include "test_app.h"

namespace tovali {
namespace {

using testing::RecordingBackend;
using testing::RecordingWindow;

// parse_open_url_payload accepts only a JSON array, surrounding whitespace allowed, whose every
// element is a string that parses as an absolute URL. An empty array is accepted; a bare string,
// an object, a non-string element or broken JSON is not.
TEST(DeepLinkPayload, OnlyArraysOfAbsoluteUrlsReachTheHandler) {
  const std::pair<std::string, bool> cases[] = {
      {"[]", true},
      {" [\"tovali://auth?x=1\"] ", true},
      {"[\"https://example.com\", \"mailto:a@b\"]", true},
      {"[\"not a url\"]", false},
      {"[\"tovali://ok\", 5]", false},
      {"[\"relative/path\"]", false},
      {"\"tovali://x\"", false},
      {"{}", false},
      {"[", false},
  };
  for (const auto& [payload, accepted] : cases) {
    std::vector<std::string> urls;
    EXPECT_EQ(shell::parse_open_url_payload(payload, urls), accepted) << payload;
  }
}

// Builds the assembled app over a RecordingBackend, keeping a raw pointer to the backend the app
// now owns, runs it once, and takes the first window the backend created.
class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto backend = std::make_unique<RecordingBackend>();
    backend_ = backend.get();
    auto built = assemble_builder().build(build_app_context(), std::move(backend));
    ASSERT_TRUE(built.ok());
    app_ = std::move(*built);
    ASSERT_EQ(app_->run_for_test(), 0);
    // at(0) throws if startup created no window.
    window_ = backend_->windows.at(0);
  }
  // Only the recorded operation names, in call order.
  std::vector<std::string> ops() {
    std::vector<std::string> out;
    for (auto& c : window_->calls()) out.push_back(c.op);
    return out;
  }
  std::unique_ptr<shell::App> app_;
  RecordingBackend* backend_ = nullptr;
  std::shared_ptr<RecordingWindow> window_;
};

// Each system URL event unminimizes, shows and focuses the main window in that order, even for an
// empty list, so two events make six calls. Deep-link events whose payload is not an array of URLs
// add none.
TEST_F(StartupTest, UrlOpenBringsTheWindowForwardInOrder) {
  shell::DeepLink::system_open_urls(*app_, {"tovali://signin"});
  EXPECT_EQ(ops(), (std::vector<std::string>{"unminimize", "show", "set_focus"}));
  shell::DeepLink::system_open_urls(*app_, {});
  EXPECT_EQ(ops().size(), 6u) << "each event brings it forward; [] counts";
  app_->emit("deep-link://new-url", json::array({"no url here"}));
  app_->emit("deep-link://new-url", json::object());
  EXPECT_EQ(ops().size(), 6u) << "other payloads do nothing";
}

// A failing unminimize must not skip show or set_focus.
TEST_F(StartupTest, UrlOpenFailuresDoNotStopTheNextOperation) {
  window_->fail_next("unminimize", "no");
  shell::DeepLink::system_open_urls(*app_, {"tovali://x"});
  EXPECT_EQ(ops(), (std::vector<std::string>{"unminimize", "show", "set_focus"}));
}

// main_window_reveal waits at least 1.5 s, then queries visibility and shows a hidden window, with
// no focus or unminimize call.
TEST(Reveal, ShowsAHiddenWindowOnceWithoutFocusOrUnminimise) {
  auto w = std::make_shared<RecordingWindow>("main");
  auto start = std::chrono::steady_clock::now();
  main_window_reveal(shell::Window(w));
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(1500));
  auto calls = w->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].op, "is_visible");
  EXPECT_EQ(calls[1].op, "show");
}

// Running both on threads lets the two waits overlap. A visible window gets only the query, while
// a failed query is treated as hidden and shown.
TEST(Reveal, LeavesAVisibleWindowAloneAndShowsWhenTheQueryFails) {
  auto visible = std::make_shared<RecordingWindow>("main");
  visible->visible = true;
  auto failing = std::make_shared<RecordingWindow>("main");
  failing->visible_query_fails = true;
  std::thread a(main_window_reveal, shell::Window(visible));
  std::thread b(main_window_reveal, shell::Window(failing));
  a.join();
  b.join();
  ASSERT_EQ(visible->calls().size(), 1u);
  ASSERT_EQ(failing->calls().size(), 2u);
  EXPECT_EQ(failing->calls()[1].op, "show");
}

TEST(Startup, NoMainWindowMeansNoRevealAndUrlEventsDoNothing) {
  auto ctx = build_app_context();
  ctx.config.windows[0].label = "elsewhere";
  auto backend = std::make_unique<RecordingBackend>();
  auto* b = backend.get();
  auto app = assemble_builder().build(std::move(ctx), std::move(backend));
  ASSERT_TRUE(app.ok());
  (*app)->run_for_test();
  shell::DeepLink::system_open_urls(**app, {"tovali://x"});
  std::this_thread::sleep_for(std::chrono::milliseconds(1700));
  EXPECT_TRUE(b->windows.at(0)->calls().empty());
}

// The barrier releases only when both tasks arrive, so this passes only if the pool runs them on
// separate threads at once; otherwise both waits time out after 10 s.
TEST(BlockingPool, OverlappingTasksRunAtTheSameTime) {
  runtime::BlockingPool pool(8);
  std::barrier meet(2);
  std::promise<void> a, b;
  pool.spawn([&] { meet.arrive_and_wait(); a.set_value(); }, nullptr);
  pool.spawn([&] { meet.arrive_and_wait(); b.set_value(); }, nullptr);
  EXPECT_EQ(a.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(b.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// The single worker stays blocked on release, so the second task is still queued at shutdown. It
// must never run, and its cancel callback receives text naming it task 2.
TEST(BlockingPool, DroppedTasksReportCancellationAndNeverRun) {
  runtime::BlockingPool pool(1);
  std::promise<void> release;
  auto released = release.get_future().share();
  pool.spawn([released] { released.wait(); }, nullptr);
  std::atomic<bool> ran{false};
  std::promise<std::string> cancelled;
  pool.spawn([&] { ran = true; }, [&](std::string f) { cancelled.set_value(f); });
  pool.shutdown();
  release.set_value();
  EXPECT_EQ(cancelled.get_future().get(), "task 2 was cancelled");
  EXPECT_FALSE(ran);
}

// Managing a second value of the same type aborts the process with this message.
TEST(Builder, ManagingOneTypeTwiceIsFatal) {
  EXPECT_DEATH(
      {
        auto b = shell::Builder::default_builder();
        b.manage(std::make_shared<int>(1)).manage(std::make_shared<int>(2));
      },
      "state already managed");
}

}  // namespace
}  // namespace tovali
