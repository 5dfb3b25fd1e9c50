// tovali-audio-server: a stand-in of the system audio server for one driver bundle. It loads the bundle
// as the server does, prints one JSON line per finding, and can run a client that records the input of
// a device into a WAV file.
//
//   tovali-audio-server [--record FILE] [--seconds S] [--buffer FRAMES] [--device UID] [--fast] [--progress]
//                       BUNDLE
//
// SIGINT or SIGTERM ends a recording early and keeps what it holds; --progress prints the frames
// recorded so far after every cycle.
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "base/json.h"
#include "simulated_mac/audio_server/plugin_host.h"

namespace {

using tovali::ordered_json;
using namespace tovali::audio_server;

void emit(const char* key, ordered_json value) {
  ordered_json line;
  line[key] = std::move(value);
  std::cout << line.dump() << std::endl;  // one flushed line per finding: a peer reads them as they come
}

int fail(const std::string& message) {
  std::cerr << "tovali-audio-server: " << message << "\n";
  return 1;
}

std::atomic<bool> g_stop{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

void request_stop(int) { g_stop.store(true); }

std::string fourcc(uint32_t v) {
  std::string s;
  for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>((v >> shift) & 0xFF);
  return s;
}

ordered_json stream_json(const StreamInfo& s) {
  const auto& f = s.format;
  return {{"id", s.id},
          {"direction", s.direction},
          {"format",
           {{"sample_rate", f.mSampleRate},
            {"format_id", fourcc(f.mFormatID)},
            {"flags", f.mFormatFlags},
            {"bytes_per_frame", f.mBytesPerFrame},
            {"channels", f.mChannelsPerFrame},
            {"bits", f.mBitsPerChannel}}}};
}

}  // namespace

int main(int argc, char** argv) {
  std::string bundle, record_to, device_uid;
  double seconds = 3;
  long buffer = 512;
  bool fast = false, progress = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "--record" || a == "--seconds" || a == "--buffer" || a == "--device") {
      const char* v = next();
      if (v == nullptr) return fail(a + " needs a value");
      char* end = nullptr;
      if (a == "--record") record_to = v;
      if (a == "--device") device_uid = v;
      if (a == "--seconds") seconds = std::strtod(v, &end);
      if (a == "--buffer") buffer = std::strtol(v, &end, 10);
      if (end != nullptr && *end != '\0') return fail("bad number for " + a + ": " + v);
    } else if (a == "--fast") {
      fast = true;
    } else if (a == "--progress") {
      progress = true;
    } else if (!a.empty() && a[0] == '-') {
      return fail("unknown option " + a);
    } else if (bundle.empty()) {
      bundle = a;
    } else {
      return fail("one bundle only");
    }
  }
  if (bundle.empty())
    return fail(
        "usage: tovali-audio-server [--record FILE] [--seconds S] [--buffer FRAMES] "
        "[--device UID] [--fast] [--progress] BUNDLE");
  if (buffer <= 0 || buffer > 48000) return fail("the buffer size must be 1 to 48000 frames");
  if (!(seconds >= 0 && seconds <= 3600)) return fail("the duration must be 0 to 3600 seconds");

  auto plugin = load_plugin(bundle, host_interface());
  if (!plugin.ok()) return fail(plugin.error());
  emit("plugin",
       {{"executable", plugin->executable}, {"factory", plugin->factory_name}, {"factory_uuid", plugin->factory_uuid}});

  auto devices = list_devices(*plugin);
  if (!devices.ok()) return fail(devices.error());
  const DeviceInfo* chosen = nullptr;
  for (const DeviceInfo& d : *devices) {
    ordered_json in = ordered_json::array(), out = ordered_json::array();
    for (const auto& s : d.input_streams) in.push_back(stream_json(s));
    for (const auto& s : d.output_streams) out.push_back(stream_json(s));
    emit("device", {{"id", d.id},
                    {"name", d.name},
                    {"uid", d.uid},
                    {"sample_rate", d.sample_rate},
                    {"input_streams", in},
                    {"output_streams", out}});
    if (chosen == nullptr && !d.input_streams.empty() && (device_uid.empty() || d.uid == device_uid)) chosen = &d;
  }
  if (record_to.empty()) return 0;
  if (chosen == nullptr)
    return fail("no device with an input stream" + (device_uid.empty() ? "" : " and UID " + device_uid));
  const StreamInfo& stream = chosen->input_streams.front();
  if (stream.format.mChannelsPerFrame != 1 || stream.format.mBitsPerChannel != 32)
    return fail("only mono float32 input streams can be recorded");

  RecordOptions options;
  options.device = chosen->id;
  options.stream = stream.id;
  options.buffer_frames = static_cast<uint32_t>(buffer);
  options.sample_rate = stream.format.mSampleRate;
  options.seconds = seconds;
  options.real_time = !fast;
  options.started = [&] {
    emit("started", {{"device", chosen->id}, {"stream", stream.id}, {"buffer_frames", buffer}});
  };
  if (progress) options.recorded = [](size_t frames) { emit("progress", {{"frames", frames}}); };
  // Installed without SA_RESTART, so the signal also ends the wait for the next cycle.
  struct sigaction stop_action {};
  stop_action.sa_handler = request_stop;
  sigemptyset(&stop_action.sa_mask);
  sigaction(SIGINT, &stop_action, nullptr);
  sigaction(SIGTERM, &stop_action, nullptr);
  options.stop = &g_stop;
  auto samples = record(*plugin, options);
  if (!samples.ok()) return fail(samples.error());
  if (auto w = write_wav(record_to, *samples, static_cast<uint32_t>(options.sample_rate)); !w.ok())
    return fail(w.error());
  emit("recorded", {{"file", record_to}, {"frames", samples->size()}});
  return 0;
}
