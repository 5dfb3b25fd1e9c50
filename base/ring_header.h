// The shared-memory ring between the application (the only producer) and the audio-server plug-in
// (the only consumer). Both sides include this header; nothing else of either side is shared.
//
// Layout: a 40-byte header, then `kRingCapacity` mono float32 slots. The sample with running index i
// lives in slot i mod capacity. `write_index` is written only by the application, `read_index` only by
// the plug-in; samples are published by a release store of `write_index` and consumed before a
// release store of `read_index`.
#pragma once

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>

namespace tovali::virtual_mic {

inline constexpr char kRingName[] = "/tovali_vmic_ring";
inline constexpr uint32_t kRingMagic = 0x54564C49;  // "TVLI" read as a big-endian number
inline constexpr uint32_t kRingVersion = 1;
inline constexpr uint32_t kRingSampleRate = 48000;
inline constexpr uint32_t kRingChannels = 1;
inline constexpr uint32_t kRingCapacity = 96000;  // slots the object has room for

struct VirtualMicRingHeader {
  uint32_t magic;
  uint32_t version;
  uint32_t sample_rate;
  uint32_t channels;
  uint32_t capacity;
  uint32_t reserved;
  uint64_t write_index;  // accessed through std::atomic_ref
  uint64_t read_index;   // accessed through std::atomic_ref
};

inline constexpr size_t kRingHeaderSize = sizeof(VirtualMicRingHeader);
inline constexpr size_t kRingObjectSize = kRingHeaderSize + size_t{kRingCapacity} * sizeof(float);

static_assert(std::endian::native == std::endian::little, "the ring is little-endian on every side");
static_assert(sizeof(VirtualMicRingHeader) == 40);
static_assert(offsetof(VirtualMicRingHeader, magic) == 0);
static_assert(offsetof(VirtualMicRingHeader, version) == 4);
static_assert(offsetof(VirtualMicRingHeader, sample_rate) == 8);
static_assert(offsetof(VirtualMicRingHeader, channels) == 12);
static_assert(offsetof(VirtualMicRingHeader, capacity) == 16);
static_assert(offsetof(VirtualMicRingHeader, reserved) == 20);
static_assert(offsetof(VirtualMicRingHeader, write_index) == 24);
static_assert(offsetof(VirtualMicRingHeader, read_index) == 32);
static_assert(kRingObjectSize == 384040);
static_assert(sizeof(float) == 4);
// The indices are shared across processes: they must be lock-free and naturally aligned in the mapping.
static_assert(std::atomic_ref<uint64_t>::is_always_lock_free);
static_assert(std::atomic_ref<uint64_t>::required_alignment <= 8);

inline VirtualMicRingHeader* ring_header(void* mapping) { return static_cast<VirtualMicRingHeader*>(mapping); }
inline float* ring_slots(void* mapping) {
  return reinterpret_cast<float*>(static_cast<unsigned char*>(mapping) + kRingHeaderSize);
}

// A capacity outside 1..kRingCapacity comes from a header someone else wrote; such a ring is never used.
inline bool ring_capacity_valid(uint32_t capacity) { return capacity >= 1 && capacity <= kRingCapacity; }

inline uint64_t load_acquire(uint64_t& index) {
  return std::atomic_ref<uint64_t>(index).load(std::memory_order_acquire);
}
inline uint64_t load_relaxed(uint64_t& index) {
  return std::atomic_ref<uint64_t>(index).load(std::memory_order_relaxed);
}
inline void store_release(uint64_t& index, uint64_t value) {
  std::atomic_ref<uint64_t>(index).store(value, std::memory_order_release);
}

}  // namespace tovali::virtual_mic
