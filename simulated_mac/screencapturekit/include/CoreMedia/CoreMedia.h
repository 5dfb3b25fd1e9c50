/* Stand-in for the CoreMedia calls the application makes on audio sample buffers. */
#pragma once

#include <stddef.h>

#include <CoreAudio/CoreAudioTypes.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct opaqueCMSampleBuffer* CMSampleBufferRef;
typedef struct OpaqueCMBlockBuffer* CMBlockBufferRef;

enum {
  kCMSampleBufferFlag_AudioBufferList_Assure16ByteAlignment = (1U << 0),
};
enum {
  kCMSampleBufferError_ArrayTooSmall = -12737,
  kCMSampleBufferError_InvalidMediaFormat = -12743,
};

CFTypeID CMSampleBufferGetTypeID(void);
long CMSampleBufferGetNumSamples(CMSampleBufferRef sbuf);
/* With bufferListOut NULL only the size needed is stored. The entries point into the block buffer,
   which is answered retained (release it with CFRelease when done with the data). */
OSStatus CMSampleBufferGetAudioBufferListWithRetainedBlockBuffer(CMSampleBufferRef sbuf,
                                                                 size_t* bufferListSizeNeededOut,
                                                                 AudioBufferList* bufferListOut, size_t bufferListSize,
                                                                 CFAllocatorRef blockBufferStructureAllocator,
                                                                 CFAllocatorRef blockBufferBlockAllocator,
                                                                 uint32_t flags, CMBlockBufferRef* blockBufferOut);

#ifdef __cplusplus
}
#endif
