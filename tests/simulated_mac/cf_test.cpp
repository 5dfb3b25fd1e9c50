/*
 * Exercises the simulated Core Foundation layer: strings, numbers, UUIDs, arrays and dictionaries
 * are created, inspected and released. TovaliCFLiveObjectCount reports how many counted objects
 * are alive, and tests compare it against a baseline taken first. Constant strings from CFSTR are
 * shared and never counted. fault::inject can make a chosen create call fail for a set number of
 * calls, and releasing NULL ends the process.
 */
#include <CoreFoundation/CFPlugInCOM.h>
#include <CoreFoundation/CoreFoundation.h>

#include <cstring>
#include <string>

#include "leak_check.h"

namespace {

using CF = tovali::testing::LeakChecked;

// Returns nullptr when the bytes are not valid UTF-8, as InvalidUtf8IsRefused checks.
CFStringRef make(const char* text) {
  return CFStringCreateWithCString(kCFAllocatorDefault, text, kCFStringEncodingUTF8);
}

TEST_F(CF, StringRoundTripsAndCountsAsLive) {
  long before = TovaliCFLiveObjectCount();
  CFStringRef s = make("Tovali Virtual Mic");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(TovaliCFLiveObjectCount(), before + 1);
  EXPECT_EQ(CFGetTypeID(s), CFStringGetTypeID());
  char buf[32];
  ASSERT_TRUE(CFStringGetCString(s, buf, sizeof buf, kCFStringEncodingUTF8));
  EXPECT_STREQ(buf, "Tovali Virtual Mic");
  // The length counts UTF-16 units, which equal the byte count for this ASCII text.
  EXPECT_EQ(CFStringGetLength(s), 18);
  CFRelease(s);
  EXPECT_EQ(TovaliCFLiveObjectCount(), before);
}

TEST_F(CF, GetCStringNeedsRoomForTheTerminator) {
  // 18 bytes of text: 19 fit, 18 do not.
  CFStringRef s = make("Tovali Virtual Mic");
  char buf[19];
  std::memset(buf, 'x', sizeof buf);
  // 18 leaves no room for the NUL and fails; the string is unchanged, so 19 then succeeds on the
  // same object, while a size of 0 always fails.
  EXPECT_FALSE(CFStringGetCString(s, buf, 18, kCFStringEncodingUTF8));
  EXPECT_TRUE(CFStringGetCString(s, buf, 19, kCFStringEncodingUTF8));
  EXPECT_FALSE(CFStringGetCString(s, buf, 0, kCFStringEncodingUTF8));
  CFRelease(s);

  std::string long_name(1024, 'a');
  CFStringRef big = make(long_name.c_str());
  char room[1024];
  // 1024 characters need 1025 bytes with the terminator, one more than there is room for.
  EXPECT_FALSE(CFStringGetCString(big, room, sizeof room, kCFStringEncodingUTF8));
  CFRelease(big);
}

TEST_F(CF, MultiByteTextCountsBytesForBuffersAndUnitsForLength) {
  CFStringRef s = make("caf\xC3\xA9 \xF0\x9F\x8E\xA4");  // "café 🎤": 10 bytes, 7 UTF-16 units
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(CFStringGetLength(s), 7);
  char buf[11];
  // Buffer sizes count UTF-8 bytes plus the NUL, so 10 is one short and 11 fits, even though the
  // length is 7.
  EXPECT_FALSE(CFStringGetCString(s, buf, 10, kCFStringEncodingUTF8));
  EXPECT_TRUE(CFStringGetCString(s, buf, 11, kCFStringEncodingUTF8));
  // With room to spare, ASCII output still fails because the text has non-ASCII characters.
  EXPECT_FALSE(CFStringGetCString(s, buf, 11, kCFStringEncodingASCII));
  CFRelease(s);
}

TEST_F(CF, InvalidUtf8IsRefused) {
  // Each literal is malformed UTF-8, one of them cut off after valid text; the streamed bad bytes
  // label any failure.
  for (const char* bad : {"\xFF", "\xC0\xAF", "\xED\xA0\x80", "abc\xE2\x82"}) {
    EXPECT_EQ(make(bad), nullptr) << bad;
  }
  // ASCII creation refuses a byte above 0x7F.
  EXPECT_EQ(CFStringCreateWithCString(nullptr, "\xC3\xA9", kCFStringEncodingASCII), nullptr);
}

TEST_F(CF, ConstantStringsAreSharedAndNotCounted) {
  long before = TovaliCFLiveObjectCount();
  CFStringRef a = CFSTR("TovaliVirtualMic_UID");
  CFStringRef b = CFSTR("TovaliVirtualMic_UID");
  // The same literal yields the same object, and it is not added to the live count.
  EXPECT_EQ(a, b);
  EXPECT_EQ(TovaliCFLiveObjectCount(), before);
  CFRelease(CFRetain(a));  // no effect on a constant
  // A copy of a constant is a new, counted object that compares equal by content.
  CFStringRef copy = CFStringCreateCopy(nullptr, a);
  EXPECT_NE(copy, a);
  EXPECT_TRUE(CFEqual(copy, a));
  EXPECT_EQ(TovaliCFLiveObjectCount(), before + 1);
  CFRelease(copy);
}

TEST_F(CF, CompareIsExactUnlessAskedToFoldCase) {
  CFStringRef lower = make("tovalivirtualmic_uid");
  EXPECT_EQ(CFStringCompare(CFSTR("TovaliVirtualMic_UID"), CFSTR("TovaliVirtualMic_UID"), 0), kCFCompareEqualTo);
  // Exact comparison goes by character code, so 'T' sorts before 't'; a prefix such as "abc" sorts
  // before a longer string.
  EXPECT_EQ(CFStringCompare(CFSTR("TovaliVirtualMic_UID"), lower, 0), kCFCompareLessThan);
  EXPECT_EQ(CFStringCompare(lower, CFSTR("TovaliVirtualMic_UID"), 0), kCFCompareGreaterThan);
  EXPECT_EQ(CFStringCompare(CFSTR("TovaliVirtualMic_UID"), lower, kCFCompareCaseInsensitive), kCFCompareEqualTo);
  EXPECT_EQ(CFStringCompare(CFSTR("abc"), CFSTR("abcd"), 0), kCFCompareLessThan);
  // CFEqual never folds case.
  EXPECT_FALSE(CFEqual(lower, CFSTR("TovaliVirtualMic_UID")));
  CFRelease(lower);
}

TEST_F(CF, UuidsCompareByValue) {
  CFUUIDBytes bytes = {0x44, 0x3A, 0xBA, 0xB8, 0xE7, 0xB3, 0x49, 0x1A, 0xB9, 0x85, 0xBE, 0xB9, 0x18, 0x70, 0x30, 0xDB};
  CFUUIDRef made = CFUUIDCreateFromUUIDBytes(nullptr, bytes);
  CFUUIDRef constant = CFUUIDGetConstantUUIDWithBytes(nullptr, 0x44, 0x3A, 0xBA, 0xB8, 0xE7, 0xB3, 0x49, 0x1A, 0xB9,
                                                      0x85, 0xBE, 0xB9, 0x18, 0x70, 0x30, 0xDB);
  ASSERT_NE(made, nullptr);
  // The created UUID and the constant are separate objects that CFEqual still treats as equal by
  // their bytes.
  EXPECT_NE(made, constant);
  EXPECT_TRUE(CFEqual(made, constant));
  EXPECT_FALSE(CFEqual(made, IUnknownUUID));
  EXPECT_EQ(IUnknownUUID, IUnknownUUID);
  CFUUIDBytes back = CFUUIDGetUUIDBytes(made);
  // 16 is the size of CFUUIDBytes; the bytes come back unchanged.
  EXPECT_EQ(std::memcmp(&back, &bytes, 16), 0);
  CFStringRef text = CFUUIDCreateString(nullptr, made);
  EXPECT_STREQ(CFStringGetCStringPtr(text, kCFStringEncodingUTF8), "443ABAB8-E7B3-491A-B985-BEB9187030DB");
  // CFEqual across different types returns false instead of comparing contents.
  EXPECT_FALSE(CFEqual(made, text));  // different types
  CFRelease(text);
  CFRelease(made);
}

TEST_F(CF, InjectedFaultMakesOneCreateFail) {
  // skip=1 lets the first call through and times=1 fails only the second, so the third succeeds
  // again and fired reports 1.
  tovali::fault::inject("CFUUIDCreateFromUUIDBytes", -1, /*skip=*/1, /*times=*/1);
  CFUUIDBytes bytes{};
  CFUUIDRef first = CFUUIDCreateFromUUIDBytes(nullptr, bytes);
  CFUUIDRef second = CFUUIDCreateFromUUIDBytes(nullptr, bytes);
  CFUUIDRef third = CFUUIDCreateFromUUIDBytes(nullptr, bytes);
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(second, nullptr);
  EXPECT_NE(third, nullptr);
  EXPECT_EQ(tovali::fault::fired("CFUUIDCreateFromUUIDBytes"), 1);
  CFRelease(first);
  CFRelease(third);
}

TEST_F(CF, DictionaryRetainsKeysAndValuesAndReleasesThemWithItself) {
  CFMutableDictionaryRef d =
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  CFStringRef key = make("uid");
  CFStringRef value = make("com.corvantide.tovali.tap.42");
  CFDictionarySetValue(d, key, value);
  CFDictionarySetValue(d, CFSTR("private"), kCFBooleanTrue);
  // The two references are the one from make and the one the dictionary took through its kCFType
  // callbacks. After both releases below, the dictionary alone keeps key and value alive.
  EXPECT_EQ(CFGetRetainCount(value), 2);
  CFRelease(key);
  CFRelease(value);
  EXPECT_EQ(CFDictionaryGetCount(d), 2);
  // Looked up by an equal key, not only the same object.
  auto* found = static_cast<CFStringRef>(CFDictionaryGetValue(d, CFSTR("uid")));
  ASSERT_NE(found, nullptr);
  EXPECT_STREQ(CFStringGetCStringPtr(found, kCFStringEncodingUTF8), "com.corvantide.tovali.tap.42");
  EXPECT_EQ(CFDictionaryGetValue(d, CFSTR("name")), nullptr);
  EXPECT_TRUE(CFBooleanGetValue(static_cast<CFBooleanRef>(CFDictionaryGetValue(d, CFSTR("private")))));
  // Replacing releases the old value.
  CFStringRef other = make("x");
  CFDictionarySetValue(d, CFSTR("uid"), other);
  // other holds the caller's reference and the one the dictionary took on replace.
  EXPECT_EQ(CFGetRetainCount(other), 2);
  // AddValue leaves the value of an existing key in place, so "uid" still maps to other.
  CFDictionaryAddValue(d, CFSTR("uid"), kCFBooleanFalse);  // key present: no change
  EXPECT_EQ(CFDictionaryGetValue(d, CFSTR("uid")), other);
  CFRelease(other);
  const void* keys[2];
  // A null values array asks for keys only. keys must have room for the count, 2 here, and the
  // checks expect insertion order.
  CFDictionaryGetKeysAndValues(d, keys, nullptr);
  EXPECT_TRUE(CFEqual(keys[0], CFSTR("uid")));
  EXPECT_TRUE(CFEqual(keys[1], CFSTR("private")));
  CFRelease(d);
}

TEST_F(CF, ArraysOfNumbersAndNestedDictionaries) {
  CFMutableArrayRef a = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
  for (uint32_t id : {101u, 102u}) {
    int64_t v = id;
    // The array retains each number, so releasing the local reference leaves it alive in the
    // array.
    CFNumberRef n = CFNumberCreate(nullptr, kCFNumberSInt64Type, &v);
    CFArrayAppendValue(a, n);
    CFRelease(n);
  }
  ASSERT_EQ(CFArrayGetCount(a), 2);
  uint32_t out = 0;
  // The 64-bit 102 reads back as 32-bit because the value fits exactly.
  EXPECT_TRUE(CFNumberGetValue(static_cast<CFNumberRef>(CFArrayGetValueAtIndex(a, 1)), kCFNumberSInt32Type, &out));
  EXPECT_EQ(out, 102u);

  const void* keys[] = {CFSTR("uid"), CFSTR("drift")};
  const void* values[] = {CFSTR("tap"), kCFBooleanTrue};
  CFDictionaryRef sub =
      CFDictionaryCreate(nullptr, keys, values, 2, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  CFDictionaryRef same =
      CFDictionaryCreate(nullptr, keys, values, 2, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  // Two dictionaries built from the same keys and values are equal by content.
  EXPECT_TRUE(CFEqual(sub, same));
  CFArrayAppendValue(a, sub);
  CFRelease(sub);
  CFRelease(same);
  // Index 2 because the two numbers come first.
  EXPECT_EQ(CFGetTypeID(CFArrayGetValueAtIndex(a, 2)), CFDictionaryGetTypeID());
  // Removing the first number leaves the second number and the dictionary.
  CFArrayRemoveValueAtIndex(a, 0);
  EXPECT_EQ(CFArrayGetCount(a), 2);
  CFRelease(a);
}

TEST_F(CF, NumbersConvertAndReportInexactness) {
  double rate = 44100.5;
  CFNumberRef f = CFNumberCreate(nullptr, kCFNumberFloat64Type, &rate);
  int32_t i = 0;
  // 44100.5 cannot be held exactly in an int32, so the call returns false but still writes the
  // truncated 44100.
  EXPECT_FALSE(CFNumberGetValue(f, kCFNumberSInt32Type, &i));
  EXPECT_EQ(i, 44100);
  double d = 0;
  EXPECT_TRUE(CFNumberGetValue(f, kCFNumberFloat64Type, &d));
  EXPECT_EQ(d, 44100.5);
  EXPECT_TRUE(CFNumberIsFloatType(f));
  int64_t big = int64_t(1) << 40;
  CFNumberRef n = CFNumberCreate(nullptr, kCFNumberSInt64Type, &big);
  // 2^40 is outside the int32 range, so the conversion reports failure.
  EXPECT_FALSE(CFNumberGetValue(n, kCFNumberSInt32Type, &i));
  int64_t same = big;
  CFNumberRef m = CFNumberCreate(nullptr, kCFNumberLongLongType, &same);
  // Numbers of different declared types compare equal when their values match.
  EXPECT_TRUE(CFEqual(n, m));
  // A null value pointer makes CFNumberCreate return nullptr.
  EXPECT_EQ(CFNumberCreate(nullptr, kCFNumberSInt32Type, nullptr), nullptr);
  CFRelease(f);
  CFRelease(n);
  CFRelease(m);
}

// The death test checks that releasing NULL ends the process with this message.
TEST(CFDeath, ReleasingNullTraps) { EXPECT_DEATH(CFRelease(nullptr), "CFRelease called with NULL"); }

}  // namespace
