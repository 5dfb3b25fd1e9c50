/*
 * Keeps the reference counts for every object built on tovali::cf::Object, together with a
 * process-wide count of live objects that each constructor raises and each destructor lowers. A
 * new object starts with one retain, and CFRelease deletes it through the virtual destructor when
 * the count drops to zero.
 */
#include <cstdio>
#include <cstdlib>

#include "cf_object.h"

namespace tovali::cf {
namespace {
std::atomic<long> g_live{0};
}

Object::Object(CFTypeID type) : type_id(type) { g_live.fetch_add(1, std::memory_order_relaxed); }
Object::~Object() { g_live.fetch_sub(1, std::memory_order_relaxed); }

}  // namespace tovali::cf

using tovali::cf::object;

extern "C" {

CFTypeRef CFRetain(CFTypeRef cf) {
  // A null reference stops the process instead of being ignored.
  if (!cf) {
    std::fputs("CFRetain called with NULL\n", stderr);
    std::abort();
  }
  object(cf)->retain_count.fetch_add(1, std::memory_order_relaxed);
  return cf;
}

void CFRelease(CFTypeRef cf) {
  if (!cf) {
    std::fputs("CFRelease called with NULL\n", stderr);
    std::abort();
  }
  auto* o = object(cf);
  // fetch_sub returns the previous count, so 1 means this call removed the last retain; acq_rel
  // makes earlier writes from other threads visible before the delete.
  if (o->retain_count.fetch_sub(1, std::memory_order_acq_rel) == 1) delete o;
}

CFIndex CFGetRetainCount(CFTypeRef cf) { return object(cf)->retain_count.load(std::memory_order_relaxed); }
CFTypeID CFGetTypeID(CFTypeRef cf) { return object(cf)->type_id; }
long TovaliCFLiveObjectCount(void) { return tovali::cf::g_live.load(std::memory_order_relaxed); }

}
