// The emit thread's work for one second of 44.1 kHz input in 10 ms blocks: the channel hand-off,
// resampling to 48 kHz, 960-sample chunks, Base64 and JSON, up to the shell's hand-off to pages.
// core_fraction: seconds of one core per second of audio. vs_memcpy: the time of a memcpy of the
// same input bytes, measured in the same iterations, divided by ours.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <vector>

#include "bench/support/drop_backend.h"
#include "src/app/app_context.h"
#include "src/vpio_mic/block_channel.h"
#include "src/vpio_mic/vpio_emit.h"

namespace {

using namespace tovali;
using namespace tovali::vpio_mic;

using bench::DropBackend;

struct NullSink final : EmitSink {
  void chunk(std::span<const float> s) override { benchmark::DoNotOptimize(s.data()); }
  void stall() override {}
};

constexpr size_t kRate = 44100, kBlock = 441;

std::vector<float> tone() {
  std::vector<float> v(kRate);
  for (size_t i = 0; i < v.size(); ++i)
    v[i] = 0.1f * static_cast<float>(std::sin(2 * M_PI * 440.0 * double(i) / kRate));
  return v;
}

// `with_app`: encode and emit each chunk; otherwise only the channel, resampler and chunking.
void run(benchmark::State& state, bool with_app) {
  using clock = std::chrono::steady_clock;
  std::unique_ptr<shell::App> app;
  if (with_app) {
    auto built = shell::Builder::default_builder().build(build_app_context(), std::make_unique<DropBackend>());
    if (!built) {
      state.SkipWithError(built.error().c_str());
      return;
    }
    app = std::move(*built);
  }
  auto ch = make_block_channel();
  if (!ch) {
    state.SkipWithError(ch.error().c_str());
    return;
  }
  auto [tx, rx] = std::move(*ch);
  NullSink null_sink;
  std::unique_ptr<AppEmitSink> app_sink = app ? std::make_unique<AppEmitSink>(*app) : nullptr;
  EmitSink& sink = app_sink ? static_cast<EmitSink&>(*app_sink) : null_sink;
  EmitLoopState loop(kRate);
  const auto input = tone();
  std::vector<float> copy(input.size());
  clock::duration ours{}, reference{};
  for (auto _ : state) {
    const auto a = clock::now();
    for (size_t off = 0; off < input.size(); off += kBlock) {
      tx.send(SampleBlock::copy_of(std::span<const float>(input.data() + off, kBlock)));
      SampleBlock b;
      (void)rx.receive_for(std::chrono::milliseconds(0), b);
      loop.on_block(b.samples(), sink);
    }
    const auto m = clock::now();
    std::memcpy(copy.data(), input.data(), input.size() * sizeof(float));
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
    const auto e = clock::now();
    ours += m - a;
    reference += e - m;
  }
  const double ours_s = std::chrono::duration<double>(ours).count();
  const double ref_s = std::chrono::duration<double>(reference).count();
  const double n = static_cast<double>(state.iterations());
  state.counters["core_fraction"] = ours_s / n;
  state.counters["vs_memcpy"] = ours_s > 0 ? ref_s / ours_s : 0;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * int64_t(kRate * sizeof(float)));
}

void BM_EmitOneSecond44kFull(benchmark::State& state) { run(state, true); }
void BM_EmitOneSecond44kResampleOnly(benchmark::State& state) { run(state, false); }
BENCHMARK(BM_EmitOneSecond44kFull)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EmitOneSecond44kResampleOnly)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
