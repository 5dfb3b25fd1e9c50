/* Stand-in for CFDictionary and CFMutableDictionary (insertion order is kept). */
#pragma once

#include <CoreFoundation/CFBase.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The read functions take the const ref; SetValue, AddValue and RemoveValue take the mutable one. */
typedef const struct __CFDictionary* CFDictionaryRef;
typedef struct __CFDictionary* CFMutableDictionaryRef;

typedef const void* (*CFDictionaryRetainCallBack)(CFAllocatorRef allocator, const void* value);
typedef void (*CFDictionaryReleaseCallBack)(CFAllocatorRef allocator, const void* value);
typedef CFStringRef (*CFDictionaryCopyDescriptionCallBack)(const void* value);
typedef Boolean (*CFDictionaryEqualCallBack)(const void* value1, const void* value2);
typedef CFHashCode (*CFDictionaryHashCallBack)(const void* value);
/* Key callbacks differ from value callbacks only by hash, since keys are hashed and compared to
   find an entry while values are only compared. */
typedef struct {
  CFIndex version;
  CFDictionaryRetainCallBack retain;
  CFDictionaryReleaseCallBack release;
  CFDictionaryCopyDescriptionCallBack copyDescription;
  CFDictionaryEqualCallBack equal;
  CFDictionaryHashCallBack hash;
} CFDictionaryKeyCallBacks;
typedef struct {
  CFIndex version;
  CFDictionaryRetainCallBack retain;
  CFDictionaryReleaseCallBack release;
  CFDictionaryCopyDescriptionCallBack copyDescription;
  CFDictionaryEqualCallBack equal;
} CFDictionaryValueCallBacks;

/* Pass these to hold CF objects; pass NULL instead to hold plain pointers compared by identity, as
   noted for CFDictionaryCreate. */
extern const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks;
extern const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks;

CFTypeID CFDictionaryGetTypeID(void);
/* NULL callbacks: plain pointers, compared by identity, neither retained nor released. */
CFDictionaryRef CFDictionaryCreate(CFAllocatorRef alloc, const void** keys, const void** values, CFIndex numValues,
                                   const CFDictionaryKeyCallBacks* keyCallBacks,
                                   const CFDictionaryValueCallBacks* valueCallBacks);
CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef alloc, CFIndex capacity,
                                                 const CFDictionaryKeyCallBacks* keyCallBacks,
                                                 const CFDictionaryValueCallBacks* valueCallBacks);
/* A key set twice with CFDictionarySetValue counts once, since SetValue replaces the existing
   entry. */
CFIndex CFDictionaryGetCount(CFDictionaryRef theDict);
/* NULL when the key is absent. */
const void* CFDictionaryGetValue(CFDictionaryRef theDict, const void* key);
/* Unlike CFDictionaryGetValue, the Boolean result tells an absent key apart from a present key
   whose stored value is NULL. */
Boolean CFDictionaryGetValueIfPresent(CFDictionaryRef theDict, const void* key, const void** value);
/* Reports presence only, so it also answers true for a key whose value is NULL. */
Boolean CFDictionaryContainsKey(CFDictionaryRef theDict, const void* key);
/* keys and values may each be NULL; otherwise room for CFDictionaryGetCount entries, in insertion order. */
void CFDictionaryGetKeysAndValues(CFDictionaryRef theDict, const void** keys, const void** values);
/* Adds or replaces. */
void CFDictionarySetValue(CFMutableDictionaryRef theDict, const void* key, const void* value);
/* Adds only when the key is absent. */
void CFDictionaryAddValue(CFMutableDictionaryRef theDict, const void* key, const void* value);
void CFDictionaryRemoveValue(CFMutableDictionaryRef theDict, const void* key);

#ifdef __cplusplus
}
#endif
