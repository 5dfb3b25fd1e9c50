// Internal: the object every CF ref points at.
#pragma once

#include <atomic>

#include <CoreFoundation/CFBase.h>

namespace tovali::cf {

// Type ids of the objects this library makes.
enum : CFTypeID {
  kStringTypeID = 7,
  kUUIDTypeID = 8,
  kArrayTypeID = 9,
  kDictionaryTypeID = 10,
  kNumberTypeID = 11,
  kBooleanTypeID = 12,
};

struct Immortal {};

struct Object {
  explicit Object(CFTypeID type);
  // A constant: retain and release do nothing, and it is not counted as live.
  Object(CFTypeID type, Immortal);
  virtual ~Object();
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  // Called only with an object of the same type id.
  virtual bool equal(const Object& other) const { return this == &other; }
  virtual CFHashCode hash() const { return reinterpret_cast<CFHashCode>(this); }

  const CFTypeID type_id;
  const bool immortal = false;
  std::atomic<CFIndex> retain_count{1};
};

inline Object* object(CFTypeRef ref) { return const_cast<Object*>(static_cast<const Object*>(ref)); }
template <class T>
T* as(CFTypeRef ref) {
  return static_cast<T*>(object(ref));
}
inline CFTypeRef ref(const Object* o) { return static_cast<CFTypeRef>(o); }

// Aborts with a message, as the real framework traps on misuse.
[[noreturn]] void trap(const char* message);
// Whether an injected fault makes the named create call answer NULL.
bool create_fails(const char* call);

}  // namespace tovali::cf
