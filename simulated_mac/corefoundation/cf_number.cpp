/*
 * Implements CFNumber and CFBoolean over the shared Object base. CFNumberCreate reads the caller's
 * bytes at the width size_of gives for the type, then keeps either an int64_t or a double, tagged
 * by is_float. CFNumberGetValue converts that stored value to the asked type and reports whether
 * the result was exact. Equality and hashing let an integer and a float with the same value
 * compare equal. The two booleans are immortal singletons that callers never create or release.
 */
#include <CoreFoundation/CFNumber.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "cf_object.h"

namespace tovali::cf {
namespace {

// Exactly one of i and d carries the value, chosen by is_float, and the other is zero. type keeps
// the caller's type as given, so a number made as kCFNumberIntType reports that type back.
struct Number final : Object {
  Number(CFNumberType t, bool f, int64_t i, double d) : Object(kNumberTypeID), type(t), is_float(f), i(i), d(d) {}
  bool equal(const Object& other) const override {
    const auto& o = static_cast<const Number&>(other);
    double a = is_float ? d : double(i);
    double b = o.is_float ? o.d : double(o.i);
    // Two integers compare as int64_t, because above 2^53 distinct values such as 9007199254740992
    // and 9007199254740993 become the same double.
    if (!is_float && !o.is_float) return i == o.i;
    return a == b;
  }
  // Truncating the double makes 3.0 hash like the integer 3, which keeps hashes consistent with
  // equal.
  CFHashCode hash() const override { return is_float ? CFHashCode(d) : CFHashCode(i); }
  const CFNumberType type;
  const bool is_float;
  const int64_t i;
  const double d;
};

// There is no equal or hash override, so the base compares by identity; only g_true and g_false
// exist.
struct Bool final : Object {
  explicit Bool(bool v) : Object(kBooleanTypeID, Immortal{}), value(v) {}
  const bool value;
};

// Traps on NULL or on a ref of another type instead of returning, so every caller below uses the
// result directly.
const Number& num(CFNumberRef n) {
  if (!n) trap("CFNumber function called with NULL");
  if (object(n)->type_id != kNumberTypeID) trap("CFNumber function called with another type");
  return *as<Number>(n);
}

// Positive results are the byte widths of integer types, and negative ones the widths of float
// types (-4 float, -8 double). 0 marks an unknown type, which callers turn into a NULL or false
// result.
int size_of(CFNumberType t) {
  switch (t) {
    case kCFNumberSInt8Type:
    case kCFNumberCharType: return 1;
    case kCFNumberSInt16Type:
    case kCFNumberShortType: return 2;
    case kCFNumberSInt32Type:
    case kCFNumberIntType: return 4;
    case kCFNumberSInt64Type:
    case kCFNumberLongType:
    case kCFNumberLongLongType:
    case kCFNumberCFIndexType: return 8;
    case kCFNumberFloat32Type:
    case kCFNumberFloatType: return -4;
    case kCFNumberFloat64Type:
    case kCFNumberDoubleType: return -8;
  }
  return 0;
}

// Writes v narrowed to T, then checks the round trip: 300 into int8_t stores 44 and returns false.
template <class T>
bool store_int(int64_t v, void* out) {
  T t = static_cast<T>(v);
  std::memcpy(out, &t, sizeof t);
  return static_cast<int64_t>(t) == v;
}

const Bool g_true(true);
const Bool g_false(false);

}  // namespace
}  // namespace tovali::cf

using namespace tovali::cf;

extern "C" {

// Both point at immortal objects, so CFRetain and CFRelease on them change nothing and they never
// show in the live count.
const CFBooleanRef kCFBooleanTrue = static_cast<CFBooleanRef>(ref(&g_true));
const CFBooleanRef kCFBooleanFalse = static_cast<CFBooleanRef>(ref(&g_false));

CFTypeID CFNumberGetTypeID(void) { return kNumberTypeID; }

CFNumberRef CFNumberCreate(CFAllocatorRef, CFNumberType theType, const void* valuePtr) {
  int size = size_of(theType);
  // Bad input is rejected before create_fails is asked, so an injected fault is only seen by
  // otherwise valid calls.
  if (!valuePtr || size == 0) return nullptr;
  if (create_fails("CFNumberCreate")) return nullptr;
  Number* n = nullptr;
  switch (size) {
    // One byte is read directly; the wider cases below go through memcpy, so valuePtr need not be
    // aligned.
    case 1: n = new Number(theType, false, *static_cast<const int8_t*>(valuePtr), 0); break;
    case 2: {
      int16_t v;
      std::memcpy(&v, valuePtr, 2);
      n = new Number(theType, false, v, 0);
      break;
    }
    case 4: {
      int32_t v;
      std::memcpy(&v, valuePtr, 4);
      n = new Number(theType, false, v, 0);
      break;
    }
    case 8: {
      int64_t v;
      std::memcpy(&v, valuePtr, 8);
      n = new Number(theType, false, v, 0);
      break;
    }
    case -4: {
      float v;
      std::memcpy(&v, valuePtr, 4);
      // The float is widened to double, which is exact, so a later read back as float returns the
      // same value.
      n = new Number(theType, true, 0, v);
      break;
    }
    default: {
      double v;
      std::memcpy(&v, valuePtr, 8);
      n = new Number(theType, true, 0, v);
      break;
    }
  }
  return static_cast<CFNumberRef>(ref(n));
}

CFNumberType CFNumberGetType(CFNumberRef number) { return num(number).type; }
Boolean CFNumberIsFloatType(CFNumberRef number) { return num(number).is_float; }

Boolean CFNumberGetValue(CFNumberRef number, CFNumberType theType, void* valuePtr) {
  const auto& n = num(number);
  int size = size_of(theType);
  if (!valuePtr || size == 0) return false;
  // For float targets, integers go through double first. For -4 the result is exact when the float
  // converts back to the same double; NaN also counts as exact, since NaN never equals itself.
  if (size < 0) {
    double v = n.is_float ? n.d : double(n.i);
    if (size == -4) {
      float f = static_cast<float>(v);
      std::memcpy(valuePtr, &f, 4);
      return double(f) == v || std::isnan(v);
    }
    std::memcpy(valuePtr, &v, 8);
    // For an integer source, 9007199254740993 becomes 9007199254740992.0, and converting back
    // differs, so the result is false.
    return n.is_float || int64_t(v) == n.i;
  }
  int64_t v;
  bool exact = true;
  // Float to integer truncates toward zero: 3.7 stores 3 and returns false, and -2.0 stores -2 and
  // returns true.
  if (n.is_float) {
    double t = std::trunc(n.d);
    exact = (t == n.d);
    // NaN and magnitudes beyond about 9.2e18 fail this test and store 0, which keeps the cast
    // inside int64_t's range.
    if (!(t >= -9.2e18 && t <= 9.2e18)) {
      t = 0;
      exact = false;
    }
    v = static_cast<int64_t>(t);
  } else {
    v = n.i;
  }
  bool fits;
  switch (size) {
    case 1: fits = store_int<int8_t>(v, valuePtr); break;
    case 2: fits = store_int<int16_t>(v, valuePtr); break;
    case 4: fits = store_int<int32_t>(v, valuePtr); break;
    default: fits = store_int<int64_t>(v, valuePtr); break;
  }
  // Both checks must pass: the value has no fractional part and fits the target width.
  return fits && exact;
}

CFTypeID CFBooleanGetTypeID(void) { return kBooleanTypeID; }

Boolean CFBooleanGetValue(CFBooleanRef boolean) {
  // Traps on NULL or on another type, as num does for numbers.
  if (!boolean || object(boolean)->type_id != kBooleanTypeID) trap("CFBooleanGetValue called with a non-boolean");
  return static_cast<const Bool*>(object(boolean))->value;
}
}
