// Internal: the object every CF ref points at.
#pragma once

#include <atomic>

#include <CoreFoundation/CFBase.h>

namespace tovali::cf {

struct Object {
  explicit Object(CFTypeID type);
  virtual ~Object();
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  const CFTypeID type_id;
  std::atomic<CFIndex> retain_count{1};
};

inline Object* object(CFTypeRef ref) { return const_cast<Object*>(static_cast<const Object*>(ref)); }

}  // namespace tovali::cf
