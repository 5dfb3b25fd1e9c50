// The application in a real WebKitGTK window on a virtual display, driven from its own test page.
// The page reports what it sees by handing JSON to open_external_url; the test puts an opener on
// PATH that writes each one to a file. The test talks back through deep links (a second launch).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "desktop_session.h"

namespace tovali::e2e {
namespace {

namespace fs = std::filesystem;

constexpr auto kLong = 120s;  // an upper bound only: a slow, busy CI machine starting WebKit

class WindowE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/tovali-e2e-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    fs::create_directories(dir_ + "/bin");
    fs::create_directories(dir_ + "/run");
    ::chmod((dir_ + "/run").c_str(), 0700);
    report_ = dir_ + "/report.jsonl";
    log_ = dir_ + "/app.log";
    {
      std::ofstream opener(dir_ + "/bin/xdg-open");
      opener << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" << report_ << "\"\n";
    }
    ::chmod((dir_ + "/bin/xdg-open").c_str(), 0755);
    display_ = new VirtualDisplay();
    if (!display_->ok()) return;
    const char* path = std::getenv("PATH");
    env_ = {"DISPLAY=" + display_->name(),
            "HOME=" + dir_,
            "XDG_RUNTIME_DIR=" + dir_ + "/run",
            "XDG_DATA_HOME=" + dir_ + "/data",
            "XDG_CONFIG_HOME=" + dir_ + "/config",
            "XDG_CACHE_HOME=" + dir_ + "/cache",
            "PATH=" + dir_ + "/bin:" + (path ? path : "/usr/bin:/bin"),
            "NO_AT_BRIDGE=1",
            "GDK_BACKEND=x11",
            "LIBGL_ALWAYS_SOFTWARE=1",
            "WEBKIT_DISABLE_COMPOSITING_MODE=1"};
    focus_before_ = input_focus(display_->x());
    started_ = std::chrono::steady_clock::now();
    app_ = spawn({TOVALI_E2E_APP}, env_, log_);
    watcher_ = std::thread(watch_for_reveal, display_->name());
  }

  static void TearDownTestSuite() {
    stop_watching_ = true;
    if (watcher_.joinable()) watcher_.join();
    app_.kill_and_reap();
    delete display_;
    display_ = nullptr;
    if (!::testing::Test::HasFailure()) fs::remove_all(dir_);
    else std::fprintf(stderr, "e2e files kept in %s\n", dir_.c_str());
  }

  void SetUp() override { ASSERT_TRUE(display_ && display_->ok()) << "Xvfb did not start"; }

  ::Display* x() { return display_->x(); }

  std::optional<::Window> main_window() { return find_window(x(), "Tovali"); }

  // The first report of `kind` (and `id`, when given) within the time-out.
  std::optional<json> wait_report(const std::string& kind, const std::string& id = "",
                                  std::chrono::milliseconds timeout = kLong) {
    std::optional<json> found;
    wait_until(
        [&] {
          for (auto& r : json_lines(report_))
            if (r.value("kind", "") == kind && (id.empty() || r.value("id", "") == id)) {
              found = r;
              return true;
            }
          return false;
        },
        timeout);
    return found;
  }

  // A second launch with `url`: it hands the URL over and ends.
  void deep_link(const std::string& url) {
    Child second = spawn({TOVALI_E2E_APP, url}, env_, dir_ + "/second.log");
    auto code = second.wait(kLong);
    if (!code) second.kill_and_reap();
    ASSERT_TRUE(code.has_value()) << "the second launch did not end";
    EXPECT_EQ(*code, 0) << read_file(dir_ + "/second.log");
  }

  std::optional<Geometry> wait_geometry(const std::function<bool(const Geometry&)>& pred) {
    std::optional<Geometry> g;
    wait_until(
        [&] {
          auto w = main_window();
          g = w ? window_geometry(x(), *w) : std::nullopt;
          return g && pred(*g);
        },
        kLong);
    return g;
  }

  static double epoch_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
  }

  // Notes when the main window is first seen viewable, on its own display connection: the test's
  // own clock, however slowly the machine starts the application.
  static void watch_for_reveal(std::string display) {
    ::Display* x = XOpenDisplay(display.c_str());
    if (!x) return;
    while (!stop_watching_) {
      auto w = find_window(x, "Tovali");
      auto g = w ? window_geometry(x, *w) : std::nullopt;
      if (g && g->viewable) {
        first_shown_ms_ = epoch_ms();
        first_shown_ = std::chrono::steady_clock::now();
        shown_ = true;
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    XCloseDisplay(x);
  }

  static inline std::string dir_, report_, log_;
  static inline std::thread watcher_;
  static inline std::atomic<bool> stop_watching_{false}, shown_{false};
  static inline double first_shown_ms_ = 0;  // written before shown_
  static inline std::chrono::steady_clock::time_point first_shown_;
  static inline std::vector<std::string> env_;
  static inline VirtualDisplay* display_ = nullptr;
  static inline Child app_;
  static inline std::chrono::steady_clock::time_point started_;
  static inline ::Window focus_before_ = 0;
};

TEST_F(WindowE2E, StartsHiddenAndIsRevealedWithoutFocusAfterSetUp) {
  // The page runs while the window is still hidden.
  auto calls = wait_report("calls");
  ASSERT_TRUE(calls) << read_file(log_);
  auto shown = wait_geometry([](const Geometry& g) { return g.viewable; });
  ASSERT_TRUE(shown && shown->viewable) << read_file(log_);
  ASSERT_TRUE(wait_until([] { return shown_.load(); }, kLong));
  // A lower bound only: a slow machine reveals later, never sooner.
  EXPECT_GE(first_shown_ - started_, 1400ms) << "the window appeared before the reveal delay";
  EXPECT_EQ(shown->width, 1000);
  EXPECT_EQ(shown->height, 480);
  EXPECT_EQ(shown->depth, 32) << "no RGBA visual: the window cannot be transparent";
  EXPECT_FALSE(wants_decorations(x(), *main_window()));
  EXPECT_EQ(input_focus(x()), focus_before_) << "the reveal changed the focus";
  auto min = min_size_hint(x(), *main_window());
  ASSERT_TRUE(min);
  EXPECT_EQ(*min, std::make_pair(800, 270));
}

TEST_F(WindowE2E, PageCallsCommandsThroughTheBridge) {
  auto calls = wait_report("calls");
  ASSERT_TRUE(calls) << read_file(log_);
  const json& r = (*calls)["results"];
  EXPECT_EQ(r["channel"], json({{"ok", true}, {"value", "stable"}}));
  EXPECT_EQ(r["version"], json({{"ok", true}, {"value", "0.7.0"}}));
  EXPECT_EQ(r["name"], json({{"ok", true}, {"value", "Tovali"}}));
  EXPECT_EQ(r["on_top"], json({{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(r["is_on_top"], json({{"ok", true}, {"value", true}}));
  EXPECT_EQ(r["show"], json({{"ok", false}, {"value", "Command plugin:window|show not allowed by ACL"}}));
  EXPECT_EQ(r["dialog_open"], json({{"ok", false}, {"value", "Command plugin:dialog|open not allowed by ACL"}}));
  EXPECT_EQ(r["deep_link"],
            json({{"ok", false}, {"value", "Command plugin:deep-link|get_current not allowed by ACL"}}));
  EXPECT_EQ(r["unknown"]["ok"], false);
  EXPECT_EQ(r["cursor"]["ok"], true);
  EXPECT_TRUE(r["cursor"]["value"].is_array() && r["cursor"]["value"].size() == 2) << r["cursor"];
  // Whether the page ran before the reveal depends on the machine's speed; the answer must match
  // what the display showed: hidden is only right if it was asked before the window first showed.
  ASSERT_EQ(r["visible"]["ok"], true) << r["visible"];
  ASSERT_TRUE(r["visible"]["value"].is_boolean()) << r["visible"];
  ASSERT_TRUE(wait_until([] { return shown_.load(); }, kLong));
  if (!r["visible"]["value"].get<bool>()) {
    EXPECT_LT((*calls)["visible_window"][0].get<double>(), first_shown_ms_)
        << "the page saw the window hidden after the display showed it";
  } else {
    std::printf("the page ran after the reveal (a slow start): its window was already visible\n");
  }
  EXPECT_EQ(r["zoom"]["ok"], true);
  EXPECT_EQ(r["menu"]["ok"], false);
  EXPECT_TRUE(r["menu"]["value"].get<std::string>().starts_with("not supported")) << r["menu"];
  EXPECT_EQ(r["install"], json({{"ok", false}, {"value", "installing updates is not supported on this platform"}}))
      << r["install"];
  // Nesting too deep is refused before it is walked, and the window goes on serving.
  const std::string deep = "invalid IPC message: JSON nested deeper than 512 levels";
  EXPECT_EQ(r["deep"], json({{"ok", false}, {"value", deep}}));
  EXPECT_EQ(r["raw_deep"], json({{"ok", false}, {"value", deep}}));
  EXPECT_EQ(r["after_deep"], json({{"ok", true}, {"value", "stable"}}));
  EXPECT_EQ(r["flood"], 2000);
  EXPECT_EQ(r["huge"], json({{"ok", true}, {"value", "stable"}}));
  EXPECT_EQ(r["emit"]["ok"], true);
  auto event = wait_report("event");
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["payload"], json({{"n", 1}}));
}

TEST_F(WindowE2E, CursorPositionComesFromTheDisplay) {
  ASSERT_TRUE(wait_report("calls"));
  auto before = wait_report("calls");
  // The pointer sits where Xvfb put it; the page saw the same place.
  ::Window root = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  XQueryPointer(x(), DefaultRootWindow(x()), &root, &child, &rx, &ry, &wx, &wy, &mask);
  EXPECT_EQ((*before)["results"]["cursor"]["value"], json::array({rx, ry}));
}

TEST_F(WindowE2E, SetWindowGeometryMovesAndSizesTheRealWindowAndASecondLaunchBringsItForward) {
  ASSERT_TRUE(wait_geometry([](const Geometry& g) { return g.viewable; }));
  deep_link("tovali://e2e/geometry?id=a&x=50&y=60&w=900&h=400");
  auto rep = wait_report("geometry", "a");
  ASSERT_TRUE(rep) << read_file(log_);
  EXPECT_EQ((*rep)["result"], json({{"ok", true}, {"value", nullptr}}));
  auto g = wait_geometry([](const Geometry& g) { return g.x == 50 && g.y == 60 && g.width == 900 && g.height == 400; });
  ASSERT_TRUE(g);
  EXPECT_EQ(g->x, 50);
  EXPECT_EQ(g->y, 60);
  EXPECT_EQ(g->width, 900);
  EXPECT_EQ(g->height, 400);
  // The deep link brought the window forward: it holds the focus now.
  EXPECT_TRUE(wait_until([&] { return input_focus(x()) == *main_window(); }, kLong));

  // Below the minimum the window stops at 800 x 270.
  deep_link("tovali://e2e/geometry?id=b&x=10&y=20&w=400&h=100");
  ASSERT_TRUE(wait_report("geometry", "b"));
  g = wait_geometry([](const Geometry& g) { return g.x == 10 && g.y == 20; });
  ASSERT_TRUE(g);
  EXPECT_EQ(g->width, 800);
  EXPECT_EQ(g->height, 270);

  deep_link("tovali://e2e/geometry?id=c&x=100&y=100&w=1000&h=480");
  ASSERT_TRUE(wait_report("geometry", "c"));
  ASSERT_TRUE(wait_geometry([](const Geometry& g) { return g.width == 1000 && g.height == 480 && g.x == 100; }));
}

TEST_F(WindowE2E, GlobalShortcutReachesThePage) {
  ASSERT_TRUE(wait_report("calls"));
  deep_link("tovali://e2e/shortcut?keys=CommandOrControl%2BShift%2BK");
  auto reg = wait_report("shortcut-registered");
  ASSERT_TRUE(reg);
  ASSERT_EQ((*reg)["result"], json({{"ok", true}, {"value", nullptr}}));
  Child key = spawn({"/usr/bin/xdotool", "key", "ctrl+shift+k"}, env_, dir_ + "/xdotool.log");
  ASSERT_EQ(key.wait(kLong), 0);
  auto pressed = wait_report("shortcut");
  ASSERT_TRUE(pressed);
  EXPECT_EQ((*pressed)["payload"], json({{"shortcut", "CommandOrControl+Shift+K"}, {"state", "Pressed"}}));
}

TEST_F(WindowE2E, MessageBoxShowsItsTextAndAnswersTheButtonPressed) {
  ASSERT_TRUE(wait_report("calls"));
  deep_link("tovali://e2e/message?title=Tovali%20notice&text=Saved%20%3Cb%3Eplain%3C%2Fb%3E");
  std::optional<::Window> box;
  wait_until([&] { return (box = find_window(x(), "Tovali notice")).has_value(); }, kLong);
  ASSERT_TRUE(box) << "no message box appeared";
  EXPECT_FALSE(wait_report("message", "", 0ms)) << "the page waits for the button";
  // OK is the default button.
  Child focus = spawn({"/usr/bin/xdotool", "windowfocus", "--sync", std::to_string(*box)}, env_, dir_ + "/xdotool.log");
  ASSERT_EQ(focus.wait(kLong), 0);
  Child key = spawn({"/usr/bin/xdotool", "key", "Return"}, env_, dir_ + "/xdotool.log");
  ASSERT_EQ(key.wait(kLong), 0);
  auto answered = wait_report("message");
  ASSERT_TRUE(answered);
  EXPECT_EQ((*answered)["result"], json({{"ok", true}, {"value", true}}));
  EXPECT_TRUE(wait_until([&] { return !find_window(x(), "Tovali notice"); }, kLong)) << "the box closes";
}

TEST_F(WindowE2E, ScreenshotOfTheWindowIsKept) {
  auto g = wait_geometry([](const Geometry& g) { return g.viewable; });
  ASSERT_TRUE(g);
  // Written under a name of this run and renamed: another run may keep its screenshot at once.
  std::string out = std::string(TOVALI_E2E_ARTEFACTS) + "/window.png";
  std::string mine = std::string(TOVALI_E2E_ARTEFACTS) + "/window-" + std::to_string(::getpid()) + ".png";
  fs::create_directories(TOVALI_E2E_ARTEFACTS);
  fs::remove(mine);
  std::string crop = std::to_string(g->width) + "x" + std::to_string(g->height) + "+" + std::to_string(g->x) + "+" +
                     std::to_string(g->y);
  Child shot = spawn({"/usr/bin/import", "-window", "root", "-crop", crop, mine}, env_, dir_ + "/import.log");
  ASSERT_EQ(shot.wait(kLong), 0) << read_file(dir_ + "/import.log");
  ASSERT_TRUE(fs::exists(mine));
  EXPECT_GT(fs::file_size(mine), 1000u);
  fs::rename(mine, out);
}

// A start-up URL is outside text: bytes that are not UTF-8 are read lossily and the application
// starts and serves. Another instance (its own runtime directory), ended within the test.
TEST_F(WindowE2E, AStartUrlThatIsNotUtf8StartsTheApplication) {
  ASSERT_TRUE(wait_report("calls"));
  fs::create_directories(dir_ + "/run2");
  ::chmod((dir_ + "/run2").c_str(), 0700);
  std::vector<std::string> env = env_;
  for (auto& e : env)
    if (e.starts_with("XDG_RUNTIME_DIR=")) e = "XDG_RUNTIME_DIR=" + dir_ + "/run2";
  Child other = spawn({TOVALI_E2E_APP, "tovali://e2e/start\xff\xfe"}, env, dir_ + "/other.log");
  struct Reap {
    Child& c;
    ~Reap() { c.kill_and_reap(); }
  } reap{other};
  // Once its page has run (a second "calls" report), a second launch reaches it and its page
  // answers through the bridge.
  bool ran = wait_until(
      [&] {
        int calls = 0;
        for (auto& r : json_lines(report_)) calls += r.value("kind", "") == "calls";
        return calls >= 2 || other.wait(0ms).has_value();
      },
      kLong);
  ASSERT_TRUE(ran && other.pid > 0) << read_file(dir_ + "/other.log");
  Child second = spawn({TOVALI_E2E_APP, "tovali://e2e/geometry?id=utf8&x=120&y=130&w=1000&h=480"}, env,
                       dir_ + "/other-second.log");
  auto code = second.wait(kLong);
  if (!code) second.kill_and_reap();
  auto rep = wait_report("geometry", "utf8");
  auto still = other.wait(0ms);
  other.kill_and_reap();
  EXPECT_EQ(code, 0) << read_file(dir_ + "/other-second.log");
  ASSERT_TRUE(rep) << read_file(dir_ + "/other.log");
  EXPECT_EQ((*rep)["result"], json({{"ok", true}, {"value", nullptr}}));
  EXPECT_FALSE(still) << "the instance ended: " << read_file(dir_ + "/other.log");
}

// Last: the page leaves the application for a site of another origin.
TEST_F(WindowE2E, APageOfAnotherOriginGetsNoIpc) {
  ASSERT_TRUE(wait_report("calls"));
  LoopbackSite site(R"(<!doctype html><script>
    var h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tovaliIpc;
    var o = window.__TOVALI_IPC__;
    if (o) o.invoke("open_external_url", {url: '{"kind":"foreign-bridge"}'});
    var tried = h ? "raw" : "none";
    var done = function () { fetch("/seen?bridge=" + (o ? "present" : "absent") + "&handler=" + tried); };
    if (h) h.postMessage(JSON.stringify({cmd: "open_external_url", args: {url: '{"kind":"foreign-raw"}'}}))
             .then(done, done);
    else done();
  </script>)");
  ASSERT_GT(site.port(), 0);
  deep_link("tovali://e2e/foreign?port=" + std::to_string(site.port()));
  std::string seen;
  ASSERT_TRUE(wait_until(
      [&] {
        for (auto& p : site.paths())
          if (p.starts_with("/seen")) seen = p;
        return !seen.empty();
      },
      kLong))
      << read_file(log_);
  EXPECT_NE(seen.find("bridge=absent"), std::string::npos) << seen;
  if (seen.find("handler=raw") != std::string::npos) {
    EXPECT_NE(read_file(log_).find("ipc: refused a message from a page outside the application"), std::string::npos);
  }
  EXPECT_FALSE(wait_report("foreign-bridge", "", 0ms));
  EXPECT_FALSE(wait_report("foreign-raw", "", 0ms));
}

}  // namespace
}  // namespace tovali::e2e
