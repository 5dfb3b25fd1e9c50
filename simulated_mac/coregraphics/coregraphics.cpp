#include <cstdlib>
#include <mutex>

#include "../corefoundation/cf_object.h"
#include "stand_in.h"

// After the framework headers: Xlib defines short macro names.
#include <X11/Xlib.h>

namespace tovali::coregraphics {
namespace {

constexpr CFTypeID kEventTypeID = 0x4347;  // 'CG'

struct Event final : cf::Object {
  explicit Event(CGPoint p) : cf::Object(kEventTypeID), location(p) {}
  CGPoint location;
};

struct Settings {
  std::mutex mu;
  // A location a test fixed; until one is fixed the pointer of the X display is used, as the real
  // framework asks the window server, and (0, 0) where there is no display.
  bool fixed = false;
  std::optional<CGPoint> location = CGPoint{0, 0};
  Display* display = nullptr;
  bool display_tried = false;
  bool granted = true;
  bool request_grants = true;
  int requests = 0;
};
Settings& settings() {
  static Settings s;
  return s;
}

// The pointer of the X display, on a connection of our own (used only under the settings' mutex).
std::optional<CGPoint> display_pointer(Settings& s) {
  if (!s.display_tried) {
    s.display_tried = true;
    const char* name = std::getenv("DISPLAY");
    if (name && *name) s.display = XOpenDisplay(nullptr);
  }
  if (!s.display) return std::nullopt;
  Window root = 0, child = 0;
  int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
  unsigned int mask = 0;
  if (!XQueryPointer(s.display, DefaultRootWindow(s.display), &root, &child, &root_x, &root_y, &win_x, &win_y, &mask)) {
    return std::nullopt;
  }
  return CGPoint{static_cast<CGFloat>(root_x), static_cast<CGFloat>(root_y)};
}

}  // namespace

void set_mouse_location(std::optional<CGPoint> location) {
  std::lock_guard l(settings().mu);
  settings().fixed = true;
  settings().location = location;
}
void set_screen_capture_access(bool granted, bool request_grants) {
  std::lock_guard l(settings().mu);
  settings().granted = granted;
  settings().request_grants = request_grants;
}
int screen_capture_requests() {
  std::lock_guard l(settings().mu);
  return settings().requests;
}

}  // namespace tovali::coregraphics

using namespace tovali::coregraphics;

extern "C" {

CGEventRef CGEventCreate(CGEventSourceRef) {
  std::optional<CGPoint> location;
  {
    std::lock_guard l(settings().mu);
    location = settings().location;
    if (!settings().fixed) {
      if (auto pointer = display_pointer(settings())) location = pointer;
    }
  }
  if (!location) return nullptr;
  return reinterpret_cast<CGEventRef>(static_cast<tovali::cf::Object*>(new Event(*location)));
}

CGPoint CGEventGetLocation(CGEventRef event) {
  auto* o = static_cast<Event*>(tovali::cf::object(event));
  return o->location;
}

bool CGPreflightScreenCaptureAccess(void) {
  std::lock_guard l(settings().mu);
  return settings().granted;
}

bool CGRequestScreenCaptureAccess(void) {
  std::lock_guard l(settings().mu);
  ++settings().requests;
  if (settings().request_grants) settings().granted = true;
  return settings().granted;
}
}
