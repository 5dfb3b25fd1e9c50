/*
 * Provides the retain and release core shared by the simulated CF objects. Objects count
 * themselves in a live total unless built immortal, and CFRelease deletes an object at its last
 * reference. A NULL argument prints a message and aborts instead of returning.
 */
#include <cstdio>
#include <cstdlib>

#include "cf_object.h"
#include "tovali_sim/fault.h"

namespace tovali::cf {
namespace {
std::atomic<long> g_live{0};
}

Object::Object(CFTypeID type) : type_id(type) { g_live.fetch_add(1, std::memory_order_relaxed); }
// Immortal objects stay out of the live count, ignore retain and release, and are never deleted.
Object::Object(CFTypeID type, Immortal) : type_id(type), immortal(true) {}
Object::~Object() {
  if (!immortal) g_live.fetch_sub(1, std::memory_order_relaxed);
}

void trap(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::abort();
}

// Asks the fault injector whether the create call with this name should fail this time.
bool create_fails(const char* call) { return fault::hit(call).has_value(); }

}  // namespace tovali::cf

using tovali::cf::object;

extern "C" {

CFTypeRef CFRetain(CFTypeRef cf) {
  if (!cf) tovali::cf::trap("CFRetain called with NULL");
  auto* o = object(cf);
  if (!o->immortal) o->retain_count.fetch_add(1, std::memory_order_relaxed);
  return cf;
}

void CFRelease(CFTypeRef cf) {
  if (!cf) tovali::cf::trap("CFRelease called with NULL");
  auto* o = object(cf);
  if (o->immortal) return;
  if (o->retain_count.fetch_sub(1, std::memory_order_acq_rel) == 1) delete o;
}

CFIndex CFGetRetainCount(CFTypeRef cf) { return object(cf)->retain_count.load(std::memory_order_relaxed); }
CFTypeID CFGetTypeID(CFTypeRef cf) { return object(cf)->type_id; }

Boolean CFEqual(CFTypeRef a, CFTypeRef b) {
  if (!a || !b) tovali::cf::trap("CFEqual called with NULL");
  // Identical pointers count as equal before any type check, so equal() only ever runs on two
  // objects of the same type.
  if (a == b) return true;
  auto* x = object(a);
  auto* y = object(b);
  if (x->type_id != y->type_id) return false;
  return x->equal(*y);
}

CFHashCode CFHash(CFTypeRef cf) {
  if (!cf) tovali::cf::trap("CFHash called with NULL");
  return object(cf)->hash();
}

long TovaliCFLiveObjectCount(void) { return tovali::cf::g_live.load(std::memory_order_relaxed); }
}
