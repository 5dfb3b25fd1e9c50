// The host side of the virtual microphone: the shared-memory ring and its commands.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.h"
#include "base/ring_header.h"
#include "src/virtual_mic/driver_install.h"

namespace tovali::virtual_mic {

// The system calls the ring is made of, so tests can make each of them fail.
struct ShmOps {
  int (*shm_open)(const char* name, int flags, mode_t mode);
  int (*fstat)(int fd, struct stat* st);
  int (*ftruncate)(int fd, off_t length);
  void* (*mmap)(void* address, size_t length, int prot, int flags, int fd, off_t offset);
  int (*munmap)(void* address, size_t length);
  int (*close)(int fd);
};
const ShmOps& system_shm_ops();

// The application's mapping of the ring object; releasing it never touches the object's contents.
struct VirtualMicRing {
  void* address = nullptr;
  size_t length = kRingObjectSize;
  int descriptor = -1;
  const ShmOps* ops = &system_shm_ops();

  VirtualMicRing() = default;
  VirtualMicRing(void* address, int descriptor, const ShmOps* ops);
  VirtualMicRing(VirtualMicRing&& other) noexcept;
  VirtualMicRing& operator=(VirtualMicRing&& other) noexcept;
  VirtualMicRing(const VirtualMicRing&) = delete;
  VirtualMicRing& operator=(const VirtualMicRing&) = delete;
  ~VirtualMicRing();
  void release();
};

// What the ring is made of: the object's name and the system calls on it, the real ones unless a
// test passes others.
struct RingServices {
  std::string name = kRingName;
  const ShmOps* ops = &system_shm_ops();
};

struct VirtualMicState {
  std::mutex mu;
  std::optional<VirtualMicRing> ring;  // guarded by mu
  std::atomic<bool> active{false};
  // What the plug-in's install, removal, load check and diagnosis use.
  const InstallServices install;
  // The object the ring lives in and the calls that open and map it.
  const RingServices ring_services;

  explicit VirtualMicState(InstallServices install = {}, RingServices ring_services = {});
  ~VirtualMicState();
  VirtualMicState(const VirtualMicState&) = delete;
  VirtualMicState& operator=(const VirtualMicState&) = delete;
};

Result<void> virtual_mic_start(VirtualMicState& state);
void virtual_mic_stop(VirtualMicState& state);
Result<void> virtual_mic_write(const std::string& samples_b64, VirtualMicState& state);
// The plug-in's read index, or -1 when there is no object or no valid header.
int64_t virtual_mic_consumer_pos(const RingServices& ring = {});

// Where the write of `n` samples starts, given the reader's and the writer's index.
uint64_t write_start_position(uint64_t read_index, uint64_t write_index);
// Stores `count` samples clamped to -1..1 (NaN kept) at running index `start`, wrapping at `capacity`.
void store_clamped(float* slots, uint32_t capacity, uint64_t start, const unsigned char* le_samples, size_t count);

}  // namespace tovali::virtual_mic
