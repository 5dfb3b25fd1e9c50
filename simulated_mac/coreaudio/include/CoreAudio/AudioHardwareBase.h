/* Stand-in for the audio object model's base: ids, property addresses, status codes, the selectors,
   scopes and class ids of objects, plug-ins, boxes, devices and streams. */
#pragma once

#include <CoreAudio/CoreAudioTypes.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Object ids, class ids, selectors, scopes and elements are all plain 32-bit values, so the
   compiler will not catch one passed where another is meant. AudioDeviceID and AudioStreamID are
   just object ids. */
typedef UInt32 AudioObjectID;
typedef UInt32 AudioClassID;
typedef UInt32 AudioObjectPropertySelector;
typedef UInt32 AudioObjectPropertyScope;
typedef UInt32 AudioObjectPropertyElement;
typedef AudioObjectID AudioDeviceID;
typedef AudioObjectID AudioStreamID;
typedef UInt32 AudioDevicePropertyID;

/* Names one property of one object. The selector picks the property, the scope picks one of the
   scope codes below, and the element picks a sub-part, where kAudioObjectPropertyElementMain (0)
   is the main one. */
typedef struct AudioObjectPropertyAddress {
  AudioObjectPropertySelector mSelector;
  AudioObjectPropertyScope mScope;
  AudioObjectPropertyElement mElement;
} AudioObjectPropertyAddress;

/* Status codes. */
enum {
  /* Only success is zero, and every failure here is a four-character code, so a nonzero test
     catches all of them. kAudio_ParamError and kAudio_MemFullError in CoreAudioTypes.h are
     negative numbers instead. */
  kAudioHardwareNoError = 0,
  kAudioHardwareNotRunningError = TOVALI_FOURCC('s', 't', 'o', 'p'),
  kAudioHardwareUnspecifiedError = TOVALI_FOURCC('w', 'h', 'a', 't'),
  kAudioHardwareUnknownPropertyError = TOVALI_FOURCC('w', 'h', 'o', '?'),
  /* This is the '!siz' that AudioObjectGetPropertyData returns when a buffer for a non-list value
     is smaller than the full value. */
  kAudioHardwareBadPropertySizeError = TOVALI_FOURCC('!', 's', 'i', 'z'),
  kAudioHardwareIllegalOperationError = TOVALI_FOURCC('n', 'o', 'p', 'e'),
  kAudioHardwareBadObjectError = TOVALI_FOURCC('!', 'o', 'b', 'j'),
  kAudioHardwareBadDeviceError = TOVALI_FOURCC('!', 'd', 'e', 'v'),
  kAudioHardwareBadStreamError = TOVALI_FOURCC('!', 's', 't', 'r'),
  kAudioHardwareUnsupportedOperationError = TOVALI_FOURCC('u', 'n', 'o', 'p'),
  kAudioHardwareNotReadyError = TOVALI_FOURCC('n', 'r', 'd', 'y'),
  kAudioDeviceUnsupportedFormatError = TOVALI_FOURCC('!', 'd', 'a', 't'),
  kAudioDevicePermissionsError = TOVALI_FOURCC('!', 'h', 'o', 'g'),
};

/* Well-known objects. */
enum {
  /* kAudioObjectUnknown (0) is the id to test a returned id against. The system object has the
     fixed id 1, and that is where the kAudioHardwareProperty selectors are asked. */
  kAudioObjectUnknown = 0,
  kAudioObjectSystemObject = 1,
};

/* Scopes and elements. */
enum {
  kAudioObjectPropertyScopeGlobal = TOVALI_FOURCC('g', 'l', 'o', 'b'),
  kAudioObjectPropertyScopeInput = TOVALI_FOURCC('i', 'n', 'p', 't'),
  kAudioObjectPropertyScopeOutput = TOVALI_FOURCC('o', 'u', 't', 'p'),
  kAudioObjectPropertyScopePlayThrough = TOVALI_FOURCC('p', 't', 'r', 'u'),
  /* The scope wildcard and the selector wildcard are one code, used in different fields of an
     address. */
  kAudioObjectPropertyScopeWildcard = TOVALI_FOURCC('*', '*', '*', '*'),
  kAudioObjectPropertySelectorWildcard = TOVALI_FOURCC('*', '*', '*', '*'),
  /* Main and Master are two names for element 0. */
  kAudioObjectPropertyElementMain = 0,
  kAudioObjectPropertyElementMaster = 0,
};
/* The element wildcard is all ones and is a macro because 0xFFFFFFFF does not fit in an int, and C
   needs enum constants to be int-representable. The four-character codes above stay below that
   limit because each of their bytes is an ASCII character with the top bit clear. */
#define kAudioObjectPropertyElementWildcard ((AudioObjectPropertyElement)0xFFFFFFFFU)

/* Class ids. */
enum {
  /* Class ids let a caller tell which group of selectors below applies to an object. This matters
     because the same code can name different properties on different classes. */
  kAudioObjectClassID = TOVALI_FOURCC('a', 'o', 'b', 'j'),
  kAudioPlugInClassID = TOVALI_FOURCC('a', 'p', 'l', 'g'),
  kAudioBoxClassID = TOVALI_FOURCC('a', 'b', 'o', 'x'),
  kAudioDeviceClassID = TOVALI_FOURCC('a', 'd', 'e', 'v'),
  kAudioStreamClassID = TOVALI_FOURCC('a', 's', 't', 'r'),
  kAudioControlClassID = TOVALI_FOURCC('a', 'c', 't', 'l'),
  kAudioSystemObjectClassID = TOVALI_FOURCC('a', 's', 'y', 's'),
  kAudioAggregateDeviceClassID = TOVALI_FOURCC('a', 'a', 'g', 'g'),
  kAudioProcessClassID = TOVALI_FOURCC('c', 'l', 'n', 't'),
  kAudioTapClassID = TOVALI_FOURCC('t', 'c', 'l', 's'),
};

/* Properties of every object. */
enum {
  /* No code in this group is reused by the class-specific groups below, so these can be asked of
     any object without clashing. */
  kAudioObjectPropertyBaseClass = TOVALI_FOURCC('b', 'c', 'l', 's'),
  kAudioObjectPropertyClass = TOVALI_FOURCC('c', 'l', 'a', 's'),
  kAudioObjectPropertyOwner = TOVALI_FOURCC('s', 't', 'd', 'v'),
  kAudioObjectPropertyName = TOVALI_FOURCC('l', 'n', 'a', 'm'),
  kAudioObjectPropertyModelName = TOVALI_FOURCC('l', 'm', 'o', 'd'),
  kAudioObjectPropertyManufacturer = TOVALI_FOURCC('l', 'm', 'a', 'k'),
  kAudioObjectPropertyOwnedObjects = TOVALI_FOURCC('o', 'w', 'n', 'd'),
  kAudioObjectPropertyIdentify = TOVALI_FOURCC('i', 'd', 'e', 'n'),
  kAudioObjectPropertySerialNumber = TOVALI_FOURCC('s', 'n', 'u', 'm'),
  kAudioObjectPropertyFirmwareVersion = TOVALI_FOURCC('f', 'w', 'v', 'n'),
  kAudioObjectPropertyControlList = TOVALI_FOURCC('c', 't', 'r', 'l'),
};

/* Properties of a plug-in. */
enum {
  /* The device list and UID translation use the same codes as the system object's
     kAudioHardwarePropertyDevices and kAudioHardwarePropertyTranslateUIDToDevice. */
  kAudioPlugInPropertyBundleID = TOVALI_FOURCC('p', 'i', 'i', 'd'),
  kAudioPlugInPropertyDeviceList = TOVALI_FOURCC('d', 'e', 'v', '#'),
  kAudioPlugInPropertyTranslateUIDToDevice = TOVALI_FOURCC('u', 'i', 'd', 'd'),
  kAudioPlugInPropertyBoxList = TOVALI_FOURCC('b', 'o', 'x', '#'),
  kAudioPlugInPropertyTranslateUIDToBox = TOVALI_FOURCC('u', 'i', 'd', 'b'),
};

/* Properties of a box. */
enum {
  kAudioBoxPropertyBoxUID = TOVALI_FOURCC('b', 'u', 'i', 'd'),
  /* Has the same code as kAudioDevicePropertyTransportType. */
  kAudioBoxPropertyTransportType = TOVALI_FOURCC('t', 'r', 'a', 'n'),
  kAudioBoxPropertyHasAudio = TOVALI_FOURCC('b', 'h', 'a', 'u'),
  kAudioBoxPropertyHasVideo = TOVALI_FOURCC('b', 'h', 'v', 'i'),
  kAudioBoxPropertyHasMIDI = TOVALI_FOURCC('b', 'h', 'm', 'i'),
  kAudioBoxPropertyIsProtected = TOVALI_FOURCC('b', 'p', 'r', 'o'),
  kAudioBoxPropertyAcquired = TOVALI_FOURCC('b', 'x', 'o', 'n'),
  kAudioBoxPropertyAcquisitionFailed = TOVALI_FOURCC('b', 'x', 'o', 'f'),
  kAudioBoxPropertyDeviceList = TOVALI_FOURCC('b', 'd', 'v', '#'),
};

/* Properties of a device. */
enum {
  /* The fourth character of this code is a space. */
  kAudioDevicePropertyDeviceUID = TOVALI_FOURCC('u', 'i', 'd', ' '),
  kAudioDevicePropertyModelUID = TOVALI_FOURCC('m', 'u', 'i', 'd'),
  kAudioDevicePropertyTransportType = TOVALI_FOURCC('t', 'r', 'a', 'n'),
  kAudioDevicePropertyRelatedDevices = TOVALI_FOURCC('a', 'k', 'i', 'n'),
  kAudioDevicePropertyClockDomain = TOVALI_FOURCC('c', 'l', 'k', 'd'),
  kAudioDevicePropertyDeviceIsAlive = TOVALI_FOURCC('l', 'i', 'v', 'n'),
  kAudioDevicePropertyDeviceIsRunning = TOVALI_FOURCC('g', 'o', 'i', 'n'),
  kAudioDevicePropertyDeviceCanBeDefaultDevice = TOVALI_FOURCC('d', 'f', 'l', 't'),
  kAudioDevicePropertyDeviceCanBeDefaultSystemDevice = TOVALI_FOURCC('s', 'f', 'l', 't'),
  /* kAudioDevicePropertyLatency and kAudioStreamPropertyLatency are one code, told apart only by
     the class of the object asked. */
  kAudioDevicePropertyLatency = TOVALI_FOURCC('l', 't', 'n', 'c'),
  kAudioDevicePropertyStreams = TOVALI_FOURCC('s', 't', 'm', '#'),
  kAudioDevicePropertySafetyOffset = TOVALI_FOURCC('s', 'a', 'f', 't'),
  kAudioDevicePropertyNominalSampleRate = TOVALI_FOURCC('n', 's', 'r', 't'),
  kAudioDevicePropertyAvailableNominalSampleRates = TOVALI_FOURCC('n', 's', 'r', '#'),
  kAudioDevicePropertyIsHidden = TOVALI_FOURCC('h', 'i', 'd', 'n'),
  kAudioDevicePropertyPreferredChannelsForStereo = TOVALI_FOURCC('d', 'c', 'h', '2'),
  kAudioDevicePropertyBufferFrameSize = TOVALI_FOURCC('f', 's', 'i', 'z'),
  kAudioDevicePropertyStreamConfiguration = TOVALI_FOURCC('s', 'l', 'a', 'y'),
};

/* Transport types. */
enum {
  /* Unknown is 0 rather than a four-character code, so a zeroed field reads as unknown. Aggregate
     has the same code as kAudioAggregateDevicePropertyFullSubDeviceList. */
  kAudioDeviceTransportTypeUnknown = 0,
  kAudioDeviceTransportTypeBuiltIn = TOVALI_FOURCC('b', 'l', 't', 'n'),
  kAudioDeviceTransportTypeAggregate = TOVALI_FOURCC('g', 'r', 'u', 'p'),
  kAudioDeviceTransportTypeVirtual = TOVALI_FOURCC('v', 'i', 'r', 't'),
  /* The trailing space pads the code to four characters. */
  kAudioDeviceTransportTypeUSB = TOVALI_FOURCC('u', 's', 'b', ' '),
};

/* Properties of a stream. */
enum {
  kAudioStreamPropertyIsActive = TOVALI_FOURCC('s', 'a', 'c', 't'),
  kAudioStreamPropertyDirection = TOVALI_FOURCC('s', 'd', 'i', 'r'),
  kAudioStreamPropertyTerminalType = TOVALI_FOURCC('t', 'e', 'r', 'm'),
  kAudioStreamPropertyStartingChannel = TOVALI_FOURCC('s', 'c', 'h', 'n'),
  kAudioStreamPropertyLatency = TOVALI_FOURCC('l', 't', 'n', 'c'),
  kAudioStreamPropertyVirtualFormat = TOVALI_FOURCC('s', 'f', 'm', 't'),
  kAudioStreamPropertyAvailableVirtualFormats = TOVALI_FOURCC('s', 'f', 'm', 'a'),
  kAudioStreamPropertyPhysicalFormat = TOVALI_FOURCC('p', 'f', 't', ' '),
  kAudioStreamPropertyAvailablePhysicalFormats = TOVALI_FOURCC('p', 'f', 't', 'a'),
};

/* Terminal types are 0 for unknown, or a four-character code for each known kind. */
enum {
  kAudioStreamTerminalTypeUnknown = 0,
  kAudioStreamTerminalTypeMicrophone = TOVALI_FOURCC('m', 'i', 'c', 'r'),
};

#ifdef __cplusplus
}
#endif
