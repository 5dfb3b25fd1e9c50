/* Stand-in for the audio hardware layer: the system object, devices, processes, taps, aggregate
   devices and I/O procedures, answered by the simulated system (simulated_mac/simulation). */
#pragma once

#include <CoreAudio/AudioHardwareBase.h>
#include <CoreFoundation/CFDictionary.h>

#ifdef __cplusplus
/* In C++ this is the real class from CATapDescription.h, declared here only so the C prototypes
   below can take a pointer to it without including that header. */
class CATapDescription;
extern "C" {
#else
/* C code sees the same name as an incomplete struct, so it can pass the pointer along but never
   look inside it. */
typedef struct CATapDescription CATapDescription;
#endif

/* Properties of the system object. */
enum {
  /* Every selector is a four-character code built with TOVALI_FOURCC. This one has the same code
     as kAudioPlugInPropertyDeviceList, so a selector only means something together with the class
     of the object it is asked of. */
  kAudioHardwarePropertyDevices = TOVALI_FOURCC('d', 'e', 'v', '#'),
  kAudioHardwarePropertyDefaultInputDevice = TOVALI_FOURCC('d', 'I', 'n', ' '),
  kAudioHardwarePropertyDefaultOutputDevice = TOVALI_FOURCC('d', 'O', 'u', 't'),
  kAudioHardwarePropertyDefaultSystemOutputDevice = TOVALI_FOURCC('s', 'O', 'u', 't'),
  /* Has the same code as kAudioPlugInPropertyTranslateUIDToDevice in AudioHardwareBase.h. */
  kAudioHardwarePropertyTranslateUIDToDevice = TOVALI_FOURCC('u', 'i', 'd', 'd'),
  kAudioHardwarePropertyProcessObjectList = TOVALI_FOURCC('p', 'r', 's', '#'),
  kAudioHardwarePropertyTranslatePIDToProcessObject = TOVALI_FOURCC('i', 'd', '2', 'p'),
  kAudioHardwarePropertyTapList = TOVALI_FOURCC('t', 'p', 's', '#'),
  kAudioHardwarePropertyTranslateUIDToTap = TOVALI_FOURCC('u', 'i', 'd', 't'),
};

/* Properties of a process object. */
enum {
  kAudioProcessPropertyPID = TOVALI_FOURCC('p', 'p', 'i', 'd'),
  kAudioProcessPropertyBundleID = TOVALI_FOURCC('p', 'b', 'i', 'd'),
  kAudioProcessPropertyDevices = TOVALI_FOURCC('p', 'd', 'v', '#'),
  kAudioProcessPropertyIsRunning = TOVALI_FOURCC('p', 'i', 'r', '?'),
  kAudioProcessPropertyIsRunningInput = TOVALI_FOURCC('p', 'i', 'r', 'i'),
  kAudioProcessPropertyIsRunningOutput = TOVALI_FOURCC('p', 'i', 'r', 'o'),
};

/* Properties of a tap. */
enum {
  kAudioTapPropertyUID = TOVALI_FOURCC('t', 'u', 'i', 'd'),
  kAudioTapPropertyDescription = TOVALI_FOURCC('t', 'd', 's', 'c'),
  kAudioTapPropertyFormat = TOVALI_FOURCC('t', 'f', 'm', 't'),
};

/* Properties of an aggregate device. */
enum {
  /* Has the same code as kAudioDeviceTransportTypeAggregate. One names a property and the other is
     a transport-type value. */
  kAudioAggregateDevicePropertyFullSubDeviceList = TOVALI_FOURCC('g', 'r', 'u', 'p'),
  kAudioAggregateDevicePropertyActiveSubDeviceList = TOVALI_FOURCC('a', 'g', 'r', 'p'),
  kAudioAggregateDevicePropertyComposition = TOVALI_FOURCC('a', 'c', 'o', 'm'),
  kAudioAggregateDevicePropertyTapList = TOVALI_FOURCC('t', 'a', 'p', '#'),
  kAudioAggregateDevicePropertySubTapList = TOVALI_FOURCC('a', 't', 'a', 'p'),
};

/* Keys of an aggregate device description. */
#define kAudioAggregateDeviceNameKey "name"
/* The description keys are plain C string literals, not CFStrings. kAudioAggregateDeviceUIDKey and
   kAudioSubTapUIDKey are the same text, so only the level of the description they appear at tells
   them apart. */
#define kAudioAggregateDeviceUIDKey "uid"
#define kAudioAggregateDeviceIsPrivateKey "private"
#define kAudioAggregateDeviceIsStackedKey "stacked"
#define kAudioAggregateDeviceTapAutoStartKey "tapautostart"
#define kAudioAggregateDeviceSubDeviceListKey "subdevices"
#define kAudioAggregateDeviceTapListKey "taps"
#define kAudioAggregateDeviceMainSubDeviceKey "master"
#define kAudioAggregateDeviceClockDeviceKey "clock"
#define kAudioSubTapUIDKey "uid"
#define kAudioSubTapDriftCompensationKey "drift"

/* A single Boolean cannot tell an unknown object apart from an unknown property on a known object. */
Boolean AudioObjectHasProperty(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress);
OSStatus AudioObjectIsPropertySettable(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                       Boolean* outIsSettable);
/* Because lists are cut to the whole entries that fit, a list that grows between this call and
   AudioObjectGetPropertyData comes back shorter rather than failing. */
OSStatus AudioObjectGetPropertyDataSize(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                        UInt32 inQualifierDataSize, const void* inQualifierData, UInt32* outDataSize);
/* Lists are answered as far as *ioDataSize has room (whole entries), which is stored back; other values
   need their full size ('!siz' otherwise). String values are new CFStrings that the caller releases. */
OSStatus AudioObjectGetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                    UInt32 inQualifierDataSize, const void* inQualifierData, UInt32* ioDataSize,
                                    void* outData);
OSStatus AudioObjectSetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                    UInt32 inQualifierDataSize, const void* inQualifierData, UInt32 inDataSize,
                                    const void* inData);

/* The device and the current time come first, then the input buffers with their time, then the
   output buffers to fill with their time, and last the client pointer. */
typedef OSStatus (*AudioDeviceIOProc)(AudioObjectID inDevice, const AudioTimeStamp* inNow,
                                      const AudioBufferList* inInputData, const AudioTimeStamp* inInputTime,
                                      AudioBufferList* outOutputData, const AudioTimeStamp* inOutputTime,
                                      void* inClientData);
/* An IOProc id is the same pointer type as the procedure itself, so it serves only as a handle to
   pass back to Start, Stop and Destroy. */
typedef AudioDeviceIOProc AudioDeviceIOProcID;

OSStatus AudioDeviceCreateIOProcID(AudioObjectID inDevice, AudioDeviceIOProc inProc, void* inClientData,
                                   AudioDeviceIOProcID* outIOProcID);
OSStatus AudioDeviceDestroyIOProcID(AudioObjectID inDevice, AudioDeviceIOProcID inIOProcID);
/* Start and Stop take the id that AudioDeviceCreateIOProcID wrote out. */
OSStatus AudioDeviceStart(AudioObjectID inDevice, AudioDeviceIOProcID inProcID);
OSStatus AudioDeviceStop(AudioObjectID inDevice, AudioDeviceIOProcID inProcID);

/* The description is a CFDictionary keyed by the kAudioAggregateDevice key strings defined above. */
OSStatus AudioHardwareCreateAggregateDevice(CFDictionaryRef inDescription, AudioObjectID* outDeviceID);
OSStatus AudioHardwareDestroyAggregateDevice(AudioObjectID inDeviceID);
/* Per CATapDescription.h, the created tap's UID is the description's UUIDString. The description
   stays reference counted and is released with release(). */
OSStatus AudioHardwareCreateProcessTap(CATapDescription* inDescription, AudioObjectID* outTapID);
OSStatus AudioHardwareDestroyProcessTap(AudioObjectID inTapID);

#ifdef __cplusplus
}
#endif
