// The properties of the four objects. Every answer is a constant except the device's running state.
#include <cstring>
#include <optional>

#include "driver/driver.h"

namespace tovali::driver {
namespace {

// Identity strings the plug-in, box, device and stream report; kBoxUID and kDeviceUID are also the
// UIDs that the two Translate properties compare a caller's string against.
#define kManufacturer CFSTR("Corvantide Inc.")
#define kName CFSTR("Tovali Virtual Mic")
#define kBoxUID CFSTR("TovaliVirtualMic_Box_UID")
#define kDeviceUID CFSTR("TovaliVirtualMic_UID")
#define kModelUID CFSTR("com.corvantide.tovali.audio.model")
#define kSerialNumber CFSTR("00000001")
#define kFirmwareVersion CFSTR("1.0")
#define kResourceBundle CFSTR("")

// The one stream format, with fields in AudioStreamBasicDescription order: packed 32-bit float
// linear PCM, one channel, one frame per packet, and 4 bytes per packet and per frame.
constexpr AudioStreamBasicDescription kFormat{
    kSampleRate, kAudioFormatLinearPCM, kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked, 4, 1, 4, 1, 32, 0};
// The available formats are that same format at one rate, so the minimum and maximum of the range
// are both kSampleRate.
constexpr AudioStreamRangedDescription kRangedFormat{kFormat, {kSampleRate, kSampleRate}};
constexpr AudioValueRange kRateRange{kSampleRate, kSampleRate};

// A Kind fixes both the byte size of a property and how TovaliGetPropertyData writes it: Running
// is read live, Id is a list of one object, EmptyList writes nothing, and Translate looks a UID up
// instead of returning a stored value.
enum class Kind { U32, Running, Id, EmptyList, F64, String, Format, RangedFormat, Range, Translate };

// The answer to one selector, built fresh by the *_property functions on each call; Format,
// RangedFormat and Range carry no data here because their bytes come from the file's constants.
struct Property {
  Kind kind;
  uint32_t value = 0;          // U32, Id (the one entry of a list); for Translate the ID a match gives
  CFStringRef text = nullptr;  // String; for Translate the UID to match
  // The value of an F64 property; the other kinds leave it at 0.
  double f64 = 0;
};

// Gives the size for both TovaliGetPropertyDataSize and the buffer check in TovaliGetPropertyData.
// For example, an Id list holds one 4-byte AudioObjectID, while EmptyList is 0 bytes, so any
// buffer size passes and nothing is written.
uint32_t size_of(const Property& p) {
  switch (p.kind) {
    case Kind::U32:
    case Kind::Running:
    case Kind::Id:
    case Kind::Translate: return 4;
    case Kind::EmptyList: return 0;
    case Kind::F64: return 8;
    case Kind::String: return sizeof(CFStringRef);
    case Kind::Format: return sizeof(AudioStreamBasicDescription);
    case Kind::RangedFormat: return sizeof(AudioStreamRangedDescription);
    case Kind::Range: return sizeof(AudioValueRange);
  }
  // Reached only if a kind falls outside the enumerators.
  return 0;
}

Property u32(uint32_t v) { return {Kind::U32, v}; }
Property id_list(AudioObjectID id) { return {Kind::Id, id}; }
Property text(CFStringRef t) { return {Kind::String, 0, t}; }
// Shared by every empty list: the box's owned objects, the device's control list and its
// output-scope streams.
constexpr Property kEmpty{Kind::EmptyList};

// Answers for the plug-in object. A selector not listed gives std::nullopt, which
// TovaliHasProperty reports as false and the two Get calls report as an unknown property.
std::optional<Property> plug_in_property(AudioObjectPropertySelector s) {
  switch (s) {
    case kAudioObjectPropertyBaseClass: return u32(kAudioObjectClassID);
    case kAudioObjectPropertyClass: return u32(kAudioPlugInClassID);
    case kAudioObjectPropertyOwner: return u32(kAudioObjectUnknown);
    case kAudioObjectPropertyManufacturer: return text(kManufacturer);
    // The box is both the plug-in's only owned object and its box list, while the device hangs
    // under the box through the box's device list.
    case kAudioObjectPropertyOwnedObjects:
    case kAudioPlugInPropertyBoxList: return id_list(kObjectBox);
    // Matching kBoxUID yields kObjectBox; the comparison itself is done in TovaliGetPropertyData
    // with the caller's qualifier.
    case kAudioPlugInPropertyTranslateUIDToBox: return Property{Kind::Translate, kObjectBox, kBoxUID};
    case kAudioPlugInPropertyDeviceList: return id_list(kObjectDevice);
    case kAudioPlugInPropertyTranslateUIDToDevice: return Property{Kind::Translate, kObjectDevice, kDeviceUID};
    case kAudioPlugInPropertyResourceBundle: return text(kResourceBundle);
  }
  return std::nullopt;
}

// Answers for the box. Every value is constant, including the three that TovaliIsPropertySettable
// reports as settable.
std::optional<Property> box_property(AudioObjectPropertySelector s) {
  switch (s) {
    case kAudioObjectPropertyBaseClass: return u32(kAudioObjectClassID);
    case kAudioObjectPropertyClass: return u32(kAudioBoxClassID);
    case kAudioObjectPropertyOwner: return u32(kObjectPlugIn);
    case kAudioObjectPropertyName: return text(kName);
    case kAudioObjectPropertyManufacturer: return text(kManufacturer);
    // The box owns nothing even though its device list names the device.
    case kAudioObjectPropertyOwnedObjects: return kEmpty;
    case kAudioObjectPropertyIdentify: return u32(0);
    case kAudioObjectPropertySerialNumber: return text(kSerialNumber);
    case kAudioObjectPropertyFirmwareVersion: return text(kFirmwareVersion);
    case kAudioBoxPropertyBoxUID: return text(kBoxUID);
    case kAudioBoxPropertyTransportType: return u32(kAudioDeviceTransportTypeVirtual);
    case kAudioBoxPropertyHasAudio: return u32(1);
    case kAudioBoxPropertyHasVideo:
    case kAudioBoxPropertyHasMIDI:
    case kAudioBoxPropertyIsProtected: return u32(0);
    case kAudioBoxPropertyAcquired: return u32(1);
    case kAudioBoxPropertyAcquisitionFailed: return u32(0);
    case kAudioBoxPropertyDeviceList: return id_list(kObjectDevice);
  }
  return std::nullopt;
}

// Answers for the device; the scope is used only by the stream list.
std::optional<Property> device_property(AudioObjectPropertySelector s, AudioObjectPropertyScope scope) {
  switch (s) {
    case kAudioObjectPropertyBaseClass: return u32(kAudioObjectClassID);
    case kAudioObjectPropertyClass: return u32(kAudioDeviceClassID);
    case kAudioObjectPropertyOwner: return u32(kObjectPlugIn);
    case kAudioObjectPropertyName: return text(kName);
    case kAudioObjectPropertyManufacturer: return text(kManufacturer);
    case kAudioObjectPropertyOwnedObjects: return id_list(kObjectStream);
    case kAudioDevicePropertyDeviceUID: return text(kDeviceUID);
    case kAudioDevicePropertyModelUID: return text(kModelUID);
    case kAudioDevicePropertyTransportType: return u32(kAudioDeviceTransportTypeVirtual);
    // The device lists itself as its only related device.
    case kAudioDevicePropertyRelatedDevices: return id_list(kObjectDevice);
    case kAudioDevicePropertyClockDomain: return u32(0);
    case kAudioDevicePropertyDeviceIsAlive: return u32(1);
    case kAudioDevicePropertyDeviceIsRunning: return Property{Kind::Running};
    case kAudioDevicePropertyIsHidden:
    case kAudioDevicePropertyLatency:
    case kAudioDevicePropertySafetyOffset: return u32(0);
    case kAudioDevicePropertyStreams:
      // The one stream is an input stream.
      return scope == kAudioObjectPropertyScopeOutput ? kEmpty : id_list(kObjectStream);
    case kAudioObjectPropertyControlList: return kEmpty;
    // The one F64 property, carrying kSampleRate in the f64 field.
    case kAudioDevicePropertyNominalSampleRate: return Property{Kind::F64, 0, nullptr, kSampleRate};
    case kAudioDevicePropertyAvailableNominalSampleRates: return Property{Kind::Range};
    case kAudioDevicePropertyZeroTimeStampPeriod: return u32(48000);
  }
  return std::nullopt;
}

// Answers for the single stream, whose owner is the device.
std::optional<Property> stream_property(AudioObjectPropertySelector s) {
  switch (s) {
    case kAudioObjectPropertyBaseClass: return u32(kAudioObjectClassID);
    case kAudioObjectPropertyClass: return u32(kAudioStreamClassID);
    case kAudioObjectPropertyOwner: return u32(kObjectDevice);
    case kAudioStreamPropertyIsActive: return u32(1);
    // In Core Audio a direction of 1 means input, which agrees with the device listing this stream
    // only outside the output scope.
    case kAudioStreamPropertyDirection: return u32(1);
    case kAudioStreamPropertyTerminalType: return u32(kAudioStreamTerminalTypeMicrophone);
    case kAudioStreamPropertyStartingChannel: return u32(1);
    case kAudioStreamPropertyLatency: return u32(0);
    // Virtual and physical formats are the same kFormat, so no conversion is described.
    case kAudioStreamPropertyVirtualFormat:
    case kAudioStreamPropertyPhysicalFormat: return Property{Kind::Format};
    case kAudioStreamPropertyAvailableVirtualFormats:
    case kAudioStreamPropertyAvailablePhysicalFormats: return Property{Kind::RangedFormat};
  }
  return std::nullopt;
}

// Routes on the object ID alone; any ID other than the four known ones gives std::nullopt. Only
// the device receives the scope, and no object looks at the element.
std::optional<Property> find_property(AudioObjectID object, const AudioObjectPropertyAddress& a) {
  switch (object) {
    case kObjectPlugIn: return plug_in_property(a.mSelector);
    case kObjectBox: return box_property(a.mSelector);
    case kObjectDevice: return device_property(a.mSelector, a.mScope);
    case kObjectStream: return stream_property(a.mSelector);
  }
  return std::nullopt;
}

// Only the box's acquired, identify and name selectors and the stream's active flag count as
// settable. Every other pair gives false, including any pair on an unknown object.
bool settable(AudioObjectID object, AudioObjectPropertySelector s) {
  if (object == kObjectBox)
    return s == kAudioBoxPropertyAcquired || s == kAudioObjectPropertyIdentify || s == kAudioObjectPropertyName;
  return object == kObjectStream && s == kAudioStreamPropertyIsActive;
}

// Copies the bytes so nothing is assumed about the type or alignment of out; the caller must
// already have checked that out holds sizeof(T) bytes.
template <class T>
void put(void* out, const T& value) {
  std::memcpy(out, &value, sizeof value);
}

}  // namespace

// A null address counts as "no such property" rather than an error.
Boolean TovaliHasProperty(AudioServerPlugInDriverRef, AudioObjectID object, pid_t,
                          const AudioObjectPropertyAddress* address) {
  return address != nullptr && find_property(object, *address).has_value();
}

// Unknown objects or selectors give settable = false with success, not an unknown-property error.
OSStatus TovaliIsPropertySettable(AudioServerPlugInDriverRef, AudioObjectID object, pid_t,
                                  const AudioObjectPropertyAddress* address, Boolean* out_settable) {
  if (address == nullptr || out_settable == nullptr) return kAudioHardwareIllegalOperationError;
  *out_settable = settable(object, address->mSelector);
  return kAudioHardwareNoError;
}

// The qualifier is ignored because every size here is fixed by the Kind. For example, device
// streams in the output scope are 0 bytes, and 4 bytes in any other scope.
OSStatus TovaliGetPropertyDataSize(AudioServerPlugInDriverRef, AudioObjectID object, pid_t,
                                   const AudioObjectPropertyAddress* address, UInt32, const void*, UInt32* out_size) {
  if (address == nullptr || out_size == nullptr) return kAudioHardwareIllegalOperationError;
  auto p = find_property(object, *address);
  if (!p) return kAudioHardwareUnknownPropertyError;
  *out_size = size_of(*p);
  return kAudioHardwareNoError;
}

// The size written is cleared before any lookup, so every error return reports 0 bytes.
OSStatus TovaliGetPropertyData(AudioServerPlugInDriverRef, AudioObjectID object, pid_t,
                               const AudioObjectPropertyAddress* address, UInt32 qualifier_size, const void* qualifier,
                               UInt32 in_size, UInt32* out_size, void* out_data) {
  if (address == nullptr || out_size == nullptr || out_data == nullptr) return kAudioHardwareIllegalOperationError;
  *out_size = 0;
  auto p = find_property(object, *address);
  if (!p) return kAudioHardwareUnknownPropertyError;
  const uint32_t size = size_of(*p);

  // Example: a qualifier string equal to kDeviceUID writes kObjectDevice; any other string, or a
  // null reference, writes kAudioObjectUnknown and still succeeds.
  if (p->kind == Kind::Translate) {
    // The qualifier holds a string reference; a shorter one is not read.
    if (qualifier == nullptr || qualifier_size < sizeof(CFStringRef) || in_size < size)
      return kAudioHardwareBadPropertySizeError;
    // The reference is copied out byte by byte so the qualifier buffer needs no particular
    // alignment.
    CFStringRef uid;
    std::memcpy(&uid, qualifier, sizeof uid);
    // Option flags of 0 make this an exact, case-sensitive comparison.
    const bool match = uid != nullptr && CFStringCompare(uid, p->text, 0) == kCFCompareEqualTo;
    put(out_data, match ? p->value : uint32_t{kAudioObjectUnknown});
    *out_size = size;
    return kAudioHardwareNoError;
  }

  // The running state is read before the buffer is checked.
  const uint32_t running = p->kind == Kind::Running ? device_is_running() : 0;
  // A short buffer fails with nothing written; because EmptyList has size 0, it passes with any
  // in_size.
  if (in_size < size) return kAudioHardwareBadPropertySizeError;
  switch (p->kind) {
    case Kind::U32:
    case Kind::Id: put(out_data, p->value); break;
    case Kind::Running: put(out_data, running); break;
    // An empty list writes no bytes and reports a size of 0.
    case Kind::EmptyList: break;
    case Kind::F64: put(out_data, p->f64); break;
    case Kind::String: {
      // Each read hands out a new copy made with the default allocator rather than the constant
      // string itself.
      CFStringRef copy = CFStringCreateCopy(nullptr, p->text);
      put(out_data, copy);
      break;
    }
    case Kind::Format: put(out_data, kFormat); break;
    case Kind::RangedFormat: put(out_data, kRangedFormat); break;
    case Kind::Range: put(out_data, kRateRange); break;
    // Never reached, since Translate has already returned above.
    case Kind::Translate: break;
  }
  *out_size = size;
  return kAudioHardwareNoError;
}

// The data passed in is never read; the result depends only on whether the object and selector
// pair is settable.
OSStatus TovaliSetPropertyData(AudioServerPlugInDriverRef, AudioObjectID object, pid_t,
                               const AudioObjectPropertyAddress* address, UInt32, const void*, UInt32, const void*) {
  if (address == nullptr) return kAudioHardwareIllegalOperationError;
  // Accepted and ignored: nothing about the tree can be changed.
  return settable(object, address->mSelector) ? kAudioHardwareNoError : kAudioHardwareUnknownPropertyError;
}

}  // namespace tovali::driver
