/* Stand-in for the CoreFoundation object model: reference-counted objects behind opaque refs. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef long CFIndex;
typedef unsigned long CFTypeID;
typedef unsigned char Boolean;
typedef int32_t OSStatus;
typedef uint32_t UInt32;
typedef int32_t SInt32;
typedef uint64_t UInt64;
typedef double Float64;
typedef float Float32;
typedef const void* CFTypeRef;
typedef const struct __CFAllocator* CFAllocatorRef;

#define kCFAllocatorDefault ((CFAllocatorRef)0)

CFTypeRef CFRetain(CFTypeRef cf);
void CFRelease(CFTypeRef cf);
CFIndex CFGetRetainCount(CFTypeRef cf);
CFTypeID CFGetTypeID(CFTypeRef cf);

/* Not part of the real framework: the number of objects alive now, so tests can assert no leaks. */
long TovaliCFLiveObjectCount(void);

#ifdef __cplusplus
}
#endif
