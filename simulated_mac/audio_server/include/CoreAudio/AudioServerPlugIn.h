/* The interface between the audio server and a driver plug-in it loads: the factory's type, the
   driver's function table, the host interface handed to the driver, and the I/O operations. */
#pragma once

#include <CoreAudio/AudioHardwareBase.h>
#include <CoreAudio/CoreAudioTypes.h>
#include <CoreFoundation/CFDictionary.h>
#include <CoreFoundation/CFPlugInCOM.h>
#include <CoreFoundation/CFString.h>
#include <CoreFoundation/CFUUID.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 443ABAB8-E7B3-491A-B985-BEB9187030DB: the type a driver's factory is asked for. */
#define kAudioServerPlugInTypeUUID                                                                                \
  CFUUIDGetConstantUUIDWithBytes(kCFAllocatorSystemDefault, 0x44, 0x3A, 0xBA, 0xB8, 0xE7, 0xB3, 0x49, 0x1A, 0xB9, \
                                 0x85, 0xBE, 0xB9, 0x18, 0x70, 0x30, 0xDB)
/* EEA5773D-CC43-49F1-8E00-8F96E7D23B17: the driver interface a factory's answer is queried for. */
#define kAudioServerPlugInDriverInterfaceUUID                                                                     \
  CFUUIDGetConstantUUIDWithBytes(kCFAllocatorSystemDefault, 0xEE, 0xA5, 0x77, 0x3D, 0xCC, 0x43, 0x49, 0xF1, 0x8E, \
                                 0x00, 0x8F, 0x96, 0xE7, 0xD2, 0x3B, 0x17)

/* A CFPlugIn factory: answers an interface reference for `typeUUID`, or NULL. */
typedef void* (*AudioServerPlugInFactoryFunction)(CFAllocatorRef allocator, CFUUIDRef typeUUID);

/* The plug-in's own object. */
enum { kAudioObjectPlugInObject = 1 };

/* Selectors only a driver plug-in answers. */
enum {
  /* Both selectors sit in an anonymous enum, so they are plain integer constants that compare
     directly with the selector field of an AudioObjectPropertyAddress passed to the property calls
     below. */
  kAudioPlugInPropertyResourceBundle = TOVALI_FOURCC('r', 's', 'r', 'c'),
  kAudioDevicePropertyZeroTimeStampPeriod = TOVALI_FOURCC('r', 'i', 'n', 'g'),
};

/* The operations of one I/O cycle, in the order the server runs them. */
enum {
  /* A driver tells the server through WillDoIOOperation which of these IDs it takes part in;
     BeginIOOperation, DoIOOperation and EndIOOperation then receive the same kind of UInt32
     operationID. */
  kAudioServerPlugInIOOperationThread = TOVALI_FOURCC('t', 'h', 'r', 'd'),
  kAudioServerPlugInIOOperationCycle = TOVALI_FOURCC('c', 'y', 'c', 'l'),
  kAudioServerPlugInIOOperationReadInput = TOVALI_FOURCC('r', 'e', 'a', 'd'),
  kAudioServerPlugInIOOperationConvertInput = TOVALI_FOURCC('c', 'i', 'n', 'p'),
  kAudioServerPlugInIOOperationProcessInput = TOVALI_FOURCC('p', 'r', 'o', 'c'),
  kAudioServerPlugInIOOperationProcessOutput = TOVALI_FOURCC('p', 'o', 'u', 't'),
  kAudioServerPlugInIOOperationMixOutput = TOVALI_FOURCC('m', 'i', 'x', 'o'),
  kAudioServerPlugInIOOperationProcessMix = TOVALI_FOURCC('p', 'm', 'i', 'x'),
  kAudioServerPlugInIOOperationConvertMix = TOVALI_FOURCC('c', 'm', 'i', 'x'),
  kAudioServerPlugInIOOperationWriteMix = TOVALI_FOURCC('w', 'm', 'i', 'x'),
};

/* Who a call is made for. */
typedef struct AudioServerPlugInClientInfo {
  /* The property calls below take only a pid_t for the caller, not this client ID, so per-client
     state keyed on mClientID can be reached there only through the process ID. */
  UInt32 mClientID;
  pid_t mProcessID;
  Boolean mIsNativeEndian;
  /* A driver that keeps mBundleID past the call must retain it with CFRetain and release it later,
     as with any borrowed Core Foundation reference. */
  CFStringRef mBundleID;
} AudioServerPlugInClientInfo;

/* What the server knows about the I/O cycle it is running. */
typedef struct AudioServerPlugInIOCycleInfo {
  /* Being 64-bit, the counter does not wrap in practice: at 1000 cycles a second, 2^64 cycles take
     over 500 million years. */
  UInt64 mIOCycleCounter;
  UInt32 mNominalIOBufferFrameSize;
  /* Each timestamp's mFlags says which of its fields, such as sample time or host time, hold valid
     values. */
  AudioTimeStamp mInputTime;
  AudioTimeStamp mOutputTime;
  AudioTimeStamp mCurrentTime;
  /* For example, a 48000 Hz device timed against a 24,000,000-tick-per-second host clock gives 500
     ticks per frame. */
  Float64 mDeviceHostTicksPerFrame;
} AudioServerPlugInIOCycleInfo;

/* The services the server offers a driver. */
typedef struct AudioServerPlugInHostInterface AudioServerPlugInHostInterface;
/* The host ref points straight at the constant table, one level of indirection, unlike the driver
   ref, which has two. */
typedef const AudioServerPlugInHostInterface* AudioServerPlugInHostRef;
struct AudioServerPlugInHostInterface {
  /* `addresses` must point at numberAddresses consecutive entries; a count of 3 reads three
     addresses. */
  OSStatus (*PropertiesChanged)(AudioServerPlugInHostRef host, AudioObjectID objectID, UInt32 numberAddresses,
                                const AudioObjectPropertyAddress* addresses);
  /* By the Core Foundation copy rule, the object written to outData belongs to the caller, who
     must release it. */
  OSStatus (*CopyFromStorage)(AudioServerPlugInHostRef host, CFStringRef key, CFTypeRef* outData);
  OSStatus (*WriteToStorage)(AudioServerPlugInHostRef host, CFStringRef key, CFTypeRef data);
  OSStatus (*DeleteFromStorage)(AudioServerPlugInHostRef host, CFStringRef key);
  /* changeAction and changeInfo match in type the arguments of the driver's
     PerformDeviceConfigurationChange and AbortDeviceConfigurationChange slots. */
  OSStatus (*RequestDeviceConfigurationChange)(AudioServerPlugInHostRef host, AudioObjectID deviceObjectID,
                                               UInt64 changeAction, void* changeInfo);
};

/* A driver reference points at a pointer to its function table (the COM convention of CFPlugIn). */
typedef struct AudioServerPlugInDriverInterface AudioServerPlugInDriverInterface;
/* Calls go through two dereferences, as in (*driver)->Initialize(driver, host): the ref is
   followed to the table, and the ref itself is passed as the first argument. */
typedef AudioServerPlugInDriverInterface** AudioServerPlugInDriverRef;

/* The driver's function table, in slot order after the three IUnknown entries. */
struct AudioServerPlugInDriverInterface {
  /* Expands to the reserved pointer plus QueryInterface, AddRef and Release. The order of these
     slots is the layout callers index by, so inserting or reordering one shifts every later slot. */
  IUNKNOWN_C_GUTS;
  /* Initialize is the only slot that receives the host ref, so a driver must keep it to call
     PropertiesChanged or the storage functions later. */
  OSStatus (*Initialize)(AudioServerPlugInDriverRef driver, AudioServerPlugInHostRef host);
  /* The ID written to outDeviceObjectID is the deviceObjectID that DestroyDevice, the client calls
     and the I/O calls then take. */
  OSStatus (*CreateDevice)(AudioServerPlugInDriverRef driver, CFDictionaryRef description,
                           const AudioServerPlugInClientInfo* clientInfo, AudioObjectID* outDeviceObjectID);
  OSStatus (*DestroyDevice)(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID);
  OSStatus (*AddDeviceClient)(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID,
                              const AudioServerPlugInClientInfo* clientInfo);
  OSStatus (*RemoveDeviceClient)(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID,
                                 const AudioServerPlugInClientInfo* clientInfo);
  OSStatus (*PerformDeviceConfigurationChange)(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID,
                                               UInt64 changeAction, void* changeInfo);
  OSStatus (*AbortDeviceConfigurationChange)(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID,
                                             UInt64 changeAction, void* changeInfo);
  /* HasProperty returns a Boolean, so unlike the other property calls, which return OSStatus, it
     cannot report an error. */
  Boolean (*HasProperty)(AudioServerPlugInDriverRef driver, AudioObjectID objectID, pid_t clientProcessID,
                         const AudioObjectPropertyAddress* address);
  OSStatus (*IsPropertySettable)(AudioServerPlugInDriverRef driver, AudioObjectID objectID, pid_t clientProcessID,
                                 const AudioObjectPropertyAddress* address, Boolean* outIsSettable);
  /* A caller can ask for the size here, allocate that many bytes, and pass the size as inDataSize
     to GetPropertyData, which reports the bytes it wrote through outDataSize. */
  OSStatus (*GetPropertyDataSize)(AudioServerPlugInDriverRef driver, AudioObjectID objectID, pid_t clientProcessID,
                                  const AudioObjectPropertyAddress* address, UInt32 qualifierDataSize,
                                  const void* qualifierData, UInt32* outDataSize);
  OSStatus (*GetPropertyData)(AudioServerPlugInDriverRef driver, AudioObjectID objectID, pid_t clientProcessID,
                              const AudioObjectPropertyAddress* address, UInt32 qualifierDataSize,
                              const void* qualifierData, UInt32 inDataSize, UInt32* outDataSize, void* outData);
  OSStatus (*SetPropertyData)(AudioServerPlugInDriverRef driver, AudioObjectID objectID, pid_t clientProcessID,
                              const AudioObjectPropertyAddress* address, UInt32 qualifierDataSize,
                              const void* qualifierData, UInt32 inDataSize, const void* inData);
  /* StartIO and StopIO take the device and client ID, so starting and stopping are tracked per
     client of a device. */
  OSStatus (*StartIO)(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID, UInt32 clientID);
  OSStatus (*StopIO)(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID, UInt32 clientID);
  /* All three results come back through out pointers; the OSStatus reports only success or
     failure. */
  OSStatus (*GetZeroTimeStamp)(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID, UInt32 clientID,
                               Float64* outSampleTime, UInt64* outHostTime, UInt64* outSeed);
  OSStatus (*WillDoIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID, UInt32 clientID,
                                UInt32 operationID, Boolean* outWillDo, Boolean* outWillDoInPlace);
  OSStatus (*BeginIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID, UInt32 clientID,
                               UInt32 operationID, UInt32 ioBufferFrameSize,
                               const AudioServerPlugInIOCycleInfo* ioCycleInfo);
  /* DoIOOperation is the only I/O slot that takes a stream ID and buffers. BeginIOOperation and
     EndIOOperation, which lack them, bracket its calls for a device and client. */
  OSStatus (*DoIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID,
                            AudioObjectID streamObjectID, UInt32 clientID, UInt32 operationID, UInt32 ioBufferFrameSize,
                            const AudioServerPlugInIOCycleInfo* ioCycleInfo, void* ioMainBuffer,
                            void* ioSecondaryBuffer);
  OSStatus (*EndIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID deviceObjectID, UInt32 clientID,
                             UInt32 operationID, UInt32 ioBufferFrameSize,
                             const AudioServerPlugInIOCycleInfo* ioCycleInfo);
};

#ifdef __cplusplus
}
#endif
