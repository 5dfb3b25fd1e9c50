// Loads the built plug-in bundle's executable the way the audio server does, and gives tests its table
// and a raw view of the ring object the plug-in reads.
#pragma once

#include <CoreAudio/AudioServerPlugIn.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/ring_header.h"

namespace tovali::testing {

inline AudioServerPlugInFactoryFunction load_factory() {
  static void* handle = ::dlopen(TOVALI_DRIVER_EXECUTABLE, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return nullptr;
  return reinterpret_cast<AudioServerPlugInFactoryFunction>(::dlsym(handle, "TovaliAudio_Create"));
}

constexpr uint32_t fourcc(const char* s) {
  return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) | (uint32_t(uint8_t(s[2])) << 8) |
         uint32_t(uint8_t(s[3]));
}

// The real ring object, written raw. Tests using it run with a private /dev/shm (private_shm.h).
class RawRing {
 public:
  explicit RawRing(off_t size = static_cast<off_t>(virtual_mic::kRingObjectSize)) {
    ::shm_unlink(virtual_mic::kRingName);
    int fd = ::shm_open(virtual_mic::kRingName, O_CREAT | O_RDWR, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, size), 0);
    if (size >= static_cast<off_t>(virtual_mic::kRingObjectSize))
      map_ = ::mmap(nullptr, virtual_mic::kRingObjectSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (map_ == MAP_FAILED) map_ = nullptr;
    if (map_) write_header();
  }
  // A valid header with both indices at 0.
  void write_header() {
    auto* h = header();
    *h = {};
    h->magic = virtual_mic::kRingMagic;
    h->version = 1;
    h->sample_rate = 48000;
    h->channels = 1;
    h->capacity = virtual_mic::kRingCapacity;
  }
  // Resizes the object as any other process may. While it is short, this mapping must not be touched
  // beyond the object's end; grown back, the lost pages read as zeros.
  static void resize(off_t size) {
    int fd = ::shm_open(virtual_mic::kRingName, O_RDWR, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
  }
  ~RawRing() {
    if (map_) ::munmap(map_, virtual_mic::kRingObjectSize);
    ::shm_unlink(virtual_mic::kRingName);
  }
  RawRing(const RawRing&) = delete;
  RawRing& operator=(const RawRing&) = delete;

  virtual_mic::VirtualMicRingHeader* header() { return virtual_mic::ring_header(map_); }
  float* slots() { return virtual_mic::ring_slots(map_); }
  // Fills `count` samples from running index `from` with the value of their index, and publishes them.
  void produce(uint64_t from, uint64_t count) {
    for (uint64_t i = from; i < from + count; ++i) slots()[i % virtual_mic::kRingCapacity] = value_of(i);
    virtual_mic::store_release(header()->write_index, from + count);
  }
  static float value_of(uint64_t index) { return static_cast<float>(index % 1000003) * 1e-7f; }

 private:
  void* map_ = nullptr;
};

class PlugInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto factory = load_factory();
    ASSERT_NE(factory, nullptr) << ::dlerror();
    driver_ = static_cast<AudioServerPlugInDriverRef>(factory(nullptr, kAudioServerPlugInTypeUUID));
    ASSERT_NE(driver_, nullptr);
    t_ = *driver_;
  }

  OSStatus get(AudioObjectID object, uint32_t selector, void* data, UInt32 in_size, UInt32* out_size,
               uint32_t scope = kAudioObjectPropertyScopeGlobal, UInt32 qualifier_size = 0,
               const void* qualifier = nullptr) {
    AudioObjectPropertyAddress a{selector, scope, kAudioObjectPropertyElementMain};
    return t_->GetPropertyData(driver_, object, 0, &a, qualifier_size, qualifier, in_size, out_size, data);
  }
  uint32_t get_u32(AudioObjectID object, uint32_t selector) {
    uint32_t v = 0xDEADBEEF;
    UInt32 size = 0;
    EXPECT_EQ(get(object, selector, &v, sizeof v, &size), 0);
    EXPECT_EQ(size, 4u);
    return v;
  }
  std::string get_string(AudioObjectID object, uint32_t selector) {
    CFStringRef s = nullptr;
    UInt32 size = 0;
    EXPECT_EQ(get(object, selector, &s, sizeof s, &size), 0);
    EXPECT_EQ(size, sizeof(CFStringRef));
    if (s == nullptr) return "<null>";
    char buf[256];
    EXPECT_TRUE(CFStringGetCString(s, buf, sizeof buf, kCFStringEncodingUTF8));
    CFRelease(s);
    return buf;
  }
  bool has(AudioObjectID object, uint32_t selector, uint32_t scope = kAudioObjectPropertyScopeGlobal) {
    AudioObjectPropertyAddress a{selector, scope, kAudioObjectPropertyElementMain};
    return t_->HasProperty(driver_, object, 0, &a);
  }
  OSStatus size_of(AudioObjectID object, uint32_t selector, UInt32* out,
                   uint32_t scope = kAudioObjectPropertyScopeGlobal) {
    AudioObjectPropertyAddress a{selector, scope, kAudioObjectPropertyElementMain};
    return t_->GetPropertyDataSize(driver_, object, 0, &a, 0, nullptr, out);
  }
  // One input cycle of the I/O thread: begin, do (read), end.
  OSStatus read_cycle(float* buffer, UInt32 frames, UInt32 begin_frames) {
    t_->BeginIOOperation(driver_, 3, 1, kAudioServerPlugInIOOperationReadInput, begin_frames, nullptr);
    OSStatus s =
        t_->DoIOOperation(driver_, 3, 4, 1, kAudioServerPlugInIOOperationReadInput, frames, nullptr, buffer, nullptr);
    t_->EndIOOperation(driver_, 3, 1, kAudioServerPlugInIOOperationReadInput, frames, nullptr);
    return s;
  }

  AudioServerPlugInDriverRef driver_ = nullptr;
  AudioServerPlugInDriverInterface* t_ = nullptr;
};

}  // namespace tovali::testing
