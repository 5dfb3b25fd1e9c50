// The two hot paths of the virtual microphone, each next to its reference in the same run:
//   one 512-frame input cycle of the plug-in  vs  memcpy of the 2 KiB it fills;
//   virtual_mic_write of one 1920-sample block  vs  EVP_DecodeBlock and memcpy of the same text.
#include <CoreAudio/AudioServerPlugIn.h>
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "base/base64.h"
#include "src/virtual_mic/virtual_mic.h"

namespace {

using namespace tovali;

// 512 float frames are 2048 bytes, the 2 KiB that BM_Memcpy2KiB copies; both benchmarks count
// kFrames * 4 bytes per iteration.
constexpr uint32_t kFrames = 512;
// 1920 floats are 7680 bytes, which Base64 turns into 10240 characters: 2560 groups of 3 bytes,
// each written as 4 characters.
constexpr size_t kBlock = 1920;

// The plug-in loaded from its bundle, reading the ring object it knows, kept full.
struct Plugin {
  // The reference the factory returns; every driver call goes through (*driver)->, with driver as
  // its first argument.
  AudioServerPlugInDriverRef driver = nullptr;
  void* map = nullptr;
  // Order matters: the object is sized and its header and slots are filled before the driver is
  // loaded and started, so the attach done by StartIO finds a ready ring.
  Plugin() {
    ::shm_unlink(virtual_mic::kRingName);
    int fd = ::shm_open(virtual_mic::kRingName, O_CREAT | O_RDWR, 0600);
    // Without a sized object no cycle could read the ring, so the run stops here.
    if (fd < 0 || ::ftruncate(fd, virtual_mic::kRingObjectSize) != 0) std::abort();
    map = ::mmap(nullptr, virtual_mic::kRingObjectSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    // ftruncate zero-fills the new object, so the read index starts at 0.
    auto* h = virtual_mic::ring_header(map);
    h->magic = virtual_mic::kRingMagic;
    h->version = 1;
    h->capacity = virtual_mic::kRingCapacity;
    // With the read index at 0, 2^50 unread samples last 2^41 cycles of 512, so every cycle copies
    // a full buffer and never zero-fills.
    h->write_index = uint64_t{1} << 50;  // always more unread samples than a buffer
    // A sine wave, so the copies move nonzero data.
    for (uint32_t i = 0; i < virtual_mic::kRingCapacity; ++i) virtual_mic::ring_slots(map)[i] = std::sin(i * 0.01f);
    void* handle = ::dlopen(TOVALI_DRIVER_EXECUTABLE, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) std::abort();
    // The exported factory, looked up by name; passing the plug-in type UUID makes it return the
    // driver reference.
    auto factory = reinterpret_cast<AudioServerPlugInFactoryFunction>(::dlsym(handle, "TovaliAudio_Create"));
    // The return values of dlopen and dlsym are not checked beyond the null handle.
    driver = static_cast<AudioServerPlugInDriverRef>(factory(nullptr, kAudioServerPlugInTypeUUID));
    (*driver)->StartIO(driver, 3, 1);
  }
  // Stopping the single client takes the count to 0, so the driver unmaps the ring before this
  // side unmaps and unlinks it.
  ~Plugin() {
    (*driver)->StopIO(driver, 3, 1);
    ::munmap(map, virtual_mic::kRingObjectSize);
    ::shm_unlink(virtual_mic::kRingName);
  }
};

void BM_InputCycle512(benchmark::State& state) {
  // Built on first use and shared by every run of this benchmark; torn down at exit.
  static Plugin p;
  std::vector<float> out(kFrames);
  auto* t = *p.driver;
  for (auto _ : state) {
    // Device 3, stream 4 and client 1 match the ids the driver checks; a frame size of 512 is used
    // as given instead of the begin-call value.
    t->DoIOOperation(p.driver, 3, 4, 1, kAudioServerPlugInIOOperationReadInput, kFrames, nullptr, out.data(), nullptr);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  // 512 frames * 4 bytes = 2048 bytes per iteration.
  state.SetBytesProcessed(state.iterations() * kFrames * 4);
}
BENCHMARK(BM_InputCycle512);

void BM_Memcpy2KiB(benchmark::State& state) {
  // The source is as large as the ring, so the reference walks the same span of memory.
  std::vector<float> in(virtual_mic::kRingCapacity), out(kFrames);
  size_t at = 0;
  for (auto _ : state) {
    // The same walk through 96000 slots as the cycle, so both see the same caches.
    std::memcpy(out.data(), in.data() + at, kFrames * 4);
    // The wrap at capacity - 512 keeps every 512-float copy inside `in`.
    at = (at + kFrames) % (virtual_mic::kRingCapacity - kFrames);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kFrames * 4);
}
BENCHMARK(BM_Memcpy2KiB);

// Builds the Base64 text of one 1920-sample block, 10240 characters long.
std::string block_text() {
  std::vector<float> s(kBlock);
  // An amplitude of 1.2 puts some samples outside [-1, 1].
  for (size_t i = 0; i < kBlock; ++i) s[i] = 1.2f * std::sin(static_cast<float>(i) * 0.05f);  // some clamp
  return base64::encode(std::string_view(reinterpret_cast<const char*>(s.data()), s.size() * 4));
}

void BM_VirtualMicWrite1920(benchmark::State& state) {
  // The ring name carries the process id, so concurrent runs use different objects.
  virtual_mic::VirtualMicState vm({}, {.name = "/tovali_vmic_bench_" + std::to_string(::getpid())});
  if (!virtual_mic::virtual_mic_start(vm).ok()) {
    state.SkipWithError("ring start failed");
    return;
  }
  const std::string text = block_text();
  for (auto _ : state) {
    // The same text is written every iteration.
    auto r = virtual_mic::virtual_mic_write(text, vm);
    benchmark::DoNotOptimize(r);
  }
  // Throughput is counted in text bytes, 10240 per iteration, as in the two references.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
  virtual_mic::virtual_mic_stop(vm);
  ::shm_unlink(vm.ring_services.name.c_str());
}
BENCHMARK(BM_VirtualMicWrite1920);

void BM_EVP_DecodeBlock1920(benchmark::State& state) {
  const std::string text = block_text();
  // EVP_DecodeBlock writes 3 bytes for every 4 characters: 10240 / 4 * 3 = 7680.
  std::vector<unsigned char> out(text.size() / 4 * 3);
  for (auto _ : state) {
    int n =
        EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_EVP_DecodeBlock1920);

// The floor for handling the text: a plain copy of the same 10240 characters.
void BM_MemcpyText1920(benchmark::State& state) {
  const std::string text = block_text();
  std::vector<char> out(text.size());
  for (auto _ : state) {
    std::memcpy(out.data(), text.data(), text.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_MemcpyText1920);

}  // namespace

// One binary for all five benchmarks, so each hot path and its reference run together.
BENCHMARK_MAIN();
