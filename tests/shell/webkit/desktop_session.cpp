/*
 * Support code for end-to-end desktop tests that starts a private Xvfb server, runs application
 * processes under setpriv so they die with the test, and inspects the resulting X windows: titles,
 * geometry, size hints, Motif hints, window types, transient owners and input focus. It also acts
 * as parts of a window manager: it publishes an EWMH work area, records _NET_WM_STATE client
 * messages, sets window state, grabs keys and asks windows to close. A loopback HTTP server serves
 * one HTML page and records every requested path. A throwaway home directory holds an xdg-open
 * stub that appends each opened argument to a report file, which json_lines can read back. Most
 * query helpers call XSync first, so they see the effect of every request sent before them.
 */
#include "desktop_session.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/process.h"

namespace tovali::e2e {

namespace {

// setpriv's arguments that run `argv` with SIGKILL as its parent-death signal: nothing of a run
// outlives the test, however it ends. setpriv looks a bare name up in the child's PATH.
std::vector<std::string> dies_with_test(std::vector<std::string> argv) {
  // Puts "--pdeathsig KILL --" in front, so {"Xvfb", "-displayfd"} becomes {"--pdeathsig", "KILL",
  // "--", "Xvfb", "-displayfd"}. The "--" stops setpriv from reading the command's own flags as
  // its options.
  argv.insert(argv.begin(), {"--pdeathsig", "KILL", "--"});
  return argv;
}

}  // namespace

// Checks cond before it checks the clock, so cond runs at least once even with a zero timeout.
// Between checks it sleeps 20 ms.
bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

VirtualDisplay::VirtualDisplay() {
  // Xvfb writes the display number it chose to its standard output (-displayfd 1).
  Result<SpawnedChild> child = spawn_process({.program = "/usr/bin/setpriv",
                                              .args = dies_with_test({"Xvfb", "-displayfd", "1", "-screen", "0",
                                                                      "1280x800x24", "-nolisten", "tcp", "-noreset"}),
                                              .out = ChildStream::pipe(),
                                              .err = ChildStream::null()});
  // If the spawn fails, the constructor returns early and every member keeps its declared initial
  // value.
  if (!child) return;
  pid_ = child->pid;
  // Reads the pipe one byte at a time until a newline or end of file, so "99\n" gives the name
  // ":99". No output leaves name_ empty and display_ unopened.
  std::string number;
  char c;
  while (::read(child->out.get(), &c, 1) == 1 && c != '\n') number += c;
  if (number.empty()) return;
  name_ = ":" + number;
  // Retries XOpenDisplay every 20 ms and stores the first connection that succeeds. If 20 s pass
  // without one, display_ stays null and callers must check it.
  wait_until([&] { return (display_ = XOpenDisplay(name_.c_str())) != nullptr; }, 20s);
}

// Closes this client connection before sending SIGTERM to the server. waitpid then reaps the
// server so no zombie is left.
VirtualDisplay::~VirtualDisplay() {
  if (display_) XCloseDisplay(display_);
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::optional<::Window> find_window(::Display* x, const std::string& title) {
  ::Window root = DefaultRootWindow(x), parent = 0, *children = nullptr;
  unsigned n = 0;
  // Only direct children of the root are examined. The first child whose WM_NAME matches exactly
  // stops the loop.
  if (!XQueryTree(x, root, &root, &parent, &children, &n)) return std::nullopt;
  std::optional<::Window> found;
  for (unsigned i = 0; i < n && !found; ++i) {
    char* name = nullptr;
    if (XFetchName(x, children[i], &name) && name) {
      if (title == name) found = children[i];
      XFree(name);
    }
  }
  if (children) XFree(children);
  return found;
}

std::optional<Geometry> window_geometry(::Display* x, ::Window w) {
  XSync(x, False);
  XWindowAttributes a{};
  if (!XGetWindowAttributes(x, w, &a)) return std::nullopt;
  Geometry g;
  ::Window child = 0;
  // XGetWindowAttributes gives x and y relative to the parent, so the origin is translated to root
  // coordinates instead. This makes a reparented window report its absolute position.
  XTranslateCoordinates(x, w, DefaultRootWindow(x), 0, 0, &g.x, &g.y, &child);
  g.width = a.width;
  g.height = a.height;
  g.depth = a.depth;
  // IsViewable holds only when the window and all of its ancestors are mapped.
  g.viewable = a.map_state == IsViewable;
  return g;
}

std::optional<std::pair<int, int>> min_size_hint(::Display* x, ::Window w) {
  XSizeHints hints{};
  long supplied = 0;
  // Hints without the PMinSize flag count as having no minimum, even when the hints themselves
  // exist.
  if (!XGetWMNormalHints(x, w, &hints, &supplied) || !(hints.flags & PMinSize)) return std::nullopt;
  return std::make_pair(hints.min_width, hints.min_height);
}

namespace {

// The window's _MOTIF_WM_HINTS fields (flags, functions, decorations, …); none when it has none.
std::optional<std::vector<unsigned long>> motif_hints(::Display* x, ::Window w) {
  Atom motif = XInternAtom(x, "_MOTIF_WM_HINTS", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // Asks for at most five longs from offset 0. Xlib returns format-32 data as an array of long,
  // which is why the buffer is read as unsigned long.
  if (XGetWindowProperty(x, w, motif, 0, 5, False, AnyPropertyType, &type, &format, &count, &after, &data) != Success ||
      !data)
    return std::nullopt;
  auto* v = reinterpret_cast<unsigned long*>(data);
  std::vector<unsigned long> fields(v, v + count);
  XFree(data);
  return fields;
}

}  // namespace

bool wants_decorations(::Display* x, ::Window w) {
  auto v = motif_hints(x, w);
  // Having no Motif hints means the default, so decorations are wanted. For example {2, 0, 0}
  // (decorations given, all zero) gives false, while {2, 0, 1} or flags {1} give true.
  if (!v) return true;
  // flags bit 1: the decorations field is given; field 2 holds them.
  return v->size() < 3 || !((*v)[0] & 2) || (*v)[2] != 0;
}

::Window input_focus(::Display* x) {
  ::Window w = 0;
  int revert = 0;
  // The revert-to mode is read and discarded.
  XGetInputFocus(x, &w, &revert);
  return w;
}

std::optional<unsigned long> wm_functions(::Display* x, ::Window w) {
  XSync(x, False);
  auto v = motif_hints(x, w);
  // flags bit 0: the functions field (field 1) is given.
  if (!v || v->size() < 2 || !((*v)[0] & 1)) return std::nullopt;
  return (*v)[1];
}

// Imitates the EWMH properties a client reads from a window manager: a check window, a
// _NET_SUPPORTED list holding only _NET_WORKAREA, and the area as four CARDINALs. For example, (0,
// 30, 1280, 770) describes the screen below a 30-pixel panel.
PublishedWorkArea::PublishedWorkArea(::Display* x, long ax, long ay, long width, long height) : x_(x) {
  ::Window root = DefaultRootWindow(x);
  // A 1×1 window at (-1, -1) that is never mapped. It exists only so that its id can be published.
  check_ = XCreateSimpleWindow(x, root, -1, -1, 1, 1, 0, 0, 0);
  // If the window cannot be created, nothing is published, and the destructor does nothing too.
  if (!check_) return;
  Atom check = XInternAtom(x, "_NET_SUPPORTING_WM_CHECK", False);
  Atom supported = XInternAtom(x, "_NET_SUPPORTED", False);
  Atom workarea = XInternAtom(x, "_NET_WORKAREA", False);
  // Both the root and the check window name check_ as the supporting check window, so a client
  // that follows the root's pointer finds a window that points to itself.
  for (::Window w : {root, check_})
    XChangeProperty(x, w, check, XA_WINDOW, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&check_), 1);
  XChangeProperty(x, root, supported, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&workarea), 1);
  long area[4] = {ax, ay, width, height};
  XChangeProperty(x, root, workarea, XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<unsigned char*>(area), 4);
  XSync(x, False);
}

PublishedWorkArea::~PublishedWorkArea() {
  if (!check_) return;
  ::Window root = DefaultRootWindow(x_);
  for (const char* name : {"_NET_SUPPORTING_WM_CHECK", "_NET_SUPPORTED", "_NET_WORKAREA"})
    XDeleteProperty(x_, root, XInternAtom(x_, name, False));
  XDestroyWindow(x_, check_);
  XSync(x_, False);
}

WmStateRequests::WmStateRequests(const std::string& display) {
  x_ = XOpenDisplay(display.c_str());
  if (!x_) return;
  // Client messages that are sent to the root with a substructure mask reach only clients that
  // select such events on the root. _NET_WM_STATE requests are sent this way, which is why this
  // connection selects them.
  XSelectInput(x_, DefaultRootWindow(x_), SubstructureNotifyMask);
  XSync(x_, False);
}

WmStateRequests::~WmStateRequests() {
  if (x_) XCloseDisplay(x_);
}

// Drains the event queue and keeps only format-32 _NET_WM_STATE client messages. Each call
// therefore returns only the requests made since the previous call, and all other events are
// dropped.
std::vector<WmStateRequest> WmStateRequests::take() {
  std::vector<WmStateRequest> out;
  if (!x_) return out;
  // XSync first, so messages the server already holds are queued before XPending counts them.
  XSync(x_, False);
  Atom state = XInternAtom(x_, "_NET_WM_STATE", False);
  while (XPending(x_) > 0) {
    XEvent ev{};
    XNextEvent(x_, &ev);
    if (ev.type != ClientMessage || ev.xclient.message_type != state || ev.xclient.format != 32) continue;
    // Per EWMH, l[0] is the action (0 remove, 1 add, 2 toggle) and l[1] and l[2] name up to two
    // state atoms. Zero entries are skipped.
    WmStateRequest r{.window = ev.xclient.window, .action = ev.xclient.data.l[0]};
    for (int i = 1; i <= 2; ++i)
      if (ev.xclient.data.l[i] != 0)
        if (char* name = XGetAtomName(x_, static_cast<Atom>(ev.xclient.data.l[i]))) {
          r.atoms.emplace_back(name);
          XFree(name);
        }
    out.push_back(std::move(r));
  }
  return out;
}

void set_wm_state(::Display* x, ::Window w, const std::vector<std::string>& states) {
  Atom prop = XInternAtom(x, "_NET_WM_STATE", False);
  // An empty list deletes the property rather than writing a zero-length one. Otherwise the list
  // replaces the property directly, as a window manager would, with no client message.
  if (states.empty()) {
    XDeleteProperty(x, w, prop);
  } else {
    std::vector<Atom> atoms;
    for (const auto& s : states) atoms.push_back(XInternAtom(x, s.c_str(), False));
    XChangeProperty(x, w, prop, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(atoms.data()),
                    static_cast<int>(atoms.size()));
  }
  XSync(x, False);
}

std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
  std::optional<int> code;
  wait_until(
      [&] {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
          // A normal exit gives its status, and a signal gives 128 plus its number, so SIGKILL (9)
          // gives 137.
          code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          return true;
        }
        return false;
      },
      timeout);
  // A reaped child gets pid -1, so a later kill_and_reap does nothing. After a timeout the pid is
  // kept and nothing is returned.
  if (code) pid = -1;
  return code;
}

void Child::kill_and_reap() {
  // A pid of zero or less means the child was never started or has already been reaped.
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

Child spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& log) {
  Child c;
  // Standard output and standard error both go to this one file. O_APPEND keeps the output of
  // successive runs instead of truncating it.
  UniqueFd out(::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!out) {
    std::fprintf(stderr, "cannot open %s\n", log.c_str());
    // On failure the Child is returned as default-constructed.
    return c;
  }
  Result<SpawnedChild> child = spawn_process({.program = "/usr/bin/setpriv",
                                              .args = dies_with_test(argv),
                                              .in = ChildStream::null(),
                                              .out = ChildStream::descriptor(out.get()),
                                              .err = ChildStream::descriptor(out.get()),
                                              .environment = env});
  if (!child) {
    std::fprintf(stderr, "cannot start %s: %s\n", argv.at(0).c_str(), child.error().c_str());
    return c;
  }
  c.pid = child->pid;
  return c;
}

LoopbackSite::LoopbackSite(std::string html) : html_(std::move(html)) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Binds the loopback address with port 0, so the kernel picks a free port, which getsockname
  // then reads back.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return;
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

LoopbackSite::~LoopbackSite() {
  stop_ = true;
  // shutdown makes the accept4 blocked in serve fail; serve then sees stop_ and returns. The
  // socket is closed only after join, so the thread never uses a closed descriptor.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

std::vector<std::string> LoopbackSite::paths() {
  std::lock_guard lock(mu_);
  // Returns a copy taken under mu_, because serve appends to paths_ from its own thread.
  return paths_;
}

// Handles one connection at a time. It reads until the blank line that ends the headers, until the
// peer closes, or until the 5 s receive timeout.
void LoopbackSite::serve() {
  while (!stop_) {
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (stop_) return;
      continue;
    }
    timeval tv{5, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string req;
    char buf[2048];
    while (req.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
    }
    auto sp1 = req.find(' '), sp2 = req.find(' ', sp1 + 1);
    // The path is the text between the first two spaces, so "GET /favicon.ico HTTP/1.1" gives
    // "/favicon.ico". A malformed request is recorded as "".
    std::string path = sp1 == std::string::npos || sp2 == std::string::npos ? "" : req.substr(sp1 + 1, sp2 - sp1 - 1);
    {
      std::lock_guard lock(mu_);
      paths_.push_back(path);
    }
    // Only "/" gets a 200 response with html_; every other path gets 204 with an empty body. The
    // connection is closed after each reply.
    std::string body = path == "/" ? html_ : "";
    std::string resp =
        std::string(path == "/" ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 204 No Content\r\n") +
        "Content-Type: text/html\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
        body;
    (void)!::send(c, resp.data(), resp.size(), MSG_NOSIGNAL);
    ::close(c);
  }
}

// Scans only top-level windows and keeps those whose WM_TRANSIENT_FOR names parent.
std::vector<::Window> transient_windows(::Display* x, ::Window parent) {
  XSync(x, False);
  std::vector<::Window> out;
  ::Window root = DefaultRootWindow(x), up = 0, *children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(x, root, &root, &up, &children, &n)) return out;
  for (unsigned i = 0; i < n; ++i) {
    ::Window owner = 0;
    if (XGetTransientForHint(x, children[i], &owner) && owner == parent) out.push_back(children[i]);
  }
  if (children) XFree(children);
  return out;
}

namespace {
// The error code that note_x_error last recorded; grab_key clears it before each grab.
int g_x_error = 0;
int note_x_error(::Display*, XErrorEvent* e) {
  g_x_error = e->error_code;
  return 0;
}
}  // namespace

bool grab_key(::Display* x, unsigned keycode, unsigned modifiers) {
  // The first XSync sends earlier errors to the old handler. The second forces any error from the
  // grab, such as a key already grabbed by another client, to arrive while note_x_error is
  // installed.
  XSync(x, False);
  g_x_error = 0;
  auto old = XSetErrorHandler(note_x_error);
  XGrabKey(x, static_cast<int>(keycode), modifiers, DefaultRootWindow(x), False, GrabModeAsync, GrabModeAsync);
  XSync(x, False);
  XSetErrorHandler(old);
  return g_x_error == 0;
}

void ungrab_key(::Display* x, unsigned keycode, unsigned modifiers) {
  // Releases the same keycode and modifier combination on the root that grab_key took, then syncs
  // so the server has processed the release.
  XUngrabKey(x, static_cast<int>(keycode), modifiers, DefaultRootWindow(x));
  XSync(x, False);
}

std::string window_title(::Display* x, ::Window w) {
  char* name = nullptr;
  std::string title;
  // Returns an empty string when the window has no WM_NAME.
  if (XFetchName(x, w, &name) && name) {
    title = name;
    XFree(name);
  }
  return title;
}

bool has_window_type(::Display* x, ::Window w, const std::string& type) {
  Atom property = XInternAtom(x, "_NET_WM_WINDOW_TYPE", False), wanted = XInternAtom(x, type.c_str(), False);
  Atom actual = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // Reads up to 16 atoms of _NET_WM_WINDOW_TYPE. Any one of them matching the wanted type gives
  // true.
  if (XGetWindowProperty(x, w, property, 0, 16, False, XA_ATOM, &actual, &format, &count, &after, &data) != Success ||
      !data)
    return false;
  bool found = false;
  for (unsigned long i = 0; i < count; ++i) found |= reinterpret_cast<Atom*>(data)[i] == wanted;
  XFree(data);
  return found;
}

// Sends the WM_DELETE_WINDOW protocol message that a window manager sends when the close button is
// pressed. XFlush sends it without waiting for the server to reply.
void request_close(::Display* x, ::Window w) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(x, w, False, NoEventMask, &ev);
  XFlush(x);
}

AppHome make_app_home(const std::string& prefix) {
  std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
  AppHome home;
  // mkdtemp replaces the XXXXXX suffix in place, giving a fresh directory such as
  // /tmp/prefix-a1B2c3.
  home.dir = ::mkdtemp(tmpl.data());
  std::filesystem::create_directories(home.dir + "/bin");
  std::filesystem::create_directories(home.dir + "/run");
  ::chmod((home.dir + "/run").c_str(), 0700);
  home.report = home.dir + "/report.jsonl";
  home.log = home.dir + "/app.log";
  {
    std::ofstream opener(home.dir + "/bin/xdg-open");
    // The stub appends its first argument as one line to report.jsonl.
    opener << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" << home.report << "\"\n";
  }
  ::chmod((home.dir + "/bin/xdg-open").c_str(), 0755);
  return home;
}

// Puts home/bin first on PATH, so the xdg-open stub shadows any system copy. If PATH is unset, it
// falls back to /usr/bin:/bin. Only bin and run are created by make_app_home.
std::vector<std::string> app_environment(const std::string& display, const std::string& home) {
  const char* path = std::getenv("PATH");
  return {"DISPLAY=" + display,
          "HOME=" + home,
          "XDG_RUNTIME_DIR=" + home + "/run",
          "XDG_DATA_HOME=" + home + "/data",
          "XDG_CONFIG_HOME=" + home + "/config",
          "XDG_CACHE_HOME=" + home + "/cache",
          "PATH=" + home + "/bin:" + (path ? path : "/usr/bin:/bin"),
          "NO_AT_BRIDGE=1",
          "GDK_BACKEND=x11",
          "LIBGL_ALWAYS_SOFTWARE=1",
          "WEBKIT_DISABLE_COMPOSITING_MODE=1"};
}

std::string read_file(const std::string& path) {
  // A missing or unreadable file yields an empty string.
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<json> json_lines(const std::string& path) {
  std::vector<json> out;
  std::istringstream in(read_file(path));
  for (std::string line; std::getline(in, line);) {
    // Parses with exceptions turned off, so lines that are not valid JSON are skipped rather than
    // thrown on.
    json v = json::parse(line, nullptr, false);
    if (!v.is_discarded()) out.push_back(std::move(v));
  }
  return out;
}

}  // namespace tovali::e2e
