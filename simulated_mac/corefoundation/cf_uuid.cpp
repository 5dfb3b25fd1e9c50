/*
 * Implements CFUUID as a 16-byte value object. Created UUIDs are new counted objects that compare
 * and hash by their bytes. CFUUIDGetConstantUUIDWithBytes hands out one immortal object per
 * distinct byte sequence from a mutex-guarded table, and the IUnknownUUID macro relies on it.
 * CFUUIDCreateString formats the bytes as uppercase hex through CFStringCreateWithCString.
 */
#include <CoreFoundation/CFString.h>
#include <CoreFoundation/CFUUID.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "cf_object.h"

namespace tovali::cf {
namespace {

using Bytes = std::array<UInt8, 16>;

struct UUID final : Object {
  explicit UUID(const Bytes& b) : Object(kUUIDTypeID), bytes(b) {}
  UUID(const Bytes& b, Immortal i) : Object(kUUIDTypeID, i), bytes(b) {}
  bool equal(const Object& other) const override { return bytes == static_cast<const UUID&>(other).bytes; }
  // Each byte is XORed in and then multiplied, so both the value and the position of every byte
  // affect the hash.
  CFHashCode hash() const override {
    CFHashCode h = 1469598103934665603ull;
    for (auto b : bytes) h = (h ^ b) * 1099511628211ull;
    return h;
  }
  const Bytes bytes;
};

Bytes from(const CFUUIDBytes& b) {
  Bytes out;
  // The assert guarantees CFUUIDBytes is exactly 16 bytes with no padding, so a raw copy keeps the
  // byte order.
  static_assert(sizeof(CFUUIDBytes) == 16);
  std::memcpy(out.data(), &b, 16);
  return out;
}

const UUID& uuid(CFUUIDRef u) {
  if (!u) trap("CFUUID function called with NULL");
  if (object(u)->type_id != kUUIDTypeID) trap("CFUUID function called with another type");
  return *as<UUID>(u);
}

}  // namespace
}  // namespace tovali::cf

using namespace tovali::cf;

extern "C" {

CFTypeID CFUUIDGetTypeID(void) { return kUUIDTypeID; }

CFUUIDRef CFUUIDCreateFromUUIDBytes(CFAllocatorRef, CFUUIDBytes bytes) {
  // Each call makes a separate object; two made from the same bytes are CFEqual but not identical.
  if (create_fails("CFUUIDCreateFromUUIDBytes")) return nullptr;
  return static_cast<CFUUIDRef>(ref(new UUID(from(bytes))));
}

CFUUIDRef CFUUIDCreateWithBytes(CFAllocatorRef, UInt8 b0, UInt8 b1, UInt8 b2, UInt8 b3, UInt8 b4, UInt8 b5, UInt8 b6,
                                UInt8 b7, UInt8 b8, UInt8 b9, UInt8 b10, UInt8 b11, UInt8 b12, UInt8 b13, UInt8 b14,
                                UInt8 b15) {
  if (create_fails("CFUUIDCreateWithBytes")) return nullptr;
  return static_cast<CFUUIDRef>(
      ref(new UUID(Bytes{b0, b1, b2, b3, b4, b5, b6, b7, b8, b9, b10, b11, b12, b13, b14, b15})));
}

CFUUIDRef CFUUIDGetConstantUUIDWithBytes(CFAllocatorRef, UInt8 b0, UInt8 b1, UInt8 b2, UInt8 b3, UInt8 b4, UInt8 b5,
                                         UInt8 b6, UInt8 b7, UInt8 b8, UInt8 b9, UInt8 b10, UInt8 b11, UInt8 b12,
                                         UInt8 b13, UInt8 b14, UInt8 b15) {
  static std::mutex mu;
  static auto* table = new std::map<Bytes, const UUID*>();  // never freed: constants live forever
  Bytes b{b0, b1, b2, b3, b4, b5, b6, b7, b8, b9, b10, b11, b12, b13, b14, b15};
  // Lookup and insertion happen under one lock, so each distinct byte sequence maps to exactly one
  // immortal object, which callers need not release.
  std::lock_guard l(mu);
  auto it = table->find(b);
  if (it == table->end()) it = table->emplace(b, new UUID(b, Immortal{})).first;
  return static_cast<CFUUIDRef>(ref(it->second));
}

CFUUIDBytes CFUUIDGetUUIDBytes(CFUUIDRef u) {
  // The bytes come back in the order they were given.
  CFUUIDBytes out;
  std::memcpy(&out, uuid(u).bytes.data(), 16);
  return out;
}

CFStringRef CFUUIDCreateString(CFAllocatorRef alloc, CFUUIDRef u) {
  const auto& b = uuid(u).bytes;
  // 32 hex digits, 4 dashes and the NUL make 37. The groups are 4-2-2-2-6 bytes, as in
  // 00000000-0000-0000-C000-000000000046.
  char text[37];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  // The result is a new string that the caller releases. It is NULL when fault injection fails
  // CFStringCreateWithCString.
  return CFStringCreateWithCString(alloc, text, kCFStringEncodingUTF8);
}
}
