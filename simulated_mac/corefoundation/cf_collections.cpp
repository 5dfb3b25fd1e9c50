/*
 * Implements CFArray and CFDictionary on the shared Object base. An array is a vector of pointers,
 * and a dictionary is a vector of key-value pairs that is searched linearly. The callbacks given
 * at creation decide whether elements are retained, released and compared with CFEqual; with no
 * callbacks, elements are raw pointers compared by address. Every public function goes through
 * array() or dict(), which trap on NULL, on the wrong type, or on a write to an immutable
 * collection.
 */
#include <CoreFoundation/CFArray.h>
#include <CoreFoundation/CFDictionary.h>

#include <utility>
#include <vector>

#include "cf_object.h"

namespace tovali::cf {
namespace {

// These adapt the collection callback signatures to CFRetain, CFRelease, CFEqual and CFHash. The
// allocator argument is ignored.
const void* retain_cf(CFAllocatorRef, const void* v) { return CFRetain(v); }
void release_cf(CFAllocatorRef, const void* v) { CFRelease(v); }
Boolean equal_cf(const void* a, const void* b) { return CFEqual(a, b); }
CFHashCode hash_cf(const void* v) { return CFHash(v); }

// What a collection does with its elements; all empty means plain pointers.
struct Callbacks {
  CFArrayRetainCallBack retain = nullptr;
  CFArrayReleaseCallBack release = nullptr;
  CFArrayEqualCallBack equal = nullptr;

  // The stored pointer is whatever the retain callback returns, not necessarily the argument.
  const void* keep(const void* v) const { return retain ? retain(nullptr, v) : v; }
  void drop(const void* v) const {
    if (release) release(nullptr, v);
  }
  // Pointer identity is checked first. The equal callback runs only when both pointers are
  // non-null, so NULL matches only NULL.
  bool same(const void* a, const void* b) const {
    if (a == b) return true;
    return equal && a && b && equal(a, b);
  }
};

// Only retain, release and equal are copied. A key hash callback is dropped because lookups are
// linear and never hash.
Callbacks of(const CFArrayCallBacks* c) { return c ? Callbacks{c->retain, c->release, c->equal} : Callbacks{}; }
Callbacks of(const CFDictionaryKeyCallBacks* c) { return c ? Callbacks{c->retain, c->release, c->equal} : Callbacks{}; }
Callbacks of(const CFDictionaryValueCallBacks* c) {
  return c ? Callbacks{c->retain, c->release, c->equal} : Callbacks{};
}

struct Array final : Object {
  Array(Callbacks c, bool m) : Object(kArrayTypeID), cb(c), is_mutable(m) {}
  ~Array() override {
    for (auto* v : values) cb.drop(v);
  }
  bool equal(const Object& other) const override {
    // The static_cast relies on CFEqual having already checked that both type_ids match. This
    // array's own equal callback decides whether elements are equal.
    const auto& o = static_cast<const Array&>(other);
    if (values.size() != o.values.size()) return false;
    for (size_t i = 0; i < values.size(); ++i)
      if (!cb.same(values[i], o.values[i])) return false;
    return true;
  }
  // Hashing by count keeps equal arrays on equal hashes, because equal() first requires equal
  // sizes.
  CFHashCode hash() const override { return values.size(); }
  const Callbacks cb;
  const bool is_mutable;
  std::vector<const void*> values;
};

struct Dictionary final : Object {
  Dictionary(Callbacks k, Callbacks v, bool m) : Object(kDictionaryTypeID), key_cb(k), value_cb(v), is_mutable(m) {}
  ~Dictionary() override {
    // Each value is released before its key.
    for (auto& [k, v] : entries) {
      value_cb.drop(v);
      key_cb.drop(k);
    }
  }
  bool equal(const Object& other) const override {
    const auto& o = static_cast<const Dictionary&>(other);
    if (entries.size() != o.entries.size()) return false;
    // The dictionaries are equal if they have the same size and every key here is found in the
    // other with a matching value. Keys are matched with the other dictionary's key callback
    // through find, and values with this dictionary's value callback.
    for (auto& [k, v] : entries) {
      auto* theirs = o.find(k);
      if (!theirs || !value_cb.same(v, theirs->second)) return false;
    }
    return true;
  }
  CFHashCode hash() const override { return entries.size(); }
  const std::pair<const void*, const void*>* find(const void* key) const {
    for (auto& e : entries)
      if (key_cb.same(e.first, key)) return &e;
    return nullptr;
  }
  const Callbacks key_cb;
  const Callbacks value_cb;
  const bool is_mutable;
  std::vector<std::pair<const void*, const void*>> entries;
};

// Traps rather than returning on NULL, on a non-array, or on a write to an immutable array.
Array& array(CFTypeRef a, bool want_mutable) {
  if (!a) trap("CFArray function called with NULL");
  if (object(a)->type_id != kArrayTypeID) trap("CFArray function called with another type");
  auto& arr = *as<Array>(a);
  if (want_mutable && !arr.is_mutable) trap("CFArray: mutating an immutable array");
  return arr;
}

Dictionary& dict(CFTypeRef d, bool want_mutable) {
  if (!d) trap("CFDictionary function called with NULL");
  if (object(d)->type_id != kDictionaryTypeID) trap("CFDictionary function called with another type");
  auto& dd = *as<Dictionary>(d);
  if (want_mutable && !dd.is_mutable) trap("CFDictionary: mutating an immutable dictionary");
  return dd;
}

// An existing key keeps its original key pointer. With replace, the new value is kept before the
// old one is dropped, so setting the value already stored does not free it midway. A new key is
// appended at the end, so entries stay in insertion order.
void set(Dictionary& d, const void* key, const void* value, bool replace) {
  for (auto& e : d.entries) {
    if (d.key_cb.same(e.first, key)) {
      if (!replace) return;
      const void* kept = d.value_cb.keep(value);
      d.value_cb.drop(e.second);
      e.second = kept;
      return;
    }
  }
  d.entries.emplace_back(d.key_cb.keep(key), d.value_cb.keep(value));
}

}  // namespace
}  // namespace tovali::cf

using namespace tovali::cf;

extern "C" {

// These callback sets route every element through CFRetain, CFRelease and CFEqual. The key set
// also carries CFHash, which of() does not copy.
const CFArrayCallBacks kCFTypeArrayCallBacks = {0, retain_cf, release_cf, nullptr, equal_cf};
const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks = {0, retain_cf, release_cf, nullptr, equal_cf, hash_cf};
const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks = {0, retain_cf, release_cf, nullptr, equal_cf};

CFTypeID CFArrayGetTypeID(void) { return kArrayTypeID; }

CFArrayRef CFArrayCreate(CFAllocatorRef, const void** values, CFIndex numValues, const CFArrayCallBacks* callBacks) {
  // Returns NULL for a negative count, for a positive count with no values, or for an injected
  // failure. Otherwise each value is kept through the callbacks.
  if (numValues < 0 || (numValues > 0 && !values)) return nullptr;
  if (create_fails("CFArrayCreate")) return nullptr;
  auto* a = new Array(of(callBacks), false);
  for (CFIndex i = 0; i < numValues; ++i) a->values.push_back(a->cb.keep(values[i]));
  return static_cast<CFArrayRef>(ref(a));
}

CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef, CFIndex, const CFArrayCallBacks* callBacks) {
  if (create_fails("CFArrayCreateMutable")) return nullptr;
  return static_cast<CFMutableArrayRef>(const_cast<void*>(ref(new Array(of(callBacks), true))));
}

CFIndex CFArrayGetCount(CFArrayRef theArray) { return static_cast<CFIndex>(array(theArray, false).values.size()); }

const void* CFArrayGetValueAtIndex(CFArrayRef theArray, CFIndex idx) {
  auto& a = array(theArray, false);
  if (idx < 0 || idx >= static_cast<CFIndex>(a.values.size())) trap("CFArrayGetValueAtIndex: index out of bounds");
  return a.values[size_t(idx)];
}

void CFArrayAppendValue(CFMutableArrayRef theArray, const void* value) {
  auto& a = array(theArray, true);
  a.values.push_back(a.cb.keep(value));
}

void CFArrayRemoveValueAtIndex(CFMutableArrayRef theArray, CFIndex idx) {
  auto& a = array(theArray, true);
  if (idx < 0 || idx >= static_cast<CFIndex>(a.values.size())) trap("CFArrayRemoveValueAtIndex: index out of bounds");
  // The value is read and erased before it is dropped, so a release that frees it never leaves a
  // dangling entry in the array.
  const void* v = a.values[size_t(idx)];
  a.values.erase(a.values.begin() + idx);
  a.cb.drop(v);
}

CFTypeID CFDictionaryGetTypeID(void) { return kDictionaryTypeID; }

CFDictionaryRef CFDictionaryCreate(CFAllocatorRef, const void** keys, const void** values, CFIndex numValues,
                                   const CFDictionaryKeyCallBacks* keyCallBacks,
                                   const CFDictionaryValueCallBacks* valueCallBacks) {
  if (numValues < 0 || (numValues > 0 && (!keys || !values))) return nullptr;
  if (create_fails("CFDictionaryCreate")) return nullptr;
  auto* d = new Dictionary(of(keyCallBacks), of(valueCallBacks), false);
  // Building goes through set with replace, so duplicate keys collapse. For example, keys {k, k}
  // with values {1, 2} leave one entry, k→2, and the count is 1.
  for (CFIndex i = 0; i < numValues; ++i) set(*d, keys[i], values[i], true);
  return static_cast<CFDictionaryRef>(ref(d));
}

CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef, CFIndex, const CFDictionaryKeyCallBacks* keyCallBacks,
                                                 const CFDictionaryValueCallBacks* valueCallBacks) {
  if (create_fails("CFDictionaryCreateMutable")) return nullptr;
  auto* d = new Dictionary(of(keyCallBacks), of(valueCallBacks), true);
  return static_cast<CFMutableDictionaryRef>(const_cast<void*>(ref(d)));
}

CFIndex CFDictionaryGetCount(CFDictionaryRef theDict) {
  return static_cast<CFIndex>(dict(theDict, false).entries.size());
}

const void* CFDictionaryGetValue(CFDictionaryRef theDict, const void* key) {
  auto* e = dict(theDict, false).find(key);
  // A missing key and a key stored with a NULL value both give NULL here.
  // CFDictionaryGetValueIfPresent tells them apart.
  return e ? e->second : nullptr;
}

Boolean CFDictionaryGetValueIfPresent(CFDictionaryRef theDict, const void* key, const void** value) {
  auto* e = dict(theDict, false).find(key);
  if (e && value) *value = e->second;
  return e != nullptr;
}

Boolean CFDictionaryContainsKey(CFDictionaryRef theDict, const void* key) {
  return dict(theDict, false).find(key) != nullptr;
}

void CFDictionaryGetKeysAndValues(CFDictionaryRef theDict, const void** keys, const void** values) {
  auto& d = dict(theDict, false);
  // The keys and values arrays each need room for CFDictionaryGetCount entries. Either may be
  // NULL, and the order is insertion order.
  for (size_t i = 0; i < d.entries.size(); ++i) {
    if (keys) keys[i] = d.entries[i].first;
    if (values) values[i] = d.entries[i].second;
  }
}

void CFDictionarySetValue(CFMutableDictionaryRef theDict, const void* key, const void* value) {
  set(dict(theDict, true), key, value, true);
}

// Add leaves an existing entry unchanged, whereas Set replaces its value.
void CFDictionaryAddValue(CFMutableDictionaryRef theDict, const void* key, const void* value) {
  set(dict(theDict, true), key, value, false);
}

void CFDictionaryRemoveValue(CFMutableDictionaryRef theDict, const void* key) {
  auto& d = dict(theDict, true);
  for (auto it = d.entries.begin(); it != d.entries.end(); ++it) {
    if (d.key_cb.same(it->first, key)) {
      // The pair is copied before erase invalidates the iterator. Removing a key that is not
      // present does nothing.
      auto e = *it;
      d.entries.erase(it);
      d.value_cb.drop(e.second);
      d.key_cb.drop(e.first);
      return;
    }
  }
}
}
