/* Stand-in for Core Audio's base types: stream descriptions, buffers, time stamps. */
#pragma once

#include <CoreFoundation/CFBase.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Four-character codes, first character in the high byte. */
#define TOVALI_FOURCC(a, b, c, d) \
  ((UInt32)(((UInt32)(UInt8)(a) << 24) | ((UInt32)(UInt8)(b) << 16) | ((UInt32)(UInt8)(c) << 8) | (UInt32)(UInt8)(d)))

/* These are classic status numbers. They are negative, so they sit outside the four-character-code
   space of the hardware status codes. */
enum { kAudio_NoError = 0, kAudio_ParamError = -50, kAudio_MemFullError = -108 };

typedef struct AudioValueRange {
  Float64 mMinimum;
  Float64 mMaximum;
} AudioValueRange;

/* Carries caller-owned input and output buffers together with their byte sizes, in one value. */
typedef struct AudioValueTranslation {
  void* mInputData;
  UInt32 mInputDataSize;
  void* mOutputData;
  UInt32 mOutputDataSize;
} AudioValueTranslation;

typedef struct AudioBuffer {
  UInt32 mNumberChannels;
  UInt32 mDataByteSize;
  void* mData;
} AudioBuffer;

/* Variable length: mNumberBuffers entries follow, the first one inline. */
typedef struct AudioBufferList {
  UInt32 mNumberBuffers;
  /* The struct is declared with one entry. For n buffers, allocate sizeof(AudioBufferList) + (n -
     1) * sizeof(AudioBuffer); for example, two buffers need room for one AudioBuffer beyond the
     struct. */
  AudioBuffer mBuffers[1];
} AudioBufferList;

typedef UInt32 AudioFormatID;
typedef UInt32 AudioFormatFlags;

/* For packed linear PCM, mBytesPerFrame = mChannelsPerFrame * mBitsPerChannel / 8, so stereo
   32-bit float gives 8 bytes per frame. mBytesPerPacket equals mBytesPerFrame when
   mFramesPerPacket is 1. */
typedef struct AudioStreamBasicDescription {
  Float64 mSampleRate;
  AudioFormatID mFormatID;
  AudioFormatFlags mFormatFlags;
  UInt32 mBytesPerPacket;
  UInt32 mFramesPerPacket;
  UInt32 mBytesPerFrame;
  UInt32 mChannelsPerFrame;
  UInt32 mBitsPerChannel;
  UInt32 mReserved;
} AudioStreamBasicDescription;

typedef struct AudioStreamRangedDescription {
  AudioStreamBasicDescription mFormat;
  AudioValueRange mSampleRateRange;
} AudioStreamRangedDescription;

enum {
  kAudioFormatLinearPCM = TOVALI_FOURCC('l', 'p', 'c', 'm'),
};

enum {
  /* Each flag is a single bit to be ORed with others. kAudioFormatFlagsNativeFloatPacked is float
     plus packed, bits 0 and 3, which gives the value 9. */
  kAudioFormatFlagIsFloat = (1U << 0),
  kAudioFormatFlagIsBigEndian = (1U << 1),
  kAudioFormatFlagIsSignedInteger = (1U << 2),
  kAudioFormatFlagIsPacked = (1U << 3),
  kAudioFormatFlagIsAlignedHigh = (1U << 4),
  kAudioFormatFlagIsNonInterleaved = (1U << 5),
  kAudioFormatFlagIsNonMixable = (1U << 6),
  kAudioFormatFlagsNativeFloatPacked = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked,
  /* The kLinearPCM names are aliases for the same bits. */
  kLinearPCMFormatFlagIsFloat = kAudioFormatFlagIsFloat,
  kLinearPCMFormatFlagIsPacked = kAudioFormatFlagIsPacked,
  kLinearPCMFormatFlagIsNonInterleaved = kAudioFormatFlagIsNonInterleaved,
};

typedef struct SMPTETime {
  SInt16 mSubframes;
  SInt16 mSubframeDivisor;
  UInt32 mCounter;
  UInt32 mType;
  UInt32 mFlags;
  SInt16 mHours;
  SInt16 mMinutes;
  SInt16 mSeconds;
  SInt16 mFrames;
} SMPTETime;

typedef UInt32 AudioTimeStampFlags;
/* These bits go in a time stamp's mFlags to say which of its fields hold data.
   kAudioTimeStampSampleHostTimeValid combines sample and host time and has the value 3. */
enum {
  kAudioTimeStampNothingValid = 0,
  kAudioTimeStampSampleTimeValid = (1U << 0),
  kAudioTimeStampHostTimeValid = (1U << 1),
  kAudioTimeStampRateScalarValid = (1U << 2),
  kAudioTimeStampWordClockTimeValid = (1U << 3),
  kAudioTimeStampSMPTETimeValid = (1U << 4),
  kAudioTimeStampSampleHostTimeValid = kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid,
};

typedef struct AudioTimeStamp {
  Float64 mSampleTime;
  UInt64 mHostTime;
  Float64 mRateScalar;
  UInt64 mWordClockTime;
  SMPTETime mSMPTETime;
  AudioTimeStampFlags mFlags;
  UInt32 mReserved;
} AudioTimeStamp;

#ifdef __cplusplus
}
#endif
