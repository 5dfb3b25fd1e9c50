/* Stand-in for the AudioToolbox calls the application makes: the voice-processing output unit. */
#pragma once

#include <CoreAudio/AudioHardwareBase.h>
#include <CoreAudio/CoreAudioTypes.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Both are opaque pointers: a component points at a static record, and an instance points at a
   heap Unit. */
typedef struct OpaqueAudioComponent* AudioComponent;
typedef struct ComponentInstanceRecord* AudioComponentInstance;
/* The same type as an instance, so an instance from AudioComponentInstanceNew is passed directly
   to every AudioUnit call. */
typedef AudioComponentInstance AudioUnit;

/* In AudioComponentFindNext a zero type, subtype or manufacturer acts as a wildcard.
   componentFlags and componentFlagsMask are never compared. */
typedef struct AudioComponentDescription {
  OSType componentType;
  OSType componentSubType;
  OSType componentManufacturer;
  UInt32 componentFlags;
  UInt32 componentFlagsMask;
} AudioComponentDescription;

/* The codes the two offered components carry; a search must use these values, or zero, to find
   them. */
enum {
  kAudioUnitType_Output = TOVALI_FOURCC('a', 'u', 'o', 'u'),
  kAudioUnitSubType_VoiceProcessingIO = TOVALI_FOURCC('v', 'p', 'i', 'o'),
  kAudioUnitSubType_HALOutput = TOVALI_FOURCC('a', 'h', 'a', 'l'),
  kAudioUnitManufacturer_Apple = TOVALI_FOURCC('a', 'p', 'p', 'l'),
};

typedef UInt32 AudioUnitPropertyID;
typedef UInt32 AudioUnitScope;
typedef UInt32 AudioUnitElement;
typedef UInt32 AudioUnitRenderActionFlags;

/* Only Input scope with element 1 and Output scope with element 0 are accepted for EnableIO. Start
   reads the input callback only from Global scope. */
enum {
  kAudioUnitScope_Global = 0,
  kAudioUnitScope_Input = 1,
  kAudioUnitScope_Output = 2,
};

/* AudioUnitSetProperty accepts only the ids listed here and returns kAudioUnitErr_InvalidProperty
   for any other. */
enum {
  kAudioUnitProperty_StreamFormat = 8,
  kAudioUnitProperty_MaximumFramesPerSlice = 14,
  kAudioOutputUnitProperty_CurrentDevice = 2000,
  kAudioOutputUnitProperty_EnableIO = 2003,
  kAudioOutputUnitProperty_SetInputCallback = 2005,
  kAUVoiceIOProperty_BypassVoiceProcessing = 2100,
  kAUVoiceIOProperty_VoiceProcessingEnableAGC = 2101,
  kAUVoiceIOProperty_MuteOutput = 2104,
  kAUVoiceIOProperty_OtherAudioDuckingConfiguration = 2108,
};

/* The unit calls return InvalidProperty, InvalidElement, NoConnection, Uninitialized and
   InvalidPropertyValue; the other codes are declared but are not returned by the unit calls. */
enum {
  kAudioUnitErr_InvalidProperty = -10879,
  kAudioUnitErr_InvalidParameter = -10878,
  kAudioUnitErr_InvalidElement = -10877,
  kAudioUnitErr_NoConnection = -10876,
  kAudioUnitErr_FailedInitialization = -10875,
  kAudioUnitErr_Uninitialized = -10867,
  kAudioUnitErr_InvalidScope = -10866,
  kAudioUnitErr_PropertyNotWritable = -10865,
  kAudioUnitErr_CannotDoInCurrentContext = -10863,
  kAudioUnitErr_InvalidPropertyValue = -10851,
  kAudioComponentErr_InstanceInvalidated = -66749,
};

/* AudioUnitSetProperty checks only the size of the ducking configuration; neither the flag nor the
   level is inspected or acted on. */
typedef UInt32 AUVoiceIOOtherAudioDuckingLevel;
enum {
  kAUVoiceIOOtherAudioDuckingLevelDefault = 0,
  kAUVoiceIOOtherAudioDuckingLevelMin = 10,
  kAUVoiceIOOtherAudioDuckingLevelMid = 20,
  kAUVoiceIOOtherAudioDuckingLevelMax = 30,
};
typedef struct AUVoiceIOOtherAudioDuckingConfiguration {
  Boolean mEnableAdvancedDucking;
  AUVoiceIOOtherAudioDuckingLevel mDuckingLevel;
} AUVoiceIOOtherAudioDuckingConfiguration;

/* The running unit calls this with bus 1, the buffer's frame count and a null ioData. */
typedef OSStatus (*AURenderCallback)(void* inRefCon, AudioUnitRenderActionFlags* ioActionFlags,
                                     const AudioTimeStamp* inTimeStamp, UInt32 inBusNumber, UInt32 inNumberFrames,
                                     AudioBufferList* ioData);
typedef struct AURenderCallbackStruct {
  AURenderCallback inputProc;
  void* inputProcRefCon;
} AURenderCallbackStruct;

/* NULL when no component matches (or a fault says so). */
AudioComponent AudioComponentFindNext(AudioComponent inComponent, const AudioComponentDescription* inDesc);
/* Any non-null component produces the same kind of unit; *outInstance is null on failure. */
OSStatus AudioComponentInstanceNew(AudioComponent inComponent, AudioComponentInstance* outInstance);
/* Stops the unit first; after it returns no callback runs. */
OSStatus AudioComponentInstanceDispose(AudioComponentInstance inInstance);

OSStatus AudioUnitSetProperty(AudioUnit inUnit, AudioUnitPropertyID inID, AudioUnitScope inScope,
                              AudioUnitElement inElement, const void* inData, UInt32 inDataSize);
OSStatus AudioUnitGetProperty(AudioUnit inUnit, AudioUnitPropertyID inID, AudioUnitScope inScope,
                              AudioUnitElement inElement, void* outData, UInt32* ioDataSize);
/* Initialize fails with NoConnection unless an input device can be resolved; Uninitialize also
   stops the I/O thread. */
OSStatus AudioUnitInitialize(AudioUnit inUnit);
OSStatus AudioUnitUninitialize(AudioUnit inUnit);
/* Start needs an initialized unit and returns 0 if already running; Stop leaves the unit
   initialized. */
OSStatus AudioOutputUnitStart(AudioUnit ci);
OSStatus AudioOutputUnitStop(AudioUnit ci);
/* Renders the input device on bus 1 into ioData's first buffer (mono float32). */
OSStatus AudioUnitRender(AudioUnit inUnit, AudioUnitRenderActionFlags* ioActionFlags, const AudioTimeStamp* inTimeStamp,
                         UInt32 inOutputBusNumber, UInt32 inNumberFrames, AudioBufferList* ioData);

#ifdef __cplusplus
}
#endif
