// One tap I/O cycle of 512 stereo frames (interleave two channel buffers, encode, emit), and the
// screen-capture delivery of 1024 frames, each against memcpy of the same bytes in the same run.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "bench/support/drop_backend.h"
#include "src/app/app_context.h"
#include "src/app/run.h"
#include "src/audio_mac/screen_capture.h"
#include "src/audio_mac_tap/tap_io.h"

namespace {

using namespace tovali;

using bench::DropBackend;

// Returns null when the application does not build, and each benchmark then skips.
std::unique_ptr<shell::App> make_app() {
  auto built = shell::Builder::default_builder().build(build_app_context(), std::make_unique<DropBackend>());
  return built ? std::move(*built) : nullptr;
}

// The step per sample is given so that left (0.05) and right (0.07) differ.
std::vector<float> tone(size_t n, double step) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = 0.25f * static_cast<float>(std::sin(step * static_cast<double>(i)));
  return v;
}

// Two non-interleaved buffers of one cycle, as the aggregate device hands them over.
struct TwoBuffers {
  explicit TwoBuffers(size_t frames) : left(tone(frames, 0.05)), right(tone(frames, 0.07)) {
    // AudioBufferList holds one AudioBuffer inline, so room for a second is added. The bytes start
    // zeroed.
    storage.assign(sizeof(AudioBufferList) + sizeof(AudioBuffer), 0);
    list = reinterpret_cast<AudioBufferList*>(storage.data());
    list->mNumberBuffers = 2;
    AudioBuffer* b = list->mBuffers;
    // Each buffer is one channel of frames * 4 bytes of float, pointing into left or right. A copy
    // of TwoBuffers would therefore still point at the original's vectors and storage.
    b[0] = {1, UInt32(frames * 4), left.data()};
    b[1] = {1, UInt32(frames * 4), right.data()};
  }
  std::vector<float> left, right;
  std::vector<uint8_t> storage;
  AudioBufferList* list;
};

constexpr size_t kTapFrames = 512;

void BM_TapCycle512StereoFrames(benchmark::State& state) {
  auto app = make_app();
  if (!app) return state.SkipWithError("application did not build");
  TwoBuffers in(kTapFrames);
  // Built once outside the loop, so each iteration times only one call.
  audio_mac_tap::TapIoContext ctx{app.get(), "loopback", std::make_shared<std::atomic<bool>>(true), 48000, 2, true};
  for (auto _ : state) {
    // Only the input buffer list and the context are passed, and the other pointers are null.
    benchmark::DoNotOptimize(audio_mac_tap::tap_io_proc(1, nullptr, in.list, nullptr, nullptr, nullptr, &ctx));
  }
  // 512 frames x 2 channels x 4 bytes = 4096 bytes per cycle.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTapFrames * 2 * 4));
}
BENCHMARK(BM_TapCycle512StereoFrames);

// The reference: copying the cycle's bytes once.
void BM_MemcpyTapCycleBytes(benchmark::State& state) {
  TwoBuffers in(kTapFrames);
  std::vector<float> out(kTapFrames * 2);
  for (auto _ : state) {
    // Two plain copies into one contiguous buffer, with no interleaving, as the floor for moving
    // the same bytes.
    std::memcpy(out.data(), in.left.data(), kTapFrames * 4);
    std::memcpy(out.data() + kTapFrames, in.right.data(), kTapFrames * 4);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTapFrames * 2 * 4));
}
BENCHMARK(BM_MemcpyTapCycleBytes);

class TwoEntryBuffer final : public audio_mac::sck::SampleBuffer {
 public:
  // Holds references, so the vectors must outlive the buffer. Each call returns two one-channel
  // entries over the same data.
  TwoEntryBuffer(const std::vector<float>& l, const std::vector<float>& r) : l_(l), r_(r) {}
  std::vector<audio_mac::sck::AudioBuffer> audio_buffers() override {
    return {{1, uint32_t(l_.size() * 4), l_.data()}, {1, uint32_t(r_.size() * 4), r_.data()}};
  }

 private:
  const std::vector<float>& l_;
  const std::vector<float>& r_;
};

constexpr size_t kScreenFrames = 1024;

void BM_ScreenCaptureDelivery1024StereoFrames(benchmark::State& state) {
  auto app = make_app();
  if (!app) return state.SkipWithError("application did not build");
  auto left = tone(kScreenFrames, 0.05), right = tone(kScreenFrames, 0.07);
  audio_mac::ScreenCaptureAudioContext ctx{app.get(), "loopback", std::make_shared<std::atomic<bool>>(true)};
  // A new buffer is allocated each iteration and handed over, so its allocation is part of the
  // measured cost.
  for (auto _ : state)
    audio_mac::on_screen_capture_audio(ctx, std::make_unique<TwoEntryBuffer>(left, right),
                                       audio_mac::sck::OutputType::Audio);
  // 1024 frames x 2 channels x 4 bytes = 8192 bytes per delivery.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kScreenFrames * 2 * 4));
}
BENCHMARK(BM_ScreenCaptureDelivery1024StereoFrames);

void BM_MemcpyScreenDeliveryBytes(benchmark::State& state) {
  auto left = tone(kScreenFrames, 0.05), right = tone(kScreenFrames, 0.07);
  std::vector<float> out(kScreenFrames * 2);
  for (auto _ : state) {
    // The same two copies as the tap reference, at the screen-capture size.
    std::memcpy(out.data(), left.data(), kScreenFrames * 4);
    std::memcpy(out.data() + kScreenFrames, right.data(), kScreenFrames * 4);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kScreenFrames * 2 * 4));
}
BENCHMARK(BM_MemcpyScreenDeliveryBytes);

}  // namespace

BENCHMARK_MAIN();
