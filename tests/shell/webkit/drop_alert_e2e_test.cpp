// alert() and drag and drop in the real WebKitGTK window on a virtual display. The application
// serves a test page of its own (drop_pages/) that reports what it sees by handing JSON to
// open_external_url (an opener on PATH writes each to a file); the test drives it with deep links
// and with real drags from a small drag-source client (drag_source), moved by XTest.
// gtest ahead of Xlib, whose macros (None, Bool) would break it.
#include <gtest/gtest.h>

#include <X11/extensions/XTest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>

#include "desktop_session.h"

namespace tovali::e2e {
namespace {

namespace fs = std::filesystem;

constexpr auto kLong = 120s;  // an upper bound only: a slow, busy CI machine starting WebKit
constexpr const char* kPage = "tovali-app://localhost/index.html";
constexpr int kMaxStandingAlerts = 8;

class DropAlertE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    AppHome home = make_app_home("tovali-drop-e2e");
    dir_ = home.dir;
    report_ = home.report;
    log_ = home.log;
    // Windows come and go while the test looks at them: one gone meanwhile is no failure.
    XSetErrorHandler(+[](::Display*, XErrorEvent*) { return 0; });
    display_ = new VirtualDisplay();
    if (!display_->ok()) return;
    env_ = app_environment(display_->name(), dir_);
    app_ = spawn({TOVALI_E2E_DROP_APP}, env_, log_);
  }

  static void TearDownTestSuite() {
    app_.kill_and_reap();
    delete display_;
    display_ = nullptr;
    if (!::testing::Test::HasFailure()) fs::remove_all(dir_);
    else std::fprintf(stderr, "e2e files kept in %s\n", dir_.c_str());
  }

  void SetUp() override {
    ASSERT_TRUE(display_ && display_->ok()) << "Xvfb did not start";
    ASSERT_TRUE(wait_report("loaded")) << read_file(log_);
    ASSERT_TRUE(wait_until([&] { return main_viewable(); }, kLong)) << "the window was not revealed";
  }

  ::Display* x() { return display_->x(); }
  std::optional<::Window> main_window() { return find_window(x(), "Tovali"); }
  bool main_viewable() {
    auto w = main_window();
    auto g = w ? window_geometry(x(), *w) : std::nullopt;
    return g && g->viewable;
  }

  // The reports of `kind` (and `id`, when given) after the page's report number `after`, in the
  // page's order (the opener writes them as they come, not always in order).
  static std::vector<json> reports(const std::string& kind, const std::string& id = "", int after = 0) {
    std::vector<json> out;
    for (auto& r : json_lines(report_))
      if (r.value("kind", "") == kind && (id.empty() || r.value("id", "") == id) && r.value("seq", 0) > after)
        out.push_back(r);
    std::sort(out.begin(), out.end(), [](const json& a, const json& b) { return a["seq"] < b["seq"]; });
    return out;
  }
  static int last_seq() {
    int seq = 0;
    for (auto& r : json_lines(report_)) seq = std::max(seq, r.value("seq", 0));
    return seq;
  }

  // The first report of `kind` (and `id`, when given) within the time-out.
  std::optional<json> wait_report(const std::string& kind, const std::string& id = "",
                                  std::chrono::milliseconds timeout = kLong) {
    std::optional<json> found;
    wait_until(
        [&] {
          auto all = reports(kind, id);
          if (!all.empty()) found = all.front();
          return found.has_value();
        },
        timeout);
    return found;
  }

  // The page that first reported is still there, at its own address.
  void expect_same_page(const json& report) {
    EXPECT_EQ(report["location"], kPage);
    EXPECT_EQ(report["instance"], reports("loaded").at(0)["instance"]) << "the page was loaded again";
  }

  // A second launch with `url`: it hands the URL over and ends.
  void deep_link(const std::string& url) {
    Child second = spawn({TOVALI_E2E_DROP_APP, url}, env_, dir_ + "/second.log");
    auto code = second.wait(kLong);
    if (!code) second.kill_and_reap();
    ASSERT_TRUE(code.has_value()) << "the second launch did not end";
    EXPECT_EQ(*code, 0) << read_file(dir_ + "/second.log");
  }

  std::vector<::Window> boxes() {
    auto w = main_window();
    return w ? transient_windows(x(), *w) : std::vector<::Window>{};
  }
  std::vector<::Window> wait_boxes(size_t n) {
    std::vector<::Window> found;
    wait_until([&] { return (found = boxes()).size() == n; }, kLong);
    return found;
  }
  // Closes every message box as a window manager would and waits until they are gone.
  void close_boxes() {
    for (::Window b : boxes()) request_close(x(), b);
    EXPECT_TRUE(wait_until([&] { return boxes().empty(); }, kLong)) << "the boxes did not close";
  }

  void pointer_to(int px, int py) {
    XTestFakeMotionEvent(x(), -1, px, py, CurrentTime);
    XFlush(x());
  }
  void button(bool down) {
    XTestFakeButtonEvent(x(), 1, down ? True : False, CurrentTime);
    XFlush(x());
  }

  struct Source {
    Child child;
    std::string log;
    Geometry where;
    ~Source() { child.kill_and_reap(); }
    bool said(const std::string& word) const {
      std::string text = "\n" + read_file(log);
      return text.find("\n" + word + "\n") != std::string::npos;
    }
  };
  // A drag source in the lower right corner, clear of the window, offering `what` (--file/--link).
  std::unique_ptr<Source> start_source(const std::string& what, const std::string& value) {
    auto s = std::make_unique<Source>();
    s->log = dir_ + "/source-" + std::to_string(++sources_) + ".log";
    s->child = spawn({TOVALI_E2E_DRAG_SOURCE, "1120", "640", "120", what, value}, env_, s->log);
    std::optional<::Window> w;
    bool up = wait_until(
        [&] {
          if (!s->said("ready") || !(w = find_window(x(), "drag source"))) return false;
          auto g = window_geometry(x(), *w);
          if (g && g->viewable) s->where = *g;
          return g && g->viewable;
        },
        kLong);
    EXPECT_TRUE(up) << read_file(s->log);
    return up ? std::move(s) : nullptr;
  }

  // Presses on the source and moves until it starts its drag, then onto (tx, ty) in the window.
  // Each step waits for what it causes (the drag beginning, the page hearing of it), never a set
  // time. The drag's reports are those after the page's report number `after`.
  bool drag_to(const Source& s, int tx, int ty, int after) {
    int sx = s.where.x + s.where.width / 2, sy = s.where.y + s.where.height / 2;
    pointer_to(sx, sy);
    button(true);
    int step = 0;
    bool begun = wait_until(
        [&] {
          ++step;
          pointer_to(sx - 2 * step, sy - 2 * step);
          return wait_until([&] { return s.said("begin"); }, 50ms);
        },
        kLong);
    if (!begun) return false;
    // Into the window, then small moves on the spot until the page has heard of the drag.
    for (int i = 1; i <= 10; ++i) pointer_to(sx + (tx - sx) * i / 10, sy + (ty - sy) * i / 10);
    return wait_until(
        [&] {
          pointer_to(tx + (++step % 2), ty);
          return wait_until(
              [&] { return !reports("drag-enter", "", after).empty() && !reports("drag-over", "", after).empty(); },
              50ms);
        },
        kLong);
  }

  // Back on (tx, ty) exactly, until the page saw the drag there. No move follows, so the source
  // has no later position to send: the drop is at (tx, ty).
  bool settle_at(const Geometry& window, int tx, int ty, int after) {
    json at = {{"x", tx - window.x}, {"y", ty - window.y}};
    return wait_until(
        [&] {
          pointer_to(tx, ty);
          return wait_until(
              [&] {
                auto overs = reports("drag-over", "", after);
                return !overs.empty() && overs.back()["payload"]["position"] == at;
              },
              50ms);
        },
        kLong);
  }

  static inline std::string dir_, report_, log_;
  static inline std::vector<std::string> env_;
  static inline VirtualDisplay* display_ = nullptr;
  static inline Child app_;
  static inline int sources_ = 0;
};

// Drags come first: message boxes of the alert tests would stand over the window.
TEST_F(DropAlertE2E, AFileDroppedOnTheWindowReachesThePageWhichStaysWhereItWas) {
  std::string file = dir_ + "/dropped file \xC3\xBC.txt";
  std::ofstream(file) << "kept";
  auto source = start_source("--file", file);
  ASSERT_TRUE(source);
  auto window = window_geometry(x(), *main_window());
  ASSERT_TRUE(window);
  int tx = window->x + 300, ty = window->y + 200, after = last_seq();
  ASSERT_TRUE(drag_to(*source, tx, ty, after)) << read_file(source->log) << read_file(log_);
  ASSERT_TRUE(settle_at(*window, tx, ty, after));
  button(false);
  std::optional<json> dropped;
  wait_until(
      [&] {
        auto all = reports("drag-drop", "", after);
        if (!all.empty()) dropped = all[0];
        return dropped.has_value();
      },
      kLong);
  ASSERT_TRUE(dropped) << read_file(source->log) << read_file(log_);
  EXPECT_TRUE(wait_until([&] { return source->said("end"); }, kLong));

  auto entered = reports("drag-enter", "", after).at(0);
  auto over = reports("drag-over", "", after).at(0);
  EXPECT_EQ(entered["payload"]["paths"], json::array({file}));
  EXPECT_TRUE(entered["payload"]["position"]["x"].is_number() && entered["payload"]["position"]["y"].is_number());
  EXPECT_EQ(over["payload"].size(), 1u) << over;
  EXPECT_EQ((*dropped)["payload"],
            json({{"paths", {file}}, {"position", {{"x", tx - window->x}, {"y", ty - window->y}}}}));
  EXPECT_LT(entered["seq"], over["seq"]);
  EXPECT_LT(over["seq"], (*dropped)["seq"]);
  EXPECT_TRUE(reports("drag-leave", "", after).empty()) << "a drop is not a leave";
  // Copied, never moved: the source keeps its file.
  EXPECT_FALSE(source->said("delete"));
  EXPECT_EQ(read_file(file), "kept");

  deep_link("tovali://e2e/ping?id=file");
  auto ping = wait_report("ping", "file");
  ASSERT_TRUE(ping) << read_file(log_);
  expect_same_page(*ping);
  expect_same_page(*dropped);
}

TEST_F(DropAlertE2E, ALinkDroppedOnTheWindowGivesNoPathAndIsNotOpened) {
  LoopbackSite site("<!doctype html><title>dropped link</title>");
  ASSERT_GT(site.port(), 0);
  auto source = start_source("--link", "http://127.0.0.1:" + std::to_string(site.port()) + "/dropped");
  ASSERT_TRUE(source);
  auto window = window_geometry(x(), *main_window());
  ASSERT_TRUE(window);
  int tx = window->x + 500, ty = window->y + 250, after = last_seq();
  ASSERT_TRUE(drag_to(*source, tx, ty, after)) << read_file(source->log) << read_file(log_);
  EXPECT_EQ(reports("drag-enter", "", after).at(0)["payload"]["paths"], json::array());
  button(false);
  ASSERT_TRUE(wait_until([&] { return !reports("drag-drop", "", after).empty(); }, kLong)) << read_file(log_);
  EXPECT_TRUE(wait_until([&] { return source->said("end"); }, kLong));
  json dropped = reports("drag-drop", "", after).at(0);
  EXPECT_EQ(dropped["payload"]["paths"], json::array());
  expect_same_page(dropped);

  deep_link("tovali://e2e/ping?id=link");
  auto ping = wait_report("ping", "link");
  ASSERT_TRUE(ping) << read_file(log_);
  expect_same_page(*ping);
  EXPECT_TRUE(site.paths().empty()) << "the dropped link was loaded: " << site.paths().at(0);
}

TEST_F(DropAlertE2E, ADragThatLeavesTheWindowIsReportedAsLeaving) {
  auto source = start_source("--file", dir_ + "/never dropped");
  ASSERT_TRUE(source);
  auto window = window_geometry(x(), *main_window());
  ASSERT_TRUE(window);
  int after = last_seq();
  ASSERT_TRUE(drag_to(*source, window->x + 200, window->y + 100, after)) << read_file(log_);
  // Back onto the source, out of the window, and let go there.
  int step = 0;
  int sx = source->where.x + source->where.width / 2, sy = source->where.y + source->where.height / 2;
  ASSERT_TRUE(wait_until(
      [&] {
        pointer_to(sx + (++step % 2), sy);
        return wait_until([&] { return !reports("drag-leave", "", after).empty(); }, 50ms);
      },
      kLong));
  button(false);
  EXPECT_TRUE(wait_until([&] { return source->said("end"); }, kLong));
  json left = reports("drag-leave", "", after).at(0);
  EXPECT_TRUE(left["payload"].is_null()) << left;
  expect_same_page(left);
  EXPECT_TRUE(reports("drag-drop", "", after).empty());
}

TEST_F(DropAlertE2E, AlertReturnsAtOnceWhileANativeMessageBoxStands) {
  ASSERT_TRUE(boxes().empty());
  deep_link("tovali://e2e/alert?id=a&text=Saved%20%3Cb%3Eplain%3C%2Fb%3E");
  auto returned = wait_report("alert-returned", "a");
  ASSERT_TRUE(returned) << read_file(log_);
  expect_same_page(*returned);
  // alert() came back while its box stands: nobody has closed it.
  auto alert_box = wait_boxes(1);
  ASSERT_EQ(alert_box.size(), 1u) << "no message box stands for the alert";
  EXPECT_TRUE(has_window_type(x(), alert_box[0], "_NET_WM_WINDOW_TYPE_DIALOG"));
  EXPECT_TRUE(wait_until(
      [&] {
        auto g = window_geometry(x(), alert_box[0]);
        return g && g->viewable;
      },
      kLong));

  // It looks as "message" without a title does.
  deep_link("tovali://e2e/message?id=m&text=Saved");
  auto both = wait_boxes(2);
  ASSERT_EQ(both.size(), 2u);
  ::Window message_box = both[0] == alert_box[0] ? both[1] : both[0];
  EXPECT_EQ(window_title(x(), alert_box[0]), window_title(x(), message_box));
  EXPECT_FALSE(wait_report("message-answered", "m", 0ms)) << "message waits for its button";

  close_boxes();
  auto answered = wait_report("message-answered", "m");
  ASSERT_TRUE(answered);
  EXPECT_EQ((*answered)["result"], json({{"ok", true}, {"value", false}}));
}

TEST_F(DropAlertE2E, AnAlertFloodShowsAFewBoxesAndThePageGoesOnServing) {
  ASSERT_TRUE(boxes().empty());
  deep_link("tovali://e2e/flood?id=f&n=300");
  auto done = wait_report("flood-done", "f");
  ASSERT_TRUE(done) << read_file(log_);
  EXPECT_EQ((*done)["after"], json({{"ok", true}, {"value", "stable"}}));
  EXPECT_EQ(wait_boxes(kMaxStandingAlerts).size(), static_cast<size_t>(kMaxStandingAlerts));
  EXPECT_NE(read_file(log_).find("alert: 8 message boxes stand already; further alerts are not shown"),
            std::string::npos);
  close_boxes();
  // Once they are closed, an alert shows its box again.
  deep_link("tovali://e2e/alert?id=again&text=again");
  ASSERT_TRUE(wait_report("alert-returned", "again"));
  EXPECT_EQ(wait_boxes(1).size(), 1u);
  close_boxes();
}

TEST_F(DropAlertE2E, HugeAndBrokenAlertTextsShowBoxesThatFitTheScreen) {
  ASSERT_TRUE(boxes().empty());
  deep_link("tovali://e2e/huge?id=h");
  auto done = wait_report("huge-done", "h");
  ASSERT_TRUE(done) << read_file(log_);
  EXPECT_EQ((*done)["after"], json({{"ok", true}, {"value", "stable"}}));
  auto shown = wait_boxes(2);
  ASSERT_EQ(shown.size(), 2u);
  int screen_w = DisplayWidth(x(), DefaultScreen(x())), screen_h = DisplayHeight(x(), DefaultScreen(x()));
  for (::Window b : shown) {
    std::optional<Geometry> g;
    ASSERT_TRUE(wait_until([&] { return (g = window_geometry(x(), b)) && g->viewable; }, kLong));
    EXPECT_LE(g->width, screen_w);
    EXPECT_LE(g->height, screen_h);
  }
  close_boxes();
}

}  // namespace
}  // namespace tovali::e2e
