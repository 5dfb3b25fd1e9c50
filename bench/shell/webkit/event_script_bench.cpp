// One audio chunk's event script, built and run in the web view's script engine with the bridge
// installed, against a script that carries the same payload as an object literal (the form of
// bare_webkit's chunks, and of the event script before its payloads went as JSON texts). Each chunk
// holds the next 512 frames of a ramp, as the tap captures it, so that no two scripts are alike and
// the engine reads every one afresh.
#include <benchmark/benchmark.h>
#include <jsc/jsc.h>

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/base64.h"
#include "shell/webkit/ipc_bridge.h"

namespace {

using namespace tovali;

constexpr int kCycleFrames = 512, kChannels = 2;

// What the bridge needs of a page: the message handler, and being the top frame.
constexpr const char* kPage = R"JS(
var window = globalThis;
window.top = window;
window.webkit = { messageHandlers: { tovaliIpc: { postMessage: function () { return Promise.resolve("null"); } } } };
var received = 0;
// The delivery before payloads went as JSON texts: the batch arrives as values.
var valueListeners = new Map([["audio-chunk", new Map([[1, function (ev) { received += ev.payload.samples_b64.length; }]])]]);
function deliverValues(batch) {
  for (var i = 0; i < batch.length; i++) {
    var set = valueListeners.get(batch[i][0]);
    if (!set) continue;
    var ev = { event: batch[i][0], payload: batch[i][1] };
    set.forEach(function (h) {
      try { h(ev); } catch (e) { console.error(e); }
    });
  }
}
)JS";

struct Engine {
  Engine() : context(jsc_context_new()) {
    run(kPage);
    run(shell::webkit::bridge_script("0123456789abcdef0123456789abcdef"));
    run("window.__TOVALI_IPC__.listen('audio-chunk', function (ev) { received += ev.payload.samples_b64.length; })");
  }
  ~Engine() { g_object_unref(context); }
  void run(const std::string& script) {
    JSCValue* v = jsc_context_evaluate(context, script.data(), static_cast<gssize>(script.size()));
    if (JSCException* e = jsc_context_get_exception(context)) {
      std::fprintf(stderr, "script failed: %s\n", jsc_exception_get_message(e));
      std::abort();
    }
    g_object_unref(v);
  }
  double received() {
    JSCValue* v = jsc_context_evaluate(context, "received", -1);
    double n = jsc_value_to_double(v);
    g_object_unref(v);
    return n;
  }
  JSCContext* context;
};

// The payload of one cycle, as the application's audio-chunk event writes it.
struct Ramp {
  std::vector<float> cycle = std::vector<float>(size_t(kCycleFrames) * kChannels);
  uint64_t frame = 0;
  std::string next_payload() {
    for (int i = 0; i < kCycleFrames; ++i, ++frame)
      for (int c = 0; c < kChannels; ++c) cycle[size_t(i) * kChannels + c] = static_cast<float>(frame);
    std::string out = "{\"samples_b64\":\"";
    base64::encode_append(std::span(reinterpret_cast<const uint8_t*>(cycle.data()), cycle.size() * 4), out);
    out += "\",\"sample_rate\":48000,\"channels\":2,\"source\":\"loopback\"}";
    return out;
  }
};

double process_cpu_us() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e6 + double(t.tv_nsec) / 1e3;
}

double median(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

// The two forms take turns chunk by chunk, so that both meet the same load of the machine and the
// same state of the engine. The time is the process's CPU from building the script to its end.
void BM_AudioChunkScript(benchmark::State& state) {
  Engine engine;
  Ramp ramp;
  std::vector<double> literal, text;
  bool turn = false;
  for (auto _ : state) {
    std::string payload = ramp.next_payload();
    turn = !turn;
    double start = process_cpu_us();
    // Built as the event script was: the name as JSON, the payload pasted in.
    if (turn)
      engine.run("window.__TOVALI_IPC__&&deliverValues([[" + json("audio-chunk").dump() + "," + payload + "]])");
    else engine.run(shell::webkit::event_script({{"audio-chunk", payload}}));
    (turn ? literal : text).push_back(process_cpu_us() - start);
  }
  if (literal.empty() || text.empty()) return;
  state.counters["object_literal_us"] = median(literal);
  state.counters["json_text_us"] = median(text);
  state.counters["ratio"] = median(text) / median(literal);
  // Both listeners saw every chunk's Base64.
  state.counters["received_chars"] = engine.received();
}
BENCHMARK(BM_AudioChunkScript)->Iterations(20000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
