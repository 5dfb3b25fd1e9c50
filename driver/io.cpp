// The device's I/O: client counting, the clock, and the input operation that reads the ring.
#include <fcntl.h>
#include <mach/mach_time.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/ring_header.h"
#include "driver/driver.h"

namespace tovali::driver {

using virtual_mic::kRingObjectSize;
using virtual_mic::VirtualMicRingHeader;

std::atomic<uint64_t> gAnchorHostTime{0};
std::mutex gStateMutex;
uint32_t gIOClientCount = 0;

namespace {

std::mutex gIOMutex;  // guards gRing, gShmFd and every access to the mapping
void* gRing = nullptr;
int gShmFd = -1;
// Written by the begin call and read by the input operation, both on the I/O thread.
std::atomic<uint32_t> gIOBufferFrameSize{kDefaultIOBufferFrameSize};
// The host timebase, cached on first use: numerator in the high half, denominator in the low half.
std::atomic<uint64_t> gTimebase{0};

// On the target a shared-memory object keeps its size once sized; elsewhere any user may shrink the
// ring under the mapping, and touching the lost pages would kill the server with SIGBUS.
#if defined(__APPLE__)
constexpr bool kRingCanShrink = false;
#else
constexpr bool kRingCanShrink = true;
#endif

// A regular object that covers the whole mapping: an object not yet grown to its size (the application
// creates, then grows it), or shrunk by someone else, would fault on access.
bool object_covers_ring(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= static_cast<off_t>(kRingObjectSize);
}

// Called with gIOMutex held. Leaves gRing null when there is no usable ring.
void shm_attach_locked() {
  if (gRing != nullptr) return;
  int fd = ::shm_open(virtual_mic::kRingName, O_RDWR, 0);
  if (fd < 0) return;
  if (!object_covers_ring(fd)) {
    ::close(fd);
    return;
  }
  void* mapping = ::mmap(nullptr, kRingObjectSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (mapping == MAP_FAILED) {
    ::close(fd);
    return;
  }
  const VirtualMicRingHeader* h = virtual_mic::ring_header(mapping);
  if (h->magic != virtual_mic::kRingMagic || h->version != virtual_mic::kRingVersion ||
      !virtual_mic::ring_capacity_valid(h->capacity)) {
    ::munmap(mapping, kRingObjectSize);
    ::close(fd);
    return;
  }
  gShmFd = fd;
  gRing = mapping;
}

void shm_detach_locked() {
  if (gRing != nullptr) {
    ::munmap(gRing, kRingObjectSize);
    gRing = nullptr;
  }
  if (gShmFd >= 0) {
    ::close(gShmFd);
    gShmFd = -1;
  }
}

// Copies up to `frames` unread samples into `out`, zero-fills the rest and publishes the new read index.
void read_input_locked(float* out, uint32_t frames) {
  VirtualMicRingHeader* h = virtual_mic::ring_header(gRing);
  const uint32_t capacity = h->capacity;
  if (!virtual_mic::ring_capacity_valid(capacity)) {
    // A header rewritten by someone else: never read outside the object.
    std::memset(out, 0, size_t{frames} * sizeof(float));
    return;
  }
  const uint64_t w = virtual_mic::load_acquire(h->write_index);
  const uint64_t r = h->read_index;  // only this side writes it
  const uint64_t available = w >= r ? w - r : 0;
  const auto n = static_cast<uint32_t>(std::min<uint64_t>(available, frames));
  const float* slots = virtual_mic::ring_slots(gRing);
  // Pieces up to the end of the slots in use, then from slot 0 again: two at most, unless the header's
  // capacity is smaller than what is unread.
  uint32_t done = 0;
  while (done < n) {
    const auto slot = static_cast<uint32_t>((r + done) % capacity);
    const uint32_t piece = std::min(n - done, capacity - slot);
    std::memcpy(out + done, slots + slot, size_t{piece} * sizeof(float));
    done += piece;
  }
  std::memset(out + n, 0, size_t{frames - n} * sizeof(float));
  virtual_mic::store_release(h->read_index, r + n);
}

mach_timebase_info_data_t timebase() {
  uint64_t packed = gTimebase.load(std::memory_order_relaxed);
  if ((packed & 0xFFFFFFFFu) == 0) {
    mach_timebase_info_data_t info{0, 0};
    mach_timebase_info(&info);
    packed = (uint64_t{info.numer} << 32) | info.denom;
    gTimebase.store(packed, std::memory_order_relaxed);
  }
  return {static_cast<uint32_t>(packed >> 32), static_cast<uint32_t>(packed)};
}

}  // namespace

uint32_t device_is_running() {
  std::lock_guard lock(gStateMutex);
  return gIOClientCount > 0 ? 1 : 0;
}

OSStatus TovaliStartIO(AudioServerPlugInDriverRef, AudioObjectID device, UInt32) {
  if (device != kObjectDevice) return kAudioHardwareBadObjectError;
  std::lock_guard state(gStateMutex);
  if (gIOClientCount == 0) {
    // Every run of the device starts at sample time 0.
    gAnchorHostTime.store(mach_absolute_time(), std::memory_order_release);
    std::lock_guard io(gIOMutex);
    shm_attach_locked();  // a failed attach is retried by the input cycles
  }
  ++gIOClientCount;
  return kAudioHardwareNoError;
}

OSStatus TovaliStopIO(AudioServerPlugInDriverRef, AudioObjectID device, UInt32) {
  if (device != kObjectDevice) return kAudioHardwareBadObjectError;
  std::lock_guard state(gStateMutex);
  if (gIOClientCount != 0 && --gIOClientCount != 0) return kAudioHardwareNoError;
  std::lock_guard io(gIOMutex);
  shm_detach_locked();
  return kAudioHardwareNoError;
}

OSStatus TovaliGetZeroTimeStamp(AudioServerPlugInDriverRef, AudioObjectID device, UInt32, Float64* out_sample_time,
                                UInt64* out_host_time, UInt64* out_seed) {
  if (device != kObjectDevice) return kAudioHardwareBadObjectError;
  if (out_sample_time == nullptr || out_host_time == nullptr || out_seed == nullptr)
    return kAudioHardwareIllegalOperationError;
  const mach_timebase_info_data_t tb = timebase();
  const uint64_t anchor = gAnchorHostTime.load(std::memory_order_acquire);
  const uint64_t elapsed = mach_absolute_time() - anchor;
  const uint64_t ns = elapsed * tb.numer / tb.denom;
  const auto frames = static_cast<uint64_t>(static_cast<double>(ns) * kSampleRate / 1000000000.0);
  // The start of the current whole period of one second.
  const auto sample_time = static_cast<double>(frames / 48000 * 48000);
  *out_sample_time = sample_time;
  *out_host_time = anchor + static_cast<uint64_t>(sample_time / kSampleRate * 1000000000.0 * tb.denom / tb.numer);
  *out_seed = 1;
  return kAudioHardwareNoError;
}

OSStatus TovaliWillDoIOOperation(AudioServerPlugInDriverRef, AudioObjectID, UInt32, UInt32 operation,
                                 Boolean* out_will_do, Boolean* out_in_place) {
  if (out_will_do == nullptr || out_in_place == nullptr) return kAudioHardwareIllegalOperationError;
  *out_will_do =
      operation == kAudioServerPlugInIOOperationReadInput || operation == kAudioServerPlugInIOOperationConvertInput;
  *out_in_place = true;
  return kAudioHardwareNoError;
}

OSStatus TovaliBeginIOOperation(AudioServerPlugInDriverRef, AudioObjectID, UInt32, UInt32, UInt32 frame_size,
                                const AudioServerPlugInIOCycleInfo*) {
  if (frame_size != 0) gIOBufferFrameSize.store(frame_size, std::memory_order_relaxed);
  return kAudioHardwareNoError;
}

OSStatus TovaliDoIOOperation(AudioServerPlugInDriverRef, AudioObjectID, AudioObjectID stream, UInt32, UInt32 operation,
                             UInt32 frame_size, const AudioServerPlugInIOCycleInfo*, void* main_buffer, void*) {
  if (stream != kObjectStream || operation != kAudioServerPlugInIOOperationReadInput || main_buffer == nullptr)
    return kAudioHardwareNoError;
  const uint32_t frames = frame_size != 0 ? frame_size : gIOBufferFrameSize.load(std::memory_order_relaxed);
  auto* out = static_cast<float*>(main_buffer);
  std::lock_guard io(gIOMutex);
  // A ring shrunk while attached is let go like a foreign one; the attach below retries it every cycle.
  if (kRingCanShrink && gRing != nullptr && !object_covers_ring(gShmFd)) shm_detach_locked();
  shm_attach_locked();
  if (gRing == nullptr) {
    std::memset(out, 0, size_t{frames} * sizeof(float));
    return kAudioHardwareNoError;
  }
  read_input_locked(out, frames);
  return kAudioHardwareNoError;
}

}  // namespace tovali::driver
