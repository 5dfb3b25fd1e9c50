/*
 * Supplies CGEventCreate, CGEventGetLocation and the screen-capture permission calls from one
 * lazily built, mutex-guarded Settings object that the functions in tovali::coregraphics change.
 * An event stores only the mouse location taken when it is created.
 */
#include <mutex>

#include "../corefoundation/cf_object.h"
#include "stand_in.h"

namespace tovali::coregraphics {
namespace {

constexpr CFTypeID kEventTypeID = 0x4347;  // 'CG'

struct Event final : cf::Object {
  explicit Event(CGPoint p) : cf::Object(kEventTypeID), location(p) {}
  CGPoint location;
};

// Defaults: the mouse at (0,0), no live source, access granted, and a request that grants access.
struct Settings {
  std::mutex mu;
  std::optional<CGPoint> location = CGPoint{0, 0};
  std::function<std::optional<CGPoint>()> source;
  bool granted = true;
  bool request_grants = true;
  int requests = 0;
};
Settings& settings() {
  static Settings s;
  return s;
}

}  // namespace

void set_mouse_location(std::optional<CGPoint> location) {
  std::lock_guard l(settings().mu);
  settings().location = location;
}
void set_mouse_location_source(std::function<std::optional<CGPoint>()> source) {
  std::lock_guard l(settings().mu);
  settings().source = std::move(source);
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
  std::function<std::optional<CGPoint>()> source;
  std::optional<CGPoint> location;
  {
    std::lock_guard l(settings().mu);
    source = settings().source;
    location = settings().location;
  }
  // The source is copied out and called without the lock, so it may call the setters itself. When
  // a source is set, its answer replaces the fixed location, and a nullopt from it makes creation
  // fail.
  if (source) location = source();
  if (!location) return nullptr;
  return reinterpret_cast<CGEventRef>(static_cast<tovali::cf::Object*>(new Event(*location)));
}

CGPoint CGEventGetLocation(CGEventRef event) {
  // The cast assumes the reference came from CGEventCreate; the type ID is not checked.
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
  // Every request is counted; when request_grants is false, the current grant comes back
  // unchanged.
  if (settings().request_grants) settings().granted = true;
  return settings().granted;
}

}
