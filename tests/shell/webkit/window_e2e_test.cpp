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

#include <X11/extensions/Xrandr.h>

#include "desktop_session.h"

namespace tovali::e2e {
namespace {

namespace fs = std::filesystem;

// A monitor as RandR has it; `output` is the name of its first output (empty without one).
struct XMonitor {
  std::string name, output;
  int x = 0, y = 0, width = 0, height = 0;
  bool primary = false;
};

std::vector<XMonitor> randr_monitors(::Display* x) {
  std::vector<XMonitor> out;
  int n = 0;
  XRRMonitorInfo* m = XRRGetMonitors(x, DefaultRootWindow(x), True, &n);
  if (!m) return out;
  XRRScreenResources* res = XRRGetScreenResourcesCurrent(x, DefaultRootWindow(x));
  for (int i = 0; i < n; ++i) {
    XMonitor one{.x = m[i].x, .y = m[i].y, .width = m[i].width, .height = m[i].height, .primary = m[i].primary != 0};
    if (char* name = XGetAtomName(x, m[i].name)) {
      one.name = name;
      XFree(name);
    }
    if (res && m[i].noutput > 0)
      if (XRROutputInfo* info = XRRGetOutputInfo(x, res, m[i].outputs[0])) {
        one.output.assign(info->name, static_cast<size_t>(info->nameLen));
        XRRFreeOutputInfo(info);
      }
    out.push_back(std::move(one));
  }
  if (res) XRRFreeScreenResources(res);
  XRRFreeMonitors(m);
  return out;
}

// Defines the monitor `name` on the screen's first output (taking it from the automatic one) and
// removes it again; programs started afterwards see the display so.
bool set_monitor(::Display* x, const std::string& name, int mx, int my, int width, int height) {
  XRRScreenResources* res = XRRGetScreenResourcesCurrent(x, DefaultRootWindow(x));
  if (!res || res->noutput < 1) {
    if (res) XRRFreeScreenResources(res);
    return false;
  }
  XRRMonitorInfo* m = XRRAllocateMonitor(x, 1);
  m->name = XInternAtom(x, name.c_str(), False);
  m->primary = True;
  m->x = mx;
  m->y = my;
  m->width = width;
  m->height = height;
  m->mwidth = width / 4;  // any physical size: nothing here reads it
  m->mheight = height / 4;
  m->outputs[0] = res->outputs[0];
  XRRSetMonitor(x, DefaultRootWindow(x), m);
  XSync(x, False);
  XRRFreeMonitors(m);
  XRRFreeScreenResources(res);
  return true;
}

void delete_monitor(::Display* x, const std::string& name) {
  XRRDeleteMonitor(x, DefaultRootWindow(x), XInternAtom(x, name.c_str(), False));
  XSync(x, False);
}

constexpr auto kLong = 120s;  // an upper bound only: a slow, busy CI machine starting WebKit

class WindowE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    AppHome home = make_app_home("tovali-e2e");
    dir_ = home.dir;
    report_ = home.report;
    log_ = home.log;
    display_ = new VirtualDisplay();
    if (!display_->ok()) return;
    env_ = app_environment(display_->name(), dir_);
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

  // A second launch with `url`: it hands the URL over and ends. `env` picks the instance.
  void deep_link(const std::string& url, const std::vector<std::string>& env = env_) {
    Child second = spawn({TOVALI_E2E_APP, url}, env, dir_ + "/second.log");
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

  int count_reports(const std::string& kind) {
    int n = 0;
    for (auto& r : json_lines(report_)) n += r.value("kind", "") == kind;
    return n;
  }

  void warp_pointer(int px, int py) {
    XWarpPointer(x(), None, DefaultRootWindow(x()), 0, 0, 0, 0, px, py);
    XSync(x(), False);
  }

  void xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/xdotool");
    Child c = spawn(args, env_, dir_ + "/xdotool.log");
    ASSERT_EQ(c.wait(kLong), 0) << read_file(dir_ + "/xdotool.log");
  }

  // The monitor as the pages should see it: physical pixels. Without a window manager nobody
  // publishes a work area, so it is the whole monitor.
  static json expected_monitor(const XMonitor& m, double scale) {
    json pos = {{"x", m.x}, {"y", m.y}}, size = {{"width", m.width}, {"height", m.height}};
    return {{"name", m.output.empty() ? json(nullptr) : json(m.output)},
            {"position", pos},
            {"size", size},
            {"workArea", {{"position", pos}, {"size", size}}},
            {"scaleFactor", scale}};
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

// Payloads that a script object literal would read otherwise, error texts holding NUL and a
// message the page's JSON.stringify wrote with a lone surrogate, all from the page itself.
TEST_F(WindowE2E, EventPayloadsAndErrorTextsArriveExactly) {
  ASSERT_TRUE(wait_report("calls"));
  deep_link("tovali://e2e/odd");
  auto rep = wait_report("odd");
  ASSERT_TRUE(rep) << read_file(log_);
  const json& cases = (*rep)["cases"];
  ASSERT_EQ(cases.size(), 7u) << *rep;
  for (const json& c : cases) {
    SCOPED_TRACE(c["expected"].get<std::string>().substr(0, 120));
    EXPECT_EQ(c["sent"], json({{"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(c["received"], c["expected"]);
    EXPECT_EQ(c["plain"], true) << "an object of the payload has another prototype";
  }
  EXPECT_EQ(cases[0]["received"], R"({"__proto__":{"polluted":1}})");
  EXPECT_EQ(cases[0]["own_proto"], true);
  EXPECT_EQ(cases[1]["own_proto"], false);
  EXPECT_EQ(cases[2]["received"], "[\"line\u2028separator\u2029paragraph\",\"\u2028\"]");
  EXPECT_EQ(cases[4]["received"],
            "[1e+308,-1.7976931348623157e+308,18446744073709552000,1.2345678901234568e+29,5e-324,0.1]");
  EXPECT_EQ((*rep)["polluted"], false);
  EXPECT_EQ((*rep)["hit"], false);

  EXPECT_EQ((*rep)["privacy"], json({{"ok", false}, {"value", std::string("unknown permission: a\0b", 23)}}));
  EXPECT_EQ(
      (*rep)["lone"],
      json({{"ok", false}, {"value", R"(invalid IPC message: not valid JSON: a lone surrogate \ud800 in a string)"}}));
  EXPECT_EQ((*rep)["keyless"], json({{"ok", false}, {"value", "not a bridge message"}}));
  EXPECT_EQ((*rep)["after"], json({{"ok", true}, {"value", "stable"}}));
  // Only the keyless message is logged as one the bridge did not send.
  std::string log = read_file(log_);
  size_t first = log.find("ipc: refused a message that the bridge did not send");
  EXPECT_NE(first, std::string::npos);
  EXPECT_EQ(log.find("ipc: refused a message that the bridge did not send", first + 1), std::string::npos) << log;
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

// Ctrl+equal and Ctrl+plus sit on one key of this keymap: releasing one leaves the other working.
TEST_F(WindowE2E, AKeyStaysGrabbedWhileAnyShortcutUsesIt) {
  ASSERT_TRUE(wait_report("calls"));
  const unsigned key = XKeysymToKeycode(x(), XStringToKeysym("equal"));
  ASSERT_NE(key, 0u);
  ASSERT_EQ(XKeysymToKeycode(x(), XStringToKeysym("plus")), key) << "this keymap has plus on a key of its own";
  int n = 0;
  auto op = [&](const std::string& what, const std::string& keys) -> json {
    std::string id = "keys-" + std::to_string(++n);
    deep_link("tovali://e2e/shortcut-op?id=" + id + "&op=" + what + "&keys=" + keys);
    auto r = wait_report("shortcut-op", id);
    return r ? (*r)["result"] : json("no report");
  };
  const json done = {{"ok", true}, {"value", nullptr}};
  auto fired = [&](const std::string& shortcut) {
    int count = 0;
    for (auto& r : json_lines(report_))
      count +=
          r.value("kind", "") == "shortcut" && r["payload"] == json({{"shortcut", shortcut}, {"state", "Pressed"}});
    return count;
  };
  EXPECT_EQ(op("register", "Ctrl%2Bequal"), done);
  EXPECT_EQ(op("register", "Ctrl%2Bplus"), done);
  xdotool({"key", "ctrl+equal"});
  EXPECT_TRUE(wait_until([&] { return fired("Ctrl+equal") == 1 && fired("Ctrl+plus") == 1; }, kLong))
      << "every shortcut on the key fires: " << read_file(report_);
  EXPECT_EQ(op("unregister", "Ctrl%2Bplus"), done);
  EXPECT_EQ(op("is_registered", "Ctrl%2Bequal"), json({{"ok", true}, {"value", true}}));
  EXPECT_FALSE(grab_key(x(), key, ControlMask)) << "the window still holds the key";
  xdotool({"key", "ctrl+equal"});
  EXPECT_TRUE(wait_until([&] { return fired("Ctrl+equal") == 2; }, kLong)) << read_file(report_);
  EXPECT_EQ(op("unregister", "Ctrl%2Bequal"), done);
  EXPECT_EQ(op("is_registered", "Ctrl%2Bequal"), json({{"ok", true}, {"value", false}}));
  EXPECT_TRUE(grab_key(x(), key, ControlMask)) << "released with its last shortcut";
  ungrab_key(x(), key, ControlMask);
  EXPECT_EQ(op("register", "Ctrl%2Bequal"), done) << "registering again works";
  xdotool({"key", "ctrl+equal"});
  EXPECT_TRUE(wait_until([&] { return fired("Ctrl+equal") == 3; }, kLong)) << read_file(report_);
  EXPECT_EQ(fired("Ctrl+plus"), 1);
  EXPECT_EQ(op("unregister", "Ctrl%2Bequal"), done);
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

// Xvfb has one output and RandR lets an output belong to one monitor only (GDK ignores monitors
// without one), so the display has exactly one monitor: the answers are checked against it.
TEST_F(WindowE2E, MonitorsCursorAndWebViewAnswerFromTheDisplay) {
  ASSERT_TRUE(wait_geometry([](const Geometry& g) { return g.viewable; }));
  auto monitors = randr_monitors(x());
  ASSERT_EQ(monitors.size(), 1u);
  const XMonitor& m = monitors[0];
  json expected = expected_monitor(m, 1.0);
  warp_pointer(321, 123);
  deep_link("tovali://e2e/screen?id=main&x=" + std::to_string(m.x + m.width - 1) + "&y=" +
            std::to_string(m.y + m.height - 1) + "&ox=" + std::to_string(m.x + m.width) + "&oy=" + std::to_string(m.y));
  auto rep = wait_report("screen", "main");
  ASSERT_TRUE(rep) << read_file(log_);
  const json& r = *rep;
  EXPECT_EQ(r["current"], json({{"ok", true}, {"value", expected}}));
  EXPECT_EQ(r["primary"], json({{"ok", true}, {"value", expected}})) << "the first monitor stands for the primary";
  EXPECT_EQ(r["all"], json({{"ok", true}, {"value", json::array({expected})}}));
  EXPECT_EQ(r["inside"], json({{"ok", true}, {"value", expected}})) << "the last pixel inside";
  EXPECT_EQ(r["outside"], json({{"ok", true}, {"value", nullptr}})) << "the first pixel beyond the right edge";
  EXPECT_EQ(r["scale"], json({{"ok", true}, {"value", 1.0}}));
  EXPECT_EQ(r["cursor"], json({{"ok", true}, {"value", {{"x", 321}, {"y", 123}}}}));
  // Nothing configures a theme here (a private configuration directory, no settings daemon).
  if (!fs::exists("/etc/gtk-3.0/settings.ini")) EXPECT_EQ(r["theme"], json({{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(r["webview_position"], json({{"ok", true}, {"value", {{"x", 0}, {"y", 0}}}}));
  ASSERT_EQ(r["inner_size"]["ok"], true);
  EXPECT_EQ(r["webview_size"], r["inner_size"]) << "the web view fills the window";
  EXPECT_EQ(r["webviews"],
            json({{"ok", true}, {"value", json::array({{{"label", "main"}, {"windowLabel", "main"}}})}}));
  EXPECT_EQ(r["devtools"], json({{"ok", false}, {"value", "developer tools are not available in this build"}}));
}

// The built-in configuration turns zoom hot keys off: neither keys nor Ctrl+scroll zoom the page.
TEST_F(WindowE2E, ZoomKeysLeaveThePageAtItsSize) {
  auto g = wait_geometry([](const Geometry& g) { return g.viewable; });
  ASSERT_TRUE(g);
  xdotool({"windowfocus", "--sync", std::to_string(*main_window())});
  xdotool({"mousemove", std::to_string(g->x + g->width / 2), std::to_string(g->y + g->height / 2)});
  xdotool({"key", "ctrl+plus", "ctrl+equal", "ctrl+KP_Add", "ctrl+plus"});
  xdotool({"keydown", "ctrl", "click", "4", "click", "4", "keyup", "ctrl"});
  deep_link("tovali://e2e/screen?id=zoom&x=0&y=0&ox=0&oy=0");
  auto rep = wait_report("screen", "zoom");
  ASSERT_TRUE(rep) << read_file(log_);
  // A zoomed page has fewer CSS pixels across than the view has pixels.
  EXPECT_EQ((*rep)["css_width"], g->width) << "the page was zoomed";
}

// _MOTIF_WM_HINTS functions: resize 2, move 4, minimize 8, maximize 16, close 32.
TEST_F(WindowE2E, WindowFlagsReachTheWindowManagerHints) {
  ASSERT_TRUE(wait_geometry([](const Geometry& g) { return g.viewable; }));
  struct Step {
    std::string set;
    unsigned long functions;
    bool maximizable, minimizable, resizable;
  };
  const Step steps[] = {
      {"", 2 | 4 | 8 | 16 | 32, true, true, true},  // as created
      {"maximizable=false", 2 | 4 | 8 | 32, false, true, true},
      {"minimizable=false", 2 | 4 | 32, false, false, true},
      {"maximizable=true,minimizable=true", 2 | 4 | 8 | 16 | 32, true, true, true},
      // A window of fixed size offers neither resizing nor maximising.
      {"resizable=false", 4 | 8 | 32, true, true, false},
      {"resizable=true", 2 | 4 | 8 | 16 | 32, true, true, true},
  };
  int n = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE("set " + step.set);
    std::string id = "f" + std::to_string(n++), set = step.set;
    for (size_t i; (i = set.find('=')) != std::string::npos;) set.replace(i, 1, "%3D");
    deep_link("tovali://e2e/flags?id=" + id + "&set=" + set);
    auto rep = wait_report("flags", id);
    ASSERT_TRUE(rep) << read_file(log_);
    for (auto& [op, result] : (*rep)["set"].items()) EXPECT_EQ(result, json({{"ok", true}, {"value", nullptr}})) << op;
    EXPECT_EQ((*rep)["maximizable"], json({{"ok", true}, {"value", step.maximizable}}));
    EXPECT_EQ((*rep)["minimizable"], json({{"ok", true}, {"value", step.minimizable}}));
    EXPECT_EQ((*rep)["resizable"], json({{"ok", true}, {"value", step.resizable}}));
    EXPECT_EQ((*rep)["closable"], json({{"ok", true}, {"value", true}}));
    std::optional<unsigned long> functions;
    wait_until([&] { return (functions = wm_functions(x(), *main_window())) == step.functions; }, kLong);
    EXPECT_EQ(functions, step.functions);
  }
  auto min = min_size_hint(x(), *main_window());
  EXPECT_EQ(min, std::make_pair(800, 270)) << "resizable again keeps the minimum size";
}

// No window manager runs on the display: the test plays its part. It sees the window's requests
// to change _NET_WM_STATE and sets the state as a window manager would.
TEST_F(WindowE2E, ToggleMaximizeAsksTheWindowManagerOnlyWhenAllowed) {
  ASSERT_TRUE(wait_geometry([](const Geometry& g) { return g.viewable; }));
  ::Window win = *main_window();
  WmStateRequests wm(display_->name());
  ASSERT_TRUE(wm.ok());
  const std::vector<std::string> maximized = {"_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ"};
  const std::vector<std::string> above = {"_NET_WM_STATE_ABOVE"};
  // The window's requests about maximising and keeping on top, in order; GTK sends others too.
  std::vector<WmStateRequest> seen;
  auto next_request = [&]() -> std::optional<WmStateRequest> {
    wait_until(
        [&] {
          for (auto& r : wm.take())
            if (r.window == win && (r.atoms == maximized || r.atoms == above)) seen.push_back(r);
          return !seen.empty();
        },
        kLong);
    if (seen.empty()) return std::nullopt;
    WmStateRequest r = seen.front();
    seen.erase(seen.begin());
    return r;
  };

  deep_link("tovali://e2e/maximize?id=m1&do=toggle");
  auto rep = wait_report("maximize", "m1");
  ASSERT_TRUE(rep) << read_file(log_);
  EXPECT_EQ((*rep)["steps"]["toggle0"], json({{"ok", true}, {"value", nullptr}}));
  auto req = next_request();
  ASSERT_TRUE(req) << "no request to maximise";
  EXPECT_EQ(req->action, 1);
  EXPECT_EQ(req->atoms, maximized);

  set_wm_state(x(), win, maximized);
  deep_link("tovali://e2e/maximize?id=m2&expect=true");
  rep = wait_report("maximize", "m2");
  ASSERT_TRUE(rep);
  EXPECT_EQ((*rep)["maximized"], json({{"ok", true}, {"value", true}}));

  // Not maximizable, then not resizable: the toggles answer and ask nothing. Keeping on top asks
  // for _NET_WM_STATE_ABOVE: a request the window sends in order after any the toggles sent.
  deep_link(
      "tovali://e2e/maximize?id=m3&do=maximizable%3Dfalse,toggle,maximizable%3Dtrue,resizable%3Dfalse,toggle,"
      "resizable%3Dtrue,always_on_top%3Dtrue,toggle&expect=true");
  rep = wait_report("maximize", "m3");
  ASSERT_TRUE(rep) << read_file(log_);
  for (auto& [step, result] : (*rep)["steps"].items())
    EXPECT_EQ(result, json({{"ok", true}, {"value", nullptr}})) << step;
  req = next_request();
  ASSERT_TRUE(req);
  EXPECT_EQ(req->atoms, above) << "a toggle that may not act asked the window manager to restore";
  req = next_request();
  ASSERT_TRUE(req) << "no request to restore";
  EXPECT_EQ(req->atoms, maximized);
  EXPECT_EQ(req->action, 0) << "the maximised window asks to be restored";

  set_wm_state(x(), win, {});
  deep_link("tovali://e2e/maximize?id=m4&expect=false");
  rep = wait_report("maximize", "m4");
  ASSERT_TRUE(rep);
  EXPECT_EQ((*rep)["maximized"], json({{"ok", true}, {"value", false}}));
}

// Without a window manager GDK runs the resize itself: the pointer's next move sizes the window.
TEST_F(WindowE2E, ResizeDraggingFollowsThePointer) {
  auto g = wait_geometry([](const Geometry& g) { return g.viewable; });
  ASSERT_TRUE(g);
  Geometry before = *g;
  int px = before.x + before.width - 5, py = before.y + before.height - 5;
  xdotool({"mousemove", std::to_string(px), std::to_string(py)});
  deep_link("tovali://e2e/resize?id=r1&edge=SouthEast");
  auto rep = wait_report("resize", "r1");
  ASSERT_TRUE(rep) << read_file(log_);
  ASSERT_EQ((*rep)["result"], json({{"ok", true}, {"value", nullptr}}));
  xdotool({"mousemove", std::to_string(px + 60), std::to_string(py + 40)});
  g = wait_geometry([&](const Geometry& now) { return now.width != before.width || now.height != before.height; });
  ASSERT_TRUE(g);
  EXPECT_EQ(g->width, before.width + 60);
  EXPECT_EQ(g->height, before.height + 40);
  EXPECT_EQ(g->x, before.x) << "the corner opposite the drag stays";
  EXPECT_EQ(g->y, before.y);

  deep_link("tovali://e2e/geometry?id=after-resize&x=100&y=100&w=1000&h=480");
  ASSERT_TRUE(wait_report("geometry", "after-resize"));
  ASSERT_TRUE(wait_geometry([](const Geometry& g) { return g.width == 1000 && g.height == 480; }));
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

// Other instances (each its own runtime directory), started after the display's monitor is set to
// a rectangle of the test's own: their answers come from the display in physical pixels at the
// scale GDK runs at, and the theme from what configures GTK.
TEST_F(WindowE2E, AnotherInstanceAnswersInPhysicalPixelsAndItsTheme) {
  ASSERT_TRUE(wait_report("calls"));
  ASSERT_TRUE(set_monitor(x(), "E2E", 40, 20, 1200, 760));
  struct Restore {
    ::Display* x;
    ~Restore() { delete_monitor(x, "E2E"); }
  } restore{x()};
  auto monitors = randr_monitors(x());
  ASSERT_EQ(monitors.size(), 1u);
  ASSERT_EQ(monitors[0].x, 40);
  // Panels leave the top 40 pixels of the monitor.
  PublishedWorkArea area(x(), 40, 60, 1200, 720);
  ASSERT_TRUE(area.ok());
  struct Case {
    std::string tag;
    std::vector<std::string> env;
    std::string settings;  // the instance's own settings.ini
    double scale;
    json theme;
  };
  const Case cases[] = {
      {"scaled-dark", {"GDK_SCALE=2", "GTK_THEME=Adwaita:dark"}, "", 2.0, "dark"},
      {"prefers-dark", {}, "[Settings]\ngtk-application-prefer-dark-theme=1\n", 1.0, "dark"},
      {"light", {}, "[Settings]\ngtk-theme-name=HighContrast\n", 1.0, "light"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    std::string run = dir_ + "/run-" + c.tag, config = dir_ + "/config-" + c.tag;
    fs::create_directories(run);
    ::chmod(run.c_str(), 0700);
    fs::create_directories(config + "/gtk-3.0");
    if (!c.settings.empty()) std::ofstream(config + "/gtk-3.0/settings.ini") << c.settings;
    std::vector<std::string> env = env_;
    for (auto& e : env) {
      if (e.starts_with("XDG_RUNTIME_DIR=")) e = "XDG_RUNTIME_DIR=" + run;
      if (e.starts_with("XDG_CONFIG_HOME=")) e = "XDG_CONFIG_HOME=" + config;
    }
    env.insert(env.end(), c.env.begin(), c.env.end());
    int calls = count_reports("calls");
    Child other = spawn({TOVALI_E2E_APP}, env, dir_ + "/" + c.tag + ".log");
    struct Reap {
      Child& c;
      ~Reap() { c.kill_and_reap(); }
    } reap{other};
    ASSERT_TRUE(wait_until([&] { return count_reports("calls") > calls || other.wait(0ms).has_value(); }, kLong));
    ASSERT_GT(other.pid, 0) << read_file(dir_ + "/" + c.tag + ".log");
    warp_pointer(600, 400);
    deep_link("tovali://e2e/screen?id=" + c.tag + "&x=40&y=20&ox=39&oy=20", env);
    auto rep = wait_report("screen", c.tag);
    ASSERT_TRUE(rep) << read_file(dir_ + "/" + c.tag + ".log");
    json expected = expected_monitor(monitors[0], c.scale);
    expected["workArea"] = {{"position", {{"x", 40}, {"y", 60}}}, {"size", {{"width", 1200}, {"height", 720}}}};
    EXPECT_EQ((*rep)["current"], json({{"ok", true}, {"value", expected}}));
    EXPECT_EQ((*rep)["primary"], json({{"ok", true}, {"value", expected}}));
    EXPECT_EQ((*rep)["all"], json({{"ok", true}, {"value", json::array({expected})}}));
    EXPECT_EQ((*rep)["inside"], json({{"ok", true}, {"value", expected}})) << "the monitor's first pixel";
    EXPECT_EQ((*rep)["outside"], json({{"ok", true}, {"value", nullptr}})) << "left of the monitor, on the screen";
    EXPECT_EQ((*rep)["scale"], json({{"ok", true}, {"value", c.scale}}));
    EXPECT_EQ((*rep)["cursor"], json({{"ok", true}, {"value", {{"x", 600}, {"y", 400}}}}));
    EXPECT_EQ((*rep)["theme"], json({{"ok", true}, {"value", c.theme}}));
    EXPECT_EQ((*rep)["webview_size"], (*rep)["inner_size"]);
  }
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
