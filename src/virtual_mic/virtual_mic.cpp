#include "src/virtual_mic/virtual_mic.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "base/base64.h"

namespace tovali::virtual_mic {
namespace {

// A writer more than 100 ms ahead of the reader, or behind it, restarts 30 ms ahead of it.
constexpr uint64_t kMaxFill = 4800;
constexpr uint64_t kResyncLead = 1440;

// Never blocks: anyone may put a FIFO at the name, and opening that would hold the caller forever.
// Only a regular object counts; anything else fails as EINVAL. shm_open applies the umask; the audio
// server opens the object read-write as another user, so the mode asked for is set on it explicitly
// (an object another user owns keeps its own).
int sys_shm_open(const char* name, int flags, mode_t mode) {
  int fd = ::shm_open(name, flags | O_NONBLOCK, mode);
  if (fd < 0) return fd;
  struct stat st;
  const int e = ::fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : EINVAL;
  if (e != 0) {
    ::close(fd);
    errno = e;
    return -1;
  }
  if (flags & O_CREAT) (void)::fchmod(fd, mode);
  return fd;
}
int sys_fstat(int fd, struct stat* st) { return ::fstat(fd, st); }
int sys_ftruncate(int fd, off_t length) { return ::ftruncate(fd, length); }
void* sys_mmap(void* address, size_t length, int prot, int flags, int fd, off_t offset) {
  return ::mmap(address, length, prot, flags, fd, offset);
}
int sys_munmap(void* address, size_t length) { return ::munmap(address, length); }
int sys_close(int fd) { return ::close(fd); }

constexpr ShmOps kSystemOps{sys_shm_open, sys_fstat, sys_ftruncate, sys_mmap, sys_munmap, sys_close};

void initialise_object(void* mapping) {
  VirtualMicRingHeader* h = ring_header(mapping);
  h->version = kRingVersion;
  h->sample_rate = kRingSampleRate;
  h->channels = kRingChannels;
  h->capacity = kRingCapacity;
  h->reserved = 0;
  h->write_index = 0;
  h->read_index = 0;
  std::fill_n(ring_slots(mapping), kRingCapacity, 0.0f);
  // The magic last: a reader that sees it sees a complete header.
  std::atomic_ref<uint32_t>(h->magic).store(kRingMagic, std::memory_order_release);
}

Result<VirtualMicRing> open_ring(const std::string& name, const ShmOps& ops) {
  int fd = ops.shm_open(name.c_str(), O_CREAT | O_RDWR, 0666);
  if (fd < 0) return err("shm_open failed: errno " + std::to_string(errno));

  struct stat st;
  std::memset(&st, 0, sizeof st);
  const bool have_size = ops.fstat(fd, &st) == 0;
  const off_t size = have_size ? st.st_size : 0;
  if (!have_size || size < static_cast<off_t>(kRingObjectSize)) {
    if (ops.ftruncate(fd, static_cast<off_t>(kRingObjectSize)) != 0) {
      const int e = errno;
      ops.close(fd);
      return err("ftruncate failed (errno " + std::to_string(e) + ", current_size=" + std::to_string(size) +
                 ", want=" + std::to_string(kRingObjectSize) + ")");
    }
  }

  void* address = ops.mmap(nullptr, kRingObjectSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (address == MAP_FAILED) {
    const int e = errno;
    ops.close(fd);
    return err("mmap failed: errno " + std::to_string(e));
  }
  if (ring_header(address)->magic != kRingMagic) initialise_object(address);
  return VirtualMicRing(address, fd, &ops);
}

// Anyone may shrink the object under the mapping (it is open to every user); touching a page it no
// longer has kills the process with SIGBUS, so its size is looked at before the mapping is.
Result<void> check_object_size(const VirtualMicRing& ring) {
  struct stat st;
  std::memset(&st, 0, sizeof st);
  if (ring.ops->fstat(ring.descriptor, &st) != 0)
    return err("ring object size unknown: fstat failed: errno " + std::to_string(errno));
  if (st.st_size < static_cast<off_t>(kRingObjectSize))
    return err("ring object shrunk to " + std::to_string(st.st_size) + " bytes (want " +
               std::to_string(kRingObjectSize) + ")");
  return ok();
}

// Drops whatever was written and not yet consumed.
void reset_write_index(VirtualMicRing& ring) {
  VirtualMicRingHeader* h = ring_header(ring.address);
  store_release(h->write_index, load_acquire(h->read_index));
}

}  // namespace

const ShmOps& system_shm_ops() { return kSystemOps; }

VirtualMicRing::VirtualMicRing(void* address_, int descriptor_, const ShmOps* ops_)
    : address(address_), descriptor(descriptor_), ops(ops_) {}

VirtualMicRing::VirtualMicRing(VirtualMicRing&& other) noexcept
    : address(std::exchange(other.address, nullptr)),
      length(other.length),
      descriptor(std::exchange(other.descriptor, -1)),
      ops(other.ops) {}

VirtualMicRing& VirtualMicRing::operator=(VirtualMicRing&& other) noexcept {
  if (this != &other) {
    release();
    address = std::exchange(other.address, nullptr);
    length = other.length;
    descriptor = std::exchange(other.descriptor, -1);
    ops = other.ops;
  }
  return *this;
}

VirtualMicRing::~VirtualMicRing() { release(); }

void VirtualMicRing::release() {
  if (address != nullptr) {
    ops->munmap(address, length);
    address = nullptr;
  }
  if (descriptor >= 0) {
    ops->close(descriptor);
    descriptor = -1;
  }
}

VirtualMicState::VirtualMicState(InstallServices install_, RingServices ring_services_)
    : install(std::move(install_)), ring_services(std::move(ring_services_)) {}
VirtualMicState::~VirtualMicState() = default;

Result<void> virtual_mic_start(VirtualMicState& state) {
  std::lock_guard lock(state.mu);
  // A held ring whose object was shrunk is opened anew, which grows the object back.
  if (state.ring && !check_object_size(*state.ring).ok()) state.ring.reset();
  if (!state.ring) {
    auto opened = open_ring(state.ring_services.name, *state.ring_services.ops);
    if (!opened.ok()) return std::move(opened).take_error();
    state.ring.emplace(std::move(*opened));
  }
  reset_write_index(*state.ring);
  state.active.store(true, std::memory_order_release);
  return ok();
}

void virtual_mic_stop(VirtualMicState& state) {
  // Cleared before the lock, so writes arriving from now on return at once.
  state.active.store(false, std::memory_order_release);
  std::lock_guard lock(state.mu);
  if (state.ring) {
    if (check_object_size(*state.ring).ok()) reset_write_index(*state.ring);
    state.ring.reset();
  }
}

uint64_t write_start_position(uint64_t r, uint64_t w) {
  const uint64_t fill = w >= r ? w - r : 0;
  if (w < r || fill > kMaxFill) return r + kResyncLead;
  return w;
}

void store_clamped(float* slots, uint32_t capacity, uint64_t start, const unsigned char* le_samples, size_t count) {
  size_t done = 0;
  while (done < count) {
    const auto slot = static_cast<uint32_t>((start + done) % capacity);
    const size_t piece = std::min<size_t>(count - done, capacity - slot);
    float* dst = slots + slot;
    const unsigned char* src = le_samples + done * 4;
    for (size_t i = 0; i < piece; ++i) {
      float x;
      std::memcpy(&x, src + i * 4, 4);
      // Comparisons are false for NaN, which is stored as it came.
      if (x < -1.0f) x = -1.0f;
      else if (x > 1.0f) x = 1.0f;
      dst[i] = x;
    }
    done += piece;
  }
}

Result<void> virtual_mic_write(const std::string& samples_b64, VirtualMicState& state) {
  if (!state.active.load(std::memory_order_acquire)) return ok();

  // Decoded before the lock; the buffer is reused so a steady stream of blocks allocates nothing.
  thread_local std::vector<uint8_t> bytes;
  if (auto decoded = base64::decode_into(samples_b64, bytes); !decoded.ok())
    return err("base64 decode failed: " + decoded.error());
  if (bytes.size() % 4 != 0) return err("sample buffer length not f32-aligned");
  if (bytes.empty()) return ok();
  const size_t n = bytes.size() / 4;

  std::lock_guard lock(state.mu);
  if (!state.ring) return err("ring not initialized");
  if (auto size = check_object_size(*state.ring); !size.ok()) return size;
  void* mapping = state.ring->address;
  VirtualMicRingHeader* h = ring_header(mapping);
  const uint32_t capacity = h->capacity;
  if (!ring_capacity_valid(capacity))
    return err("ring capacity " + std::to_string(capacity) + " is outside 1 to " + std::to_string(kRingCapacity));

  const uint64_t r = load_acquire(h->read_index);
  const uint64_t w = h->write_index;  // only this side writes it
  const uint64_t start = write_start_position(r, w);
  store_clamped(ring_slots(mapping), capacity, start, bytes.data(), n);
  store_release(h->write_index, start + n);
  return ok();
}

int64_t virtual_mic_consumer_pos(const RingServices& ring) {
  const ShmOps& ops = *ring.ops;
  int fd = ops.shm_open(ring.name.c_str(), O_RDONLY, 0);
  if (fd < 0) return -1;
  // A shorter object (one whose start failed before it was grown) would fault on the first read.
  struct stat st;
  std::memset(&st, 0, sizeof st);
  if (ops.fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(kRingObjectSize)) {
    ops.close(fd);
    return -1;
  }
  void* address = ops.mmap(nullptr, kRingObjectSize, PROT_READ, MAP_SHARED, fd, 0);
  ops.close(fd);
  if (address == MAP_FAILED) return -1;
  VirtualMicRingHeader* h = ring_header(address);
  const int64_t pos = h->magic == kRingMagic ? static_cast<int64_t>(load_relaxed(h->read_index)) : -1;
  ops.munmap(address, kRingObjectSize);
  return pos;
}

}  // namespace tovali::virtual_mic
