// The factory, the COM entry points and the calls the plug-in answers without doing anything.
#include <mach/mach_time.h>

#include "driver/driver.h"

namespace tovali::driver {

// Positional, so the entries must follow the interface struct's field order; the first field is
// reserved and left null.
AudioServerPlugInDriverInterface gInterface = {
    nullptr,
    TovaliQueryInterface,
    TovaliAddRef,
    TovaliRelease,
    TovaliInitialize,
    TovaliCreateDevice,
    TovaliDestroyDevice,
    TovaliAddDeviceClient,
    TovaliRemoveDeviceClient,
    TovaliPerformDeviceConfigurationChange,
    TovaliAbortDeviceConfigurationChange,
    TovaliHasProperty,
    TovaliIsPropertySettable,
    TovaliGetPropertyDataSize,
    TovaliGetPropertyData,
    TovaliSetPropertyData,
    TovaliStartIO,
    TovaliStopIO,
    TovaliGetZeroTimeStamp,
    TovaliWillDoIOOperation,
    TovaliBeginIOOperation,
    TovaliDoIOOperation,
    TovaliEndIOOperation,
};
// Points at the table so that driver_ref() can hand out its address.
AudioServerPlugInDriverInterface* gInterfacePtr = &gInterface;
// Stays null until Initialize runs.
AudioServerPlugInHostRef gHost = nullptr;

// Rejects any reference but driver_ref() and a null out pointer.
HRESULT TovaliQueryInterface(void* driver, REFIID uuid, LPVOID* out) {
  if (driver != static_cast<void*>(driver_ref()) || out == nullptr) return kAudioHardwareIllegalOperationError;
  // The raw bytes are turned into a CFUUID so CFEqual can compare them; the copy is released once
  // compared.
  CFUUIDRef asked = CFUUIDCreateFromUUIDBytes(nullptr, uuid);
  if (asked == nullptr) return kAudioHardwareIllegalOperationError;
  const bool known = CFEqual(asked, IUnknownUUID) || CFEqual(asked, kAudioServerPlugInDriverInterfaceUUID);
  CFRelease(asked);
  // The tree is static: nothing is counted.
  *out = known ? static_cast<void*>(driver_ref()) : nullptr;
  // On an unknown interface, *out is also set to null.
  return known ? S_OK : E_NOINTERFACE;
}

// The table is static and never freed, so the counts stay at 1.
ULONG TovaliAddRef(void*) { return 1; }
ULONG TovaliRelease(void*) { return 1; }

// Anchors the clock here as well, so timestamps have an anchor before the first StartIO.
OSStatus TovaliInitialize(AudioServerPlugInDriverRef, AudioServerPlugInHostRef host) {
  gHost = host;
  gAnchorHostTime.store(mach_absolute_time(), std::memory_order_release);
  return kAudioHardwareNoError;
}

OSStatus TovaliCreateDevice(AudioServerPlugInDriverRef, CFDictionaryRef, const AudioServerPlugInClientInfo*,
                            AudioObjectID*) {
  // The device tree is fixed, so creation and destruction always fail.
  return kAudioHardwareUnsupportedOperationError;
}
OSStatus TovaliDestroyDevice(AudioServerPlugInDriverRef, AudioObjectID) {
  return kAudioHardwareUnsupportedOperationError;
}
OSStatus TovaliAddDeviceClient(AudioServerPlugInDriverRef, AudioObjectID, const AudioServerPlugInClientInfo*) {
  // Clients are not tracked here; StartIO and StopIO keep the count.
  return kAudioHardwareNoError;
}
OSStatus TovaliRemoveDeviceClient(AudioServerPlugInDriverRef, AudioObjectID, const AudioServerPlugInClientInfo*) {
  return kAudioHardwareNoError;
}
// Changes are accepted or aborted with nothing to apply.
OSStatus TovaliPerformDeviceConfigurationChange(AudioServerPlugInDriverRef, AudioObjectID, UInt64, void*) {
  return kAudioHardwareNoError;
}
OSStatus TovaliAbortDeviceConfigurationChange(AudioServerPlugInDriverRef, AudioObjectID, UInt64, void*) {
  return kAudioHardwareNoError;
}
// No work follows an I/O operation.
OSStatus TovaliEndIOOperation(AudioServerPlugInDriverRef, AudioObjectID, UInt32, UInt32, UInt32,
                              const AudioServerPlugInIOCycleInfo*) {
  return kAudioHardwareNoError;
}

}  // namespace tovali::driver

// The bundle's only export, named by its Info.plist.
extern "C" __attribute__((visibility("default"))) void* TovaliAudio_Create(CFAllocatorRef, CFUUIDRef type) {
  // Returns the driver reference only for the plug-in type UUID, and null otherwise; the allocator
  // is ignored.
  if (type != nullptr && CFEqual(type, kAudioServerPlugInTypeUUID)) return tovali::driver::driver_ref();
  return nullptr;
}
