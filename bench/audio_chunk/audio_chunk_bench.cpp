// Cost of the audio-chunk path: one second of 48 kHz stereo as 50 chunks (encode, serialise,
// emit), and the Base64 encoder against OpenSSL's EVP_EncodeBlock and memcpy on the same block.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <vector>

#include "base/base64.h"
#include "bench/support/drop_backend.h"
#include "src/app/app_context.h"
#include "src/app/run.h"
#include "src/audio_chunk/audio_chunk.h"

namespace {

using namespace tovali;

using bench::DropBackend;

// A sine at a quarter of full scale, advancing 0.0575 radians per sample.
std::vector<float> tone(size_t n) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = 0.25f * static_cast<float>(std::sin(0.0575 * static_cast<double>(i)));
  return v;
}

std::vector<uint8_t> block(size_t n) {
  // (n + 3) / 4 floats cover n bytes. For n = 7680 that is exactly 1920 floats. For n = 7681 it is
  // 1921 floats, and the first 7681 of their 7684 bytes are copied.
  auto f = tone((n + 3) / 4);
  std::vector<uint8_t> b(n);
  std::memcpy(b.data(), f.data(), n);
  return b;
}

// The Counter reads as seconds of one core spent per second of audio.
void BM_EmitOneSecond48kStereo(benchmark::State& state) {
  auto built = shell::Builder::default_builder().build(build_app_context(), std::make_unique<DropBackend>());
  if (!built) {
    state.SkipWithError(built.error().c_str());
    return;
  }
  auto app = std::move(*built);
  // 48000 * 2 interleaved samples make one second of stereo. 50 chunks of 1920 samples (960
  // frames) cover them exactly.
  const auto samples = tone(48000 * 2);
  for (auto _ : state) {
    // Return values are dropped, so only the cost of each emit is timed.
    for (size_t c = 0; c < 50; ++c)
      (void)audio_chunk::emit_audio_chunk(*app, std::span<const float>(samples.data() + c * 1920, 1920), 48000, 2,
                                          "loopback");
  }
  // A value of 1 per iteration, taken as an inverted rate, reports seconds per iteration, which is
  // core time per second of audio.
  state.counters["core_fraction"] =
      benchmark::Counter(1.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  // 96000 float samples of 4 bytes each give 384000 bytes per iteration.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 48000 * 2 * 4);
}
BENCHMARK(BM_EmitOneSecond48kStereo)->Unit(benchmark::kMicrosecond);

void BM_Base64Ours(benchmark::State& state) {
  const auto in = block(static_cast<size_t>(state.range(0)));
  std::string out;
  for (auto _ : state) {
    out.clear();
    base64::encode_append(in, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
void BM_Base64OpenSSL(benchmark::State& state) {
  const auto in = block(static_cast<size_t>(state.range(0)));
  // EVP_EncodeBlock also writes a terminating NUL, hence the extra byte.
  std::vector<unsigned char> out(base64::encoded_size(in.size()) + 1);
  for (auto _ : state) {
    EVP_EncodeBlock(out.data(), in.data(), static_cast<int>(in.size()));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
void BM_Memcpy(benchmark::State& state) {
  const auto in = block(static_cast<size_t>(state.range(0)));
  std::vector<uint8_t> out(in.size());
  for (auto _ : state) {
    std::memcpy(out.data(), in.data(), in.size());
    benchmark::DoNotOptimize(out.data());
    // Keeps the copy from being dropped as a store that nothing reads.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
// 7680 bytes is one 1920-sample chunk as floats, and 1 << 20 is one MiB.
BENCHMARK(BM_Base64Ours)->Arg(7680)->Arg(1 << 20);
BENCHMARK(BM_Base64OpenSSL)->Arg(7680)->Arg(1 << 20);
BENCHMARK(BM_Memcpy)->Arg(7680)->Arg(1 << 20);

// The three on the same block, interleaved in each iteration so that the ratios come from one
// run: speed_vs_memcpy = memcpy time / our time, speed_vs_openssl = OpenSSL time / our time.
using Encoder = void (*)(std::span<const uint8_t>, std::string&);
void BM_Base64Ratios(benchmark::State& state, Encoder encode) {
  using clock = std::chrono::steady_clock;
  const auto in = block(static_cast<size_t>(state.range(0)));
  std::string ours;
  std::vector<unsigned char> ossl(base64::encoded_size(in.size()) + 1);
  std::vector<uint8_t> copy(in.size());
  // Small blocks are encoded 64 times per timed span so that each span holds enough work for
  // steady_clock to resolve. The one-MiB block needs a single pass.
  const int reps = state.range(0) < 65536 ? 64 : 1;
  clock::duration t_ours{}, t_ossl{}, t_copy{};
  for (auto _ : state) {
    auto a = clock::now();
    for (int r = 0; r < reps; ++r) {
      ours.clear();
      encode(in, ours);
      benchmark::DoNotOptimize(ours.data());
    }
    auto b = clock::now();
    for (int r = 0; r < reps; ++r) {
      EVP_EncodeBlock(ossl.data(), in.data(), static_cast<int>(in.size()));
      benchmark::DoNotOptimize(ossl.data());
    }
    auto c = clock::now();
    for (int r = 0; r < reps; ++r) {
      std::memcpy(copy.data(), in.data(), in.size());
      benchmark::DoNotOptimize(copy.data());
      benchmark::ClobberMemory();
    }
    auto d = clock::now();
    t_ours += b - a;
    t_ossl += c - b;
    t_copy += d - c;
  }
  // A ratio above 1 means our encoder took less time than the other one.
  const double ours_s = std::chrono::duration<double>(t_ours).count();
  state.counters["speed_vs_memcpy"] = std::chrono::duration<double>(t_copy).count() / ours_s;
  state.counters["speed_vs_openssl"] = std::chrono::duration<double>(t_ossl).count() / ours_s;
  // Only the last output is checked. A mismatch marks the run as failed rather than reporting
  // ratios for a wrong encoder.
  if (ours != base64::encode(in)) state.SkipWithError("the encoder disagrees with base64::encode");
}
// The encoder is a capture argument, so another encode function with the same signature can be
// compared under its own name.
BENCHMARK_CAPTURE(BM_Base64Ratios, current, &base64::encode_append)->Arg(7680)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
