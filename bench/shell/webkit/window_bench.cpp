// The real window against a bare WebKitGTK program loading the same page, in the same run, on one
// virtual display: inline-command round trip, events per second, start-up to the load event,
// resident memory when idle (the process and its WebKit helpers), and audio chunks at the tap's
// rate from the capture to the page's listener (latency and CPU per second of capture).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "desktop_session.h"

namespace {

using namespace tovali::e2e;
namespace fs = std::filesystem;

double epoch_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// `pid` and every descendant.
std::vector<pid_t> process_tree(pid_t pid) {
  std::map<pid_t, pid_t> parent;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      pid_t p = std::atoi(e->d_name);
      if (p <= 0) continue;
      std::string stat = read_file("/proc/" + std::string(e->d_name) + "/stat");
      auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 2));
      char state;
      pid_t pp = 0;
      rest >> state >> pp;
      parent[p] = pp;
    }
    ::closedir(d);
  }
  std::vector<pid_t> tree;
  for (auto [p, _] : parent) {
    bool mine = false;
    for (pid_t q = p; q > 1 && !mine; q = parent.count(q) ? parent[q] : 0) mine = q == pid;
    if (mine) tree.push_back(p);
  }
  return tree;
}

// Resident kilobytes of `pid` and every descendant.
long tree_rss_kb(pid_t pid) {
  long total = 0;
  for (pid_t p : process_tree(pid)) {
    std::istringstream status(read_file("/proc/" + std::to_string(p) + "/status"));
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("VmRSS:")) total += std::atol(line.c_str() + 6);
  }
  return total;
}

// CPU seconds (user and system) used so far by `pid` and every living descendant.
double tree_cpu_seconds(pid_t pid) {
  double ticks = 0;
  for (pid_t p : process_tree(pid)) {
    std::string stat = read_file("/proc/" + std::to_string(p) + "/stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::atof(field.c_str());
      if (i == 15) stime = std::atof(field.c_str());
    }
    ticks += utime + stime;
  }
  return ticks / double(::sysconf(_SC_CLK_TCK));
}

// Delay of each chunk after its schedule: chunk k is due when the 512-frame cycle holding its last
// frame ends. The schedule's origin is not visible to the page, so the delays are taken above the
// quickest delivery of the run (the same measure for both programs).
std::vector<double> chunk_delays_ms(const json& list) {
  std::vector<double> late;
  for (const auto& e : list) {
    double arrival = e[0].get<double>(), first_frame = e[1].get<double>();
    double due = std::ceil((first_frame + 960) / 512) * 512 / 48000.0 * 1000.0;
    late.push_back(arrival - due);
  }
  if (late.empty()) return late;
  double quickest = *std::min_element(late.begin(), late.end());
  for (auto& v : late) v -= quickest;
  return late;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(double(v.size()) * p))];
}

struct Run {
  double startup_ms = 0, ns_per_call = 0, events_per_second = 0;
  long idle_rss_kb = 0;
  std::vector<double> chunk_delays_ms;
  double cpu_per_capture_second = 0;
  bool ok = false;
};

class Session {
 public:
  Session() {
    char tmpl[] = "/tmp/tovali-bench-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    fs::create_directories(dir_ + "/bin");
    fs::create_directories(dir_ + "/run");
    ::chmod((dir_ + "/run").c_str(), 0700);
    const char* path = std::getenv("PATH");
    env_ = {"DISPLAY=" + display_.name(),
            "HOME=" + dir_,
            "XDG_RUNTIME_DIR=" + dir_ + "/run",
            "XDG_DATA_HOME=" + dir_ + "/data",
            "XDG_CACHE_HOME=" + dir_ + "/cache",
            "PATH=" + dir_ + "/bin:" + (path ? path : "/usr/bin:/bin"),
            "NO_AT_BRIDGE=1",
            "GDK_BACKEND=x11",
            "TOVALI_SIM_SCENARIO=" + dir_ + "/scenario.json"};
    // The computer plays a ramp of frame numbers in real time; the tap captures it.
    json ramp = {{"kind", "ramp"}, {"start", 0}, {"step", 1}, {"period", 0}, {"channel_step", 0}};
    json scenario = {
        {"os_version", "15.1.0"},
        {"realtime", true},
        {"devices", json::array({{{"name", "MacBook Pro Speakers"},
                                  {"uid", "BuiltInSpeakerDevice"},
                                  {"output_channels", 2},
                                  {"nominal_rate", 48000},
                                  {"default_output", true}}})},
        {"processes",
         json::array({{{"pid", 70030}, {"bundle_id", "com.apple.Music"}, {"running_output", true}, {"output", ramp}}})},
        {"displays", json::array({{{"id", 1}}})},
        {"applications", json::array({{{"pid", 70030}, {"bundle_id", "com.apple.Music"}, {"name", "Music"}}})}};
    std::ofstream(dir_ + "/scenario.json") << scenario.dump();
  }
  ~Session() { fs::remove_all(dir_); }

  // `bare`: the reference program on the same page; otherwise the application.
  Run run(bool bare) {
    std::string report = dir_ + (bare ? "/bare.jsonl" : "/app.jsonl");
    fs::remove(report);
    {
      std::ofstream opener(dir_ + "/bin/xdg-open");
      opener << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" << report << "\"\n";
    }
    ::chmod((dir_ + "/bin/xdg-open").c_str(), 0755);
    double start = epoch_ms();
    Child child = bare ? spawn({TOVALI_BARE_WEBKIT, "file://" TOVALI_BENCH_PAGE}, env_, report)
                       : spawn({TOVALI_BENCH_APP}, env_, dir_ + "/app.log");
    Run r;
    auto find = [&](const char* kind) -> std::optional<json> {
      for (auto& line : json_lines(report))
        if (line.value("kind", "") == kind) return line;
      return std::nullopt;
    };
    std::optional<json> loaded, trip, events, capturing, chunks;
    wait_until([&] { return (loaded = find("loaded")).has_value(); }, 60s);
    wait_until([&] { return (trip = find("roundtrip")).has_value(); }, 120s);
    if (!bare) wait_until([&] { return (events = find("events")).has_value(); }, 120s);
    wait_until([&] { return (capturing = find("capturing")).has_value(); }, 120s);
    double cpu_before = tree_cpu_seconds(child.pid), wall_before = epoch_ms();
    wait_until([&] { return (chunks = find("chunks")).has_value(); }, 120s);
    double cpu_after = tree_cpu_seconds(child.pid), wall_after = epoch_ms();
    if (auto e = find("error")) std::fprintf(stderr, "%s page: %s\n", bare ? "bare" : "app", e->dump().c_str());
    if (loaded && trip && (bare || events) && chunks) {
      r.chunk_delays_ms = chunk_delays_ms((*chunks)["list"]);
      r.cpu_per_capture_second = (cpu_after - cpu_before) / ((wall_after - wall_before) / 1000.0);
      r.ok = true;
      r.startup_ms = (*loaded)["epoch_ms"].get<double>() - start;
      r.ns_per_call = (*trip)["ns_per_call"].get<double>();
      if (events) r.events_per_second = (*events)["per_second"].get<double>();
      std::this_thread::sleep_for(1s);  // idle
      r.idle_rss_kb = tree_rss_kb(child.pid);
    }
    child.kill_and_reap();
    return r;
  }

 private:
  VirtualDisplay display_;
  std::string dir_;
  std::vector<std::string> env_;
};

Session& session() {
  static Session s;
  return s;
}

void report(benchmark::State& state, double value, double reference, const char* unit) {
  state.counters[std::string("app_") + unit] = value;
  state.counters[std::string("bare_") + unit] = reference;
  state.counters["ratio"] = reference > 0 ? value / reference : 0;
}

void BM_InlineCommandRoundTrip(benchmark::State& state) {
  for (auto _ : state) {
    Run app = session().run(false), bare = session().run(true);
    if (!app.ok || !bare.ok) {
      state.SkipWithError("a page did not report");
      return;
    }
    state.SetIterationTime(app.ns_per_call * 1e-9);
    report(state, app.ns_per_call, bare.ns_per_call, "ns_per_call");
  }
}
BENCHMARK(BM_InlineCommandRoundTrip)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_EventsToAPage(benchmark::State& state) {
  for (auto _ : state) {
    Run app = session().run(false);
    if (!app.ok) {
      state.SkipWithError("the page did not report");
      return;
    }
    state.SetIterationTime(1.0 / app.events_per_second);
    state.counters["events_per_second"] = app.events_per_second;
    // Three audio streams at 50 chunks a second need 150.
    state.counters["headroom_over_150"] = app.events_per_second / 150.0;
  }
}
BENCHMARK(BM_EventsToAPage)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_StartupToLoadAndIdleMemory(benchmark::State& state) {
  for (auto _ : state) {
    Run app = session().run(false), bare = session().run(true);
    if (!app.ok || !bare.ok) {
      state.SkipWithError("a page did not report");
      return;
    }
    state.SetIterationTime(app.startup_ms * 1e-3);
    report(state, app.startup_ms, bare.startup_ms, "startup_ms");
    state.counters["app_idle_rss_kb"] = static_cast<double>(app.idle_rss_kb);
    state.counters["bare_idle_rss_kb"] = static_cast<double>(bare.idle_rss_kb);
    state.counters["rss_ratio"] = bare.idle_rss_kb > 0 ? double(app.idle_rss_kb) / double(bare.idle_rss_kb) : 0;
  }
}
BENCHMARK(BM_StartupToLoadAndIdleMemory)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// From the capture's cycle to the page's listener, 1000 chunks of 20 ms (20 s of capture) per run.
// The programs take turns, three runs each, so that both meet the same changes of the machine's
// load; the percentiles are over all their chunks.
void BM_AudioChunkToThePage(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<double> app_delays, bare_delays;
    double app_cpu = 0, bare_cpu = 0;
    constexpr int kRounds = 3;
    for (int round = 0; round < kRounds; ++round) {
      Run app = session().run(false), bare = session().run(true);
      if (!app.ok || !bare.ok || app.chunk_delays_ms.empty() || bare.chunk_delays_ms.empty()) {
        state.SkipWithError("a page did not report its chunks");
        return;
      }
      app_delays.insert(app_delays.end(), app.chunk_delays_ms.begin(), app.chunk_delays_ms.end());
      bare_delays.insert(bare_delays.end(), bare.chunk_delays_ms.begin(), bare.chunk_delays_ms.end());
      app_cpu += app.cpu_per_capture_second / kRounds;
      bare_cpu += bare.cpu_per_capture_second / kRounds;
    }
    double app_p99 = percentile(app_delays, 0.99), bare_p99 = percentile(bare_delays, 0.99);
    state.SetIterationTime(app_p99 * 1e-3);
    state.counters["chunks"] = static_cast<double>(app_delays.size());
    state.counters["app_p50_ms"] = percentile(app_delays, 0.5);
    state.counters["app_p99_ms"] = app_p99;
    state.counters["bare_p50_ms"] = percentile(bare_delays, 0.5);
    state.counters["bare_p99_ms"] = bare_p99;
    state.counters["p99_ratio"] = bare_p99 > 0 ? app_p99 / bare_p99 : 0;
    state.counters["app_cpu_per_s"] = app_cpu;
    state.counters["bare_cpu_per_s"] = bare_cpu;
    state.counters["cpu_ratio"] = bare_cpu > 0 ? app_cpu / bare_cpu : 0;
  }
}
BENCHMARK(BM_AudioChunkToThePage)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
