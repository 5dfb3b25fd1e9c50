/* Stand-in for CFString: immutable text held as UTF-8. */
#pragma once

#include <CoreFoundation/CFBase.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef UInt32 CFStringEncoding;
enum {
  kCFStringEncodingASCII = 0x0600,
  kCFStringEncodingUTF8 = 0x08000100,
};
typedef CFOptionFlags CFStringCompareFlags;
enum {
  kCFCompareCaseInsensitive = 1,
};

CFTypeID CFStringGetTypeID(void);

/* NULL when the bytes are not valid in the encoding (only UTF-8 and ASCII are known). */
CFStringRef CFStringCreateWithCString(CFAllocatorRef alloc, const char* cStr, CFStringEncoding encoding);
CFStringRef CFStringCreateWithBytes(CFAllocatorRef alloc, const UInt8* bytes, CFIndex numBytes,
                                    CFStringEncoding encoding, Boolean isExternalRepresentation);
/* Always a new object that the caller releases, also for a constant string. */
CFStringRef CFStringCreateCopy(CFAllocatorRef alloc, CFStringRef theString);

/* Length in UTF-16 code units. */
CFIndex CFStringGetLength(CFStringRef theString);
CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding);
/* Copies the text and its terminating NUL; false (buffer untouched past what was written) when it does not fit. */
Boolean CFStringGetCString(CFStringRef theString, char* buffer, CFIndex bufferSize, CFStringEncoding encoding);
/* The internal UTF-8 text for kCFStringEncodingUTF8, NULL for other encodings. */
const char* CFStringGetCStringPtr(CFStringRef theString, CFStringEncoding encoding);
/* Without options: exact, case-sensitive, by code point. kCFCompareCaseInsensitive folds ASCII letters. */
CFComparisonResult CFStringCompare(CFStringRef a, CFStringRef b, CFStringCompareFlags options);

/* Constant strings: one immortal object per distinct text, never counted and never freed. */
CFStringRef __TovaliCFStringMakeConstantString(const char* cStr);
#define CFSTR(cStr) __TovaliCFStringMakeConstantString("" cStr "")

#ifdef __cplusplus
}
#endif
