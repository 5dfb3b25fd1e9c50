// The plug-in's entry points and its shared static state. Everything here is internal to the bundle:
// only the factory is exported.
#pragma once

#include <CoreAudio/AudioServerPlugIn.h>

#include <atomic>
#include <cstdint>
#include <mutex>

namespace tovali::driver {

// The fixed object tree.
enum : AudioObjectID {
  // The plug-in uses the host's fixed id; the box, device and stream take 2, 3 and 4, the ids the
  // benchmark passes.
  kObjectPlugIn = kAudioObjectPlugInObject,
  kObjectBox = 2,
  kObjectDevice = 3,
  kObjectStream = 4,
};

// The clock rate: one zero-timestamp period is 48000 frames, one second.
inline constexpr double kSampleRate = 48000.0;
// Used by the input operation until a begin call supplies a nonzero frame size.
inline constexpr uint32_t kDefaultIOBufferFrameSize = 512;

// The function table; the host calls through it.
extern AudioServerPlugInDriverInterface gInterface;
// The driver reference is the address of this pointer, so (*ref)->Fn reaches gInterface.
extern AudioServerPlugInDriverInterface* gInterfacePtr;
// Always the same address; QueryInterface compares its argument against it.
inline AudioServerPlugInDriverRef driver_ref() { return &gInterfacePtr; }

// Null until Initialize stores the host.
extern AudioServerPlugInHostRef gHost;
// Written on a control thread (initialise, first start), read on the I/O thread.
extern std::atomic<uint64_t> gAnchorHostTime;
// StartIO and StopIO take both locks in this order.
extern std::mutex gStateMutex;  // guards gIOClientCount; taken before gIOMutex
// The first start anchors the clock and attaches the ring; the stop that brings the count to 0
// detaches it.
extern uint32_t gIOClientCount;

// 'goin': 1 while at least one I/O client is started.
uint32_t device_is_running();

// AddRef and Release always return 1; QueryInterface answers only for IUnknown and the driver
// interface.
HRESULT TovaliQueryInterface(void* driver, REFIID uuid, LPVOID* out);
ULONG TovaliAddRef(void* driver);
ULONG TovaliRelease(void* driver);
OSStatus TovaliInitialize(AudioServerPlugInDriverRef driver, AudioServerPlugInHostRef host);
// Both always fail: the device set cannot change.
OSStatus TovaliCreateDevice(AudioServerPlugInDriverRef, CFDictionaryRef, const AudioServerPlugInClientInfo*,
                            AudioObjectID*);
OSStatus TovaliDestroyDevice(AudioServerPlugInDriverRef, AudioObjectID);
// Accepted and not recorded; clients are counted by StartIO and StopIO.
OSStatus TovaliAddDeviceClient(AudioServerPlugInDriverRef, AudioObjectID, const AudioServerPlugInClientInfo*);
OSStatus TovaliRemoveDeviceClient(AudioServerPlugInDriverRef, AudioObjectID, const AudioServerPlugInClientInfo*);
// Both succeed and do nothing.
OSStatus TovaliPerformDeviceConfigurationChange(AudioServerPlugInDriverRef, AudioObjectID, UInt64, void*);
OSStatus TovaliAbortDeviceConfigurationChange(AudioServerPlugInDriverRef, AudioObjectID, UInt64, void*);

Boolean TovaliHasProperty(AudioServerPlugInDriverRef, AudioObjectID object, pid_t,
                          const AudioObjectPropertyAddress* address);
OSStatus TovaliIsPropertySettable(AudioServerPlugInDriverRef, AudioObjectID object, pid_t,
                                  const AudioObjectPropertyAddress* address, Boolean* out_settable);
OSStatus TovaliGetPropertyDataSize(AudioServerPlugInDriverRef, AudioObjectID object, pid_t,
                                   const AudioObjectPropertyAddress* address, UInt32 qualifier_size,
                                   const void* qualifier, UInt32* out_size);
OSStatus TovaliGetPropertyData(AudioServerPlugInDriverRef, AudioObjectID object, pid_t,
                               const AudioObjectPropertyAddress* address, UInt32 qualifier_size, const void* qualifier,
                               UInt32 in_size, UInt32* out_size, void* out_data);
OSStatus TovaliSetPropertyData(AudioServerPlugInDriverRef, AudioObjectID object, pid_t,
                               const AudioObjectPropertyAddress* address, UInt32 qualifier_size, const void* qualifier,
                               UInt32 in_size, const void* in_data);

// Both reject any object but kObjectDevice.
OSStatus TovaliStartIO(AudioServerPlugInDriverRef, AudioObjectID device, UInt32 client);
OSStatus TovaliStopIO(AudioServerPlugInDriverRef, AudioObjectID device, UInt32 client);
// Reports the start of the current one-second period since the anchor, with a constant seed of 1.
OSStatus TovaliGetZeroTimeStamp(AudioServerPlugInDriverRef, AudioObjectID device, UInt32 client,
                                Float64* out_sample_time, UInt64* out_host_time, UInt64* out_seed);
// Answers yes only for ReadInput and ConvertInput, always in place.
OSStatus TovaliWillDoIOOperation(AudioServerPlugInDriverRef, AudioObjectID device, UInt32 client, UInt32 operation,
                                 Boolean* out_will_do, Boolean* out_in_place);
OSStatus TovaliBeginIOOperation(AudioServerPlugInDriverRef, AudioObjectID device, UInt32 client, UInt32 operation,
                                UInt32 frame_size, const AudioServerPlugInIOCycleInfo* cycle);
// Only ReadInput on kObjectStream with a buffer does work; other calls succeed and do nothing.
OSStatus TovaliDoIOOperation(AudioServerPlugInDriverRef, AudioObjectID device, AudioObjectID stream, UInt32 client,
                             UInt32 operation, UInt32 frame_size, const AudioServerPlugInIOCycleInfo* cycle,
                             void* main_buffer, void* secondary_buffer);
// Always succeeds and does nothing.
OSStatus TovaliEndIOOperation(AudioServerPlugInDriverRef, AudioObjectID device, UInt32 client, UInt32 operation,
                              UInt32 frame_size, const AudioServerPlugInIOCycleInfo* cycle);

}  // namespace tovali::driver
