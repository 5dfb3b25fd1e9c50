// A virtual X display and the application processes of one end-to-end run.
#pragma once

#include <X11/Xlib.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovali::e2e {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Waits for `cond` (polled every 20 ms) until `timeout`.
bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout);

// Xvfb on a display number it chooses itself (-displayfd), ended with the object.
class VirtualDisplay {
 public:
  VirtualDisplay();
  ~VirtualDisplay();
  bool ok() const { return display_ != nullptr; }
  const std::string& name() const { return name_; }
  ::Display* x() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
  ::Display* display_ = nullptr;
};

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0, depth = 0;
  bool viewable = false;
};

// Top-level windows (children of the root) whose WM_NAME is `title`.
std::optional<::Window> find_window(::Display* x, const std::string& title);
std::optional<Geometry> window_geometry(::Display* x, ::Window w);
// The minimum size the window asks the window manager for.
std::optional<std::pair<int, int>> min_size_hint(::Display* x, ::Window w);
// Whether _MOTIF_WM_HINTS asks for decorations (true when the window sets no such hint).
bool wants_decorations(::Display* x, ::Window w);
::Window input_focus(::Display* x);
// The window-manager functions _MOTIF_WM_HINTS offers (its functions field); none when not given.
std::optional<unsigned long> wm_functions(::Display* x, ::Window w);

// Publishes a work area for desktop 0 as a window manager does (a check window, _NET_SUPPORTED
// naming _NET_WORKAREA, and _NET_WORKAREA); withdrawn with the object. Programs read it at start.
class PublishedWorkArea {
 public:
  PublishedWorkArea(::Display* x, long ax, long ay, long width, long height);
  ~PublishedWorkArea();
  bool ok() const { return check_ != 0; }

 private:
  ::Display* x_;
  ::Window check_ = 0;
};

// What a client asked the window manager to change in _NET_WM_STATE (a ClientMessage to the
// root): action 1 adds, 0 removes, 2 toggles; `atoms` are the states named.
struct WmStateRequest {
  ::Window window = 0;
  long action = -1;
  std::vector<std::string> atoms;
};
// Listens on its own connection, as a window manager would (without redirecting anything).
class WmStateRequests {
 public:
  explicit WmStateRequests(const std::string& display);
  ~WmStateRequests();
  bool ok() const { return x_ != nullptr; }
  // Every request received so far, in order.
  std::vector<WmStateRequest> take();

 private:
  ::Display* x_ = nullptr;
};
// Sets _NET_WM_STATE on `w` as a window manager does once it has acted (empty: removes it).
void set_wm_state(::Display* x, ::Window w, const std::vector<std::string>& states);

struct Child {
  pid_t pid = -1;
  std::optional<int> wait(std::chrono::milliseconds timeout);
  void kill_and_reap();
};
// Starts `argv` with the environment `env` ("K=V", replacing the parent's), output into `log`.
Child spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& log);

// Grabs the key on the root window for the connection `x`, a client of its own: false when another
// client holds it already. ungrab_key lets it go.
bool grab_key(::Display* x, unsigned keycode, unsigned modifiers);
void ungrab_key(::Display* x, unsigned keycode, unsigned modifiers);

// A page of another origin: http://127.0.0.1:<port>/ serves `html`; every request path is kept.
class LoopbackSite {
 public:
  explicit LoopbackSite(std::string html);
  ~LoopbackSite();
  int port() const { return port_; }
  std::vector<std::string> paths();

 private:
  void serve();
  std::string html_;
  int fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> paths_;
  std::thread thread_;
};

// Top-level windows that name `parent` in WM_TRANSIENT_FOR (its dialogs), mapped or not.
std::vector<::Window> transient_windows(::Display* x, ::Window parent);
// WM_NAME, empty when the window has none.
std::string window_title(::Display* x, ::Window w);
// Whether _NET_WM_WINDOW_TYPE names `type` (e.g. "_NET_WM_WINDOW_TYPE_DIALOG").
bool has_window_type(::Display* x, ::Window w, const std::string& type);
// Asks the window's owner to close it, as a window manager's close button does (WM_DELETE_WINDOW).
void request_close(::Display* x, ::Window w);

// A private home for one application under test: bin/ holds an xdg-open that appends its argument
// to report.jsonl, run/ (0700) is the runtime directory, app.log the application's output.
struct AppHome {
  std::string dir, report, log;
};
AppHome make_app_home(const std::string& prefix);
// The environment the application runs in: `display`, the home's directories first on PATH, software
// rendering.
std::vector<std::string> app_environment(const std::string& display, const std::string& home);

std::string read_file(const std::string& path);
// Every JSON line of `path`.
std::vector<json> json_lines(const std::string& path);

}  // namespace tovali::e2e
