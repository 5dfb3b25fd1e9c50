// Fault injection shared by every stand-in (one registry per process, in a shared library).
//
// A rule makes a call answer a given status instead of doing its work. Keys name the call, optionally
// narrowed to a property selector and an object:
//   "AudioHardwareCreateProcessTap"             every call
//   "AudioObjectGetPropertyData:nsrt"           reads of 'nsrt' on any object
//   "AudioObjectGetPropertyData:ppid@42"        reads of 'ppid' on object 42
// The most specific rule that matches wins. CoreFoundation create calls answer NULL when they hit a rule.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovali::fault {

// After `skip` matching calls pass through, the next `times` calls answer `status` (times -1: all of them).
// A new rule for the same key replaces the old one.
void inject(std::string key, int32_t status, int skip = 0, int times = -1);
void remove(std::string_view key);
void clear();
// How many calls the rule of this key made fail so far (also after it ran out).
int fired(std::string_view key);

// "call", "call:sel" and "call:sel@object"; a selector is written as its four characters.
std::string key(std::string_view call, uint32_t selector);
std::string key(std::string_view call, uint32_t selector, uint32_t object);

// Used by the stand-ins: the status to answer, when a rule takes this call.
std::optional<int32_t> hit(std::string_view call);
std::optional<int32_t> hit(std::string_view call, uint32_t selector, uint32_t object);

// Clears every rule when it goes out of scope.
struct Scope {
  Scope() = default;
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
  ~Scope() { clear(); }
};

}  // namespace tovali::fault
