// Cost of list_audio_devices on the real PortAudio, against one enumeration of the same devices
// with PortAudio initialised once (the reference), measured in the same run.
//
// Unless ALSA_CONFIG_PATH is set, the devices are the tests' own ALSA ones. Cases:
// - callers:1, one list at a time: each re-initialises PortAudio, so that a device installed
//   since is seen;
// - callers:N, N lists at once (one burst per iteration, thread start included): they share one
//   re-initialisation;
// - held: one list while a device handle is held (as by a running capture): no re-initialisation.
// After the report, each case's time per list is printed as a ratio of the reference's.
#include <benchmark/benchmark.h>
#include <portaudio.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <latch>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "src/audio_mac/audio_capture.h"
#include "src/audio_mac/audio_input.h"
#include "src/audio_mac/device_list.h"
#include "tests/audio_mac/alsa_fixture.h"

namespace {

using namespace tovali;
using audio_mac::MacAudioDeviceInfo;

// What list_input_devices asks of the library, straight from PortAudio.
std::vector<MacAudioDeviceInfo> enumerate_initialised() {
  std::optional<std::string> default_name;
  PaHostApiIndex host = Pa_GetDefaultHostApi();
  const PaHostApiInfo* api = host >= 0 ? Pa_GetHostApiInfo(host) : nullptr;
  std::vector<MacAudioDeviceInfo> out;
  if (!api) return out;
  if (api->defaultInputDevice != paNoDevice) {
    const PaDeviceInfo* d = Pa_GetDeviceInfo(api->defaultInputDevice);
    if (d && d->maxInputChannels > 0 && d->name) default_name = d->name;
  }
  for (int i = 0; i < api->deviceCount; ++i) {
    const PaDeviceInfo* d = Pa_GetDeviceInfo(Pa_HostApiDeviceIndexToDeviceIndex(host, i));
    if (!d || d->maxInputChannels <= 0 || !(d->defaultSampleRate > 0)) continue;
    std::string name = d->name ? d->name : "";
    if (audio_mac::is_own_aggregate_device(name)) continue;
    const bool is_default = default_name && *default_name == name;
    out.push_back(MacAudioDeviceInfo{name, name, "capture", is_default});
  }
  return out;
}

size_t listed_count() {
  static const audio_mac::AudioCaptureState capture;  // the real PortAudio, as the application lists with
  auto list = audio_mac::list_audio_devices(capture);
  return list ? list->size() : 0;
}

void BM_Reference_EnumerateInitialisedOnce(benchmark::State& state) {
  if (PaError e = Pa_Initialize(); e != paNoError) {
    state.SkipWithError(Pa_GetErrorText(e));
    return;
  }
  size_t n = 0;
  for (auto _ : state) {
    auto list = enumerate_initialised();
    n = list.size();
    benchmark::DoNotOptimize(list.data());
  }
  Pa_Terminate();
  state.counters["devices"] = static_cast<double>(n);
  if (n == 0) state.SkipWithError("no input device");
}
BENCHMARK(BM_Reference_EnumerateInitialisedOnce)->Unit(benchmark::kMicrosecond);

void BM_ListAudioDevices(benchmark::State& state) {
  const auto callers = static_cast<size_t>(state.range(0));
  std::vector<size_t> counts(callers);
  for (auto _ : state) {
    if (callers == 1) {
      counts[0] = listed_count();
      continue;
    }
    std::latch go(static_cast<std::ptrdiff_t>(callers));
    std::vector<std::thread> threads;
    threads.reserve(callers);
    for (size_t i = 0; i < callers; ++i)
      threads.emplace_back([&, i] {
        go.arrive_and_wait();
        counts[i] = listed_count();
      });
    for (auto& t : threads) t.join();
  }
  if (counts[0] == 0 || std::count(counts.begin(), counts.end(), counts[0]) != static_cast<std::ptrdiff_t>(callers))
    state.SkipWithError("a list came back empty or short");
  state.counters["devices"] = static_cast<double>(counts[0]);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * callers));
}
BENCHMARK(BM_ListAudioDevices)
    ->ArgName("callers")
    ->Arg(1)
    ->Arg(8)
    ->Arg(64)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_ListAudioDevicesHeld(benchmark::State& state) {
  auto held = audio_mac::portaudio_input()->default_input_device();
  if (!held) {
    state.SkipWithError("no default input device");
    return;
  }
  size_t n = 0;
  for (auto _ : state) n = listed_count();
  state.counters["devices"] = static_cast<double>(n);
  if (n == 0) state.SkipWithError("no input device");
}
BENCHMARK(BM_ListAudioDevicesHeld)->Unit(benchmark::kMicrosecond);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Iteration && r.iterations > 0 && !r.error_occurred) {
        // Seconds per list: a burst iteration holds `callers` lists.
        double per_iteration = r.real_accumulated_time / static_cast<double>(r.iterations);
        const auto slash = r.benchmark_name().find("callers:");
        if (slash != std::string::npos) per_iteration /= std::stod(r.benchmark_name().substr(slash + 8));
        per_list_[r.benchmark_name()] = per_iteration;
      }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto ref = per_list_.find("BM_Reference_EnumerateInitialisedOnce");
    if (ref == per_list_.end() || ref->second <= 0) return;
    std::printf("one enumeration, PortAudio initialised once: %.1f us\n", ref->second * 1e6);
    for (const auto& [name, t] : per_list_)
      if (name != ref->first)
        std::printf("%s: %.1f us per list, %.1fx the reference\n", name.c_str(), t * 1e6, t / ref->second);
  }

 private:
  std::map<std::string, double> per_list_;
};

}  // namespace

int main(int argc, char** argv) {
  std::optional<audio_mac::testing::AlsaFixture> alsa;
  if (!getenv("ALSA_CONFIG_PATH")) {
    alsa.emplace();
    if (!alsa->ok()) return 1;
    for (const auto& entry : alsa->env()) {
      const auto eq = entry.find('=');
      setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 0);
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
