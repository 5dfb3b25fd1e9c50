/*
 * Implements CFString as an immutable UTF-8 byte string. Every creating call checks its bytes
 * against the requested encoding in make, which also consults fault injection, so a live String
 * holds valid UTF-8. Readers reach the text through str, which traps on NULL or on a ref of
 * another type. Lengths are counted in UTF-16 units, and comparison runs byte by byte, which for
 * UTF-8 matches code-point order. CFSTR constants come from a mutex-guarded table that hands out
 * one immortal object per distinct text.
 */
#include <CoreFoundation/CFString.h>

#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "cf_object.h"

namespace tovali::cf {
namespace {

// equal and hash both use the exact bytes, so strings that differ only in case are unequal.
struct String final : Object {
  explicit String(std::string t) : Object(kStringTypeID), text(std::move(t)) {}
  String(std::string t, Immortal i) : Object(kStringTypeID, i), text(std::move(t)) {}
  bool equal(const Object& other) const override { return text == static_cast<const String&>(other).text; }
  CFHashCode hash() const override { return std::hash<std::string>{}(text); }
  const std::string text;
};

const String& str(CFStringRef s) {
  if (!s) trap("CFString function called with NULL");
  if (object(s)->type_id != kStringTypeID) trap("CFString function called with another type");
  return *as<String>(s);
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s) {
  // The lead byte sets the number of continuation bytes n and its payload bits. A stray
  // continuation byte, or a lead of 0xF8 and above, falls to the final else.
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    for (size_t k = 1; k <= n; ++k) {
      // A sequence cut off by the end of the text fails here, for example a lone E2 as the last
      // byte.
      if (i + k >= s.size()) return false;
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Rejects overlong forms: C0 80 decodes to 0 with n=1, which is below 0x80, so it fails.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000)) return false;
    // ED A0 80 decodes to 0xD800, a surrogate, and F4 90 80 80 decodes to 0x110000, beyond the
    // range; both fail.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

bool ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// Only UTF-8 and ASCII are accepted, and any other encoding gives NULL. The fault check comes
// after validation, so injected failures affect only valid input.
CFStringRef make(const char* call, std::string text, CFStringEncoding encoding) {
  if (encoding == kCFStringEncodingUTF8) {
    if (!valid_utf8(text)) return nullptr;
  } else if (encoding == kCFStringEncodingASCII) {
    if (!ascii(text)) return nullptr;
  } else {
    return nullptr;
  }
  if (create_fails(call)) return nullptr;
  return static_cast<CFStringRef>(ref(new String(std::move(text))));
}

// Returns -1, 0 or 1 over unsigned bytes. Folding maps only A–Z, so "ABC" equals "abc" with fold,
// while non-ASCII letters keep their case. A shorter prefix sorts first: "ab" comes before "abc".
int compare(std::string_view a, std::string_view b, bool fold) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    auto x = static_cast<unsigned char>(a[i]);
    auto y = static_cast<unsigned char>(b[i]);
    if (fold) {
      if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
      if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    }
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

}  // namespace
}  // namespace tovali::cf

using namespace tovali::cf;

extern "C" {

CFTypeID CFStringGetTypeID(void) { return kStringTypeID; }

CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char* cStr, CFStringEncoding encoding) {
  // std::string stops at the first NUL, while CFStringCreateWithBytes keeps embedded NULs.
  if (!cStr) return nullptr;
  return make("CFStringCreateWithCString", std::string(cStr), encoding);
}

CFStringRef CFStringCreateWithBytes(CFAllocatorRef, const UInt8* bytes, CFIndex numBytes, CFStringEncoding encoding,
                                    Boolean) {
  // A negative count, or NULL bytes with a positive count, gives NULL; the final Boolean is
  // ignored.
  if (numBytes < 0 || (!bytes && numBytes > 0)) return nullptr;
  return make("CFStringCreateWithBytes", std::string(reinterpret_cast<const char*>(bytes), size_t(numBytes)), encoding);
}

CFStringRef CFStringCreateCopy(CFAllocatorRef, CFStringRef theString) {
  const auto& s = str(theString);
  // Always a new counted object, even when the source is immortal, so the caller must release it.
  if (create_fails("CFStringCreateCopy")) return nullptr;
  return static_cast<CFStringRef>(ref(new String(s.text)));
}

CFIndex CFStringGetLength(CFStringRef theString) {
  CFIndex units = 0;
  for (char c : str(theString).text) {
    auto b = static_cast<unsigned char>(c);
    // Counts lead bytes only. A four-byte lead (0xF0 and up) stands for a code point that takes a
    // surrogate pair, so it counts 2: "a€😀" counts 1+1+2 = 4.
    if ((b & 0xC0) == 0x80) continue;
    units += (b >= 0xF0) ? 2 : 1;
  }
  return units;
}

CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding) {
  // Three bytes per UTF-16 unit covers every case, since a four-byte sequence already counts as
  // two units.
  if (encoding == kCFStringEncodingUTF8) return length * 3;
  if (encoding == kCFStringEncodingASCII) return length;
  return kCFNotFound;
}

Boolean CFStringGetCString(CFStringRef theString, char* buffer, CFIndex bufferSize, CFStringEncoding encoding) {
  const auto& s = str(theString);
  // The string is checked first, so a NULL string traps even when the buffer is also bad.
  if (!buffer || bufferSize <= 0) return false;
  // ASCII output is allowed only when the text is already all ASCII; any other encoding fails.
  if (encoding != kCFStringEncodingUTF8 && !(encoding == kCFStringEncodingASCII && ascii(s.text))) return false;
  // Room is needed for the terminating NUL, so "abc" needs bufferSize 4. Failing here writes
  // nothing.
  if (static_cast<CFIndex>(s.text.size()) + 1 > bufferSize) return false;
  std::memcpy(buffer, s.text.data(), s.text.size());
  buffer[s.text.size()] = '\0';
  return true;
}

const char* CFStringGetCStringPtr(CFStringRef theString, CFStringEncoding encoding) {
  const auto& s = str(theString);
  // The pointer is into the object's own text and stays valid as long as the object lives.
  return encoding == kCFStringEncodingUTF8 ? s.text.c_str() : nullptr;
}

CFComparisonResult CFStringCompare(CFStringRef a, CFStringRef b, CFStringCompareFlags options) {
  // Only the case-insensitive bit of options is read; other bits are ignored.
  int c = compare(str(a).text, str(b).text, (options & kCFCompareCaseInsensitive) != 0);
  return c < 0 ? kCFCompareLessThan : c > 0 ? kCFCompareGreaterThan : kCFCompareEqualTo;
}

CFStringRef __TovaliCFStringMakeConstantString(const char* cStr) {
  static std::mutex mu;
  static auto* table = new std::map<std::string, const String*, std::less<>>();  // never freed: constants live forever
  // The lock makes lookup and insertion one step, so two threads asking for the same text get the
  // same object.
  std::lock_guard l(mu);
  // std::less<> lets find take a string_view without building a std::string.
  auto it = table->find(std::string_view(cStr));
  if (it == table->end()) it = table->emplace(cStr, new String(cStr, Immortal{})).first;
  return static_cast<CFStringRef>(ref(it->second));
}
}
