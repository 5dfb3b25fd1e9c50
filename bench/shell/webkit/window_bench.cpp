// The real window against a bare WebKitGTK program loading the same page, in the same run, on one
// virtual display: inline-command round trip, events per second, start-up to the load event,
// resident memory when idle (the process and its WebKit helpers), and audio chunks at the tap's
// rate from the capture to the page's listener (latency and CPU per second of capture).
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "desktop_session.h"
#include "tests/support/proc_view.h"

namespace {

using namespace tovali::e2e;
using tovali::testing::live_pids;
using tovali::testing::live_threads;
using tovali::testing::proc_stat;
using tovali::testing::proc_text;
using tovali::testing::ProcStat;
namespace fs = std::filesystem;

double epoch_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// `pid` and every descendant.
std::vector<pid_t> process_tree(pid_t pid) {
  std::map<pid_t, pid_t> parent;
  for (pid_t p : live_pids())
    if (std::optional<ProcStat> s = proc_stat(p)) parent[p] = s->parent;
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
    std::istringstream status(proc_text(p, "status").value_or(""));
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("VmRSS:")) total += std::atol(line.c_str() + 6);
  }
  return total;
}

// Where a thread's CPU goes in the capture's account.
enum class Part {
  Program,  // the program's own process: its main loop and WebKit's threads in it
  Web,      // WebKit's web process: the page's scripts
  Network,  // WebKit's network process
  // The thread that plays the capture. In the application it is the simulated system's I/O thread:
  // it makes the signal, which on the target is the system's audio server's work in its own
  // process, and runs the tap's I/O procedure (the encoding and emit of each chunk). The bare
  // program's player makes the same signal and encodes the same payload. Counted apart in both, so
  // that the stand-in's work is not taken for the delivery to the page.
  Source,
  Other,  // any other descendant (a report's opener)
};
constexpr int kParts = 5;
const char* part_name(Part p) {
  static const char* names[kParts] = {"program", "web", "network", "source", "other"};
  return names[static_cast<int>(p)];
}

struct ThreadCpu {
  Part part = Part::Other;
  double seconds = 0;  // on a CPU so far, user and system
};

// Every thread of a process tree at one instant.
struct TreeReading {
  double epoch_ms = 0;
  std::map<pid_t, ThreadCpu> threads;  // by thread id
};

// One line of /proc/<pid>/<name>; none when the process or thread is gone.
std::optional<std::string> trimmed_line(pid_t pid, const std::string& name) {
  std::optional<std::string> text = proc_text(pid, name);
  while (text && !text->empty() && (text->back() == '\n' || text->back() == ' ')) text->pop_back();
  return text;
}

// Nanoseconds on a CPU from schedstat, which the kernel keeps exactly; else the stat ticks. None
// when the thread is gone.
std::optional<double> thread_cpu_seconds(pid_t pid, const std::string& task) {
  std::optional<std::string> schedstat = proc_text(pid, task + "/schedstat");
  if (!schedstat) return std::nullopt;
  std::istringstream sched(*schedstat);
  if (unsigned long long ns = 0; sched >> ns) return double(ns) * 1e-9;
  std::optional<std::string> stat = proc_text(pid, task + "/stat");
  if (!stat) return std::nullopt;
  auto close = stat->rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat->substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i)
    if (i == 14 || i == 15) ticks += std::atof(field.c_str());
  return ticks / double(::sysconf(_SC_CLK_TCK));
}

Part part_of(pid_t root, pid_t pid, const std::string& process, const std::string& thread) {
  if (process == "WebKitWebProces") return Part::Web;
  if (process == "WebKitNetworkPr") return Part::Network;
  if (pid != root) return Part::Other;
  // The kernel keeps 15 bytes of a thread's name: "tovali.sim.device.N" reads "tovali.sim.devi".
  if (thread.starts_with("tovali.sim.") || thread == "bare-player") return Part::Source;
  return Part::Program;
}

TreeReading read_tree(pid_t root) {
  TreeReading r;
  for (pid_t p : process_tree(root)) {
    std::optional<std::string> process = trimmed_line(p, "comm");
    if (!process) continue;
    for (pid_t tid : live_threads(p)) {
      // A thread that ends while it is read is left out, not read as having used nothing.
      const std::string task = "task/" + std::to_string(tid);
      std::optional<std::string> thread = trimmed_line(p, task + "/comm");
      std::optional<double> seconds = thread_cpu_seconds(p, task);
      if (thread && seconds) r.threads[tid] = {part_of(root, p, *process, *thread), *seconds};
    }
  }
  r.epoch_ms = epoch_ms();
  return r;
}

using PartSeconds = std::array<double, kParts>;

// CPU seconds of each part from one reading to the next. A thread counts from its last reading,
// so one missed in between is not counted twice, and a new one from zero.
std::vector<PartSeconds> steps(const std::vector<TreeReading>& readings) {
  std::vector<PartSeconds> out(readings.empty() ? 0 : readings.size() - 1, PartSeconds{});
  std::map<pid_t, double> last;
  for (size_t i = 0; i < readings.size(); ++i)
    for (const auto& [tid, now] : readings[i].threads) {
      auto known = last.find(tid);
      if (i > 0)
        out[i - 1][static_cast<int>(now.part)] +=
            std::max(0.0, now.seconds - (known == last.end() ? 0 : known->second));
      last[tid] = now.seconds;
    }
  return out;
}

// Every part but the source: the delivery from the emit to the page's listener.
double delivery(const PartSeconds& p) {
  double sum = 0;
  for (int i = 0; i < kParts; ++i)
    if (Part(i) != Part::Source) sum += p[i];
  return sum;
}

PartSeconds sum_steps(const std::vector<PartSeconds>& steps, size_t from, size_t to) {
  PartSeconds sum{};
  for (size_t i = from; i < to; ++i)
    for (int p = 0; p < kParts; ++p) sum[p] += steps[i][p];
  return sum;
}

// When a capture's tree has settled after what ran before the capture (the start-up, the round
// trips, the events burst): the first reading whose last second, all of it in the capture, used no
// more than a fifth above the median second of the five seconds after it. Measured against what
// follows rather than a fixed level, so that a change in the machine's load is not taken for work
// still settling.
std::optional<double> settled_ms(const std::vector<TreeReading>& readings, const std::vector<PartSeconds>& step,
                                 double first_chunk_ms, double last_chunk_ms) {
  // Delivery CPU per second over the second before each reading.
  std::vector<double> rate(readings.size(), -1);
  for (size_t i = 0, j = 0; i < readings.size(); ++i) {
    while (j + 1 <= i && readings[i].epoch_ms - readings[j + 1].epoch_ms >= 1000) ++j;
    double span = readings[i].epoch_ms - readings[j].epoch_ms;
    if (span >= 1000 && readings[j].epoch_ms >= first_chunk_ms && readings[i].epoch_ms <= last_chunk_ms)
      rate[i] = delivery(sum_steps(step, j, i)) / (span / 1000.0);
  }
  for (size_t i = 0; i < readings.size(); ++i) {
    if (rate[i] < 0) continue;
    if (readings[i].epoch_ms + 5000 > last_chunk_ms) break;
    std::vector<double> after;
    for (size_t k = i + 1; k < readings.size() && readings[k].epoch_ms <= readings[i].epoch_ms + 5000; ++k)
      if (rate[k] >= 0) after.push_back(rate[k]);
    if (after.empty()) continue;
    std::nth_element(after.begin(), after.begin() + after.size() / 2, after.end());
    if (rate[i] <= after[after.size() / 2] * 1.2) return readings[i].epoch_ms;
  }
  return std::nullopt;
}

// CPU per second of capture in a window of readings.
struct CaptureCpu {
  PartSeconds per_second{};
  double settle_s = 0;  // from the first chunk to this tree's settling
  double window_s = 0;
  bool ok = false;
};

// The readings from the first at or after `open_ms` to the last at or before `close_ms`.
CaptureCpu cpu_between(const std::vector<TreeReading>& readings, const std::vector<PartSeconds>& step, double open_ms,
                       double close_ms) {
  CaptureCpu out;
  size_t open = 0;
  while (open < readings.size() && readings[open].epoch_ms < open_ms) ++open;
  if (open == readings.size()) return out;
  size_t close = open;
  while (close + 1 < readings.size() && readings[close + 1].epoch_ms <= close_ms) ++close;
  out.window_s = (readings[close].epoch_ms - readings[open].epoch_ms) / 1000.0;
  if (out.window_s < 1) return out;
  PartSeconds sum = sum_steps(step, open, close);
  for (int p = 0; p < kParts; ++p) out.per_second[p] = sum[p] / out.window_s;
  out.ok = true;
  return out;
}

// Delay of each chunk after its schedule: a chunk is due when the 512-frame cycle holding its last
// frame ends. The schedule's origin is not visible to the page, so the delays are taken above the
// quickest delivery of the run (the same measure for both programs).
std::vector<double> chunk_delays_ms(const json& list) {
  std::vector<double> late;
  for (const auto& e : list) {
    double arrival = e[0].get<double>(), first_frame = e[1].get<double>(), frames = e[2].get<double>();
    double due = std::ceil((first_frame + frames) / 512) * 512 / 48000.0 * 1000.0;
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
  json chunks;                        // [arrival epoch ms, first frame, frames] per chunk
  std::vector<TreeReading> readings;  // ten a second through the capture
  CaptureCpu cpu;                     // set by measure_capture
  bool ok = false;
};

struct Window {
  double open_ms = 0, close_ms = 0;
};

// One window for runs that captured side by side (or for one run alone): it opens once every tree
// has settled and lasts 20 s, within every capture. None when there is no such window.
std::optional<Window> measure_capture(std::vector<Run*> runs) {
  double open = 0, close = 1e300;
  std::vector<std::vector<PartSeconds>> step;
  std::vector<double> settled;
  for (Run* r : runs) {
    step.push_back(steps(r->readings));
    double first = r->chunks.front()[0].get<double>(), last = r->chunks.back()[0].get<double>();
    auto at = settled_ms(r->readings, step.back(), first, last);
    if (!at) return std::nullopt;
    settled.push_back(*at - first);
    open = std::max(open, *at);
    close = std::min(close, last);
  }
  close = std::min(close, open + 20000);
  for (size_t i = 0; i < runs.size(); ++i) {
    runs[i]->cpu = cpu_between(runs[i]->readings, step[i], open, close);
    runs[i]->cpu.settle_s = settled[i] / 1000.0;
    if (!runs[i]->cpu.ok) return std::nullopt;
  }
  return Window{open, close};
}

// Delays of the chunks that arrived in [open_ms, close_ms].
std::vector<double> delays_between(const Run& r, double open_ms, double close_ms) {
  std::vector<double> all = chunk_delays_ms(r.chunks), out;
  for (size_t i = 0; i < all.size(); ++i)
    if (double at = r.chunks[i][0].get<double>(); at >= open_ms && at <= close_ms) out.push_back(all[i]);
  return out;
}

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
    // The application reports through the system's URL opener; the bare program on its output.
    std::ofstream(dir_ + "/bin/xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" << dir_ << "/app.jsonl\"\n";
    ::chmod((dir_ + "/bin/xdg-open").c_str(), 0755);
  }
  ~Session() { fs::remove_all(dir_); }

  // `bare`: the reference program on the same page; otherwise the application.
  Run run(bool bare) { return std::move(run_side_by_side({bare}).front()); }

  // The programs at once, each on its own page, so that they meet the same load of the machine
  // at the same moments.
  std::vector<Run> run_side_by_side(const std::vector<bool>& programs) {
    struct Going {
      bool bare;
      std::string report;
      double start_ms;
      Child child;
      std::vector<json> lines;
      Run run;
      bool done = false;
    };
    std::vector<Going> going;
    for (bool bare : programs) {
      std::string report = dir_ + (bare ? "/bare.jsonl" : "/app.jsonl");
      fs::remove(report);
      double start = epoch_ms();
      Child child = bare ? spawn({TOVALI_BARE_WEBKIT, "file://" TOVALI_BENCH_PAGE}, env_, report)
                         : spawn({TOVALI_BENCH_APP}, env_, dir_ + "/app.log");
      going.push_back({bare, report, start, child, {}, {}});
    }
    auto find = [](const std::vector<json>& lines, const char* kind) -> const json* {
      for (auto& line : lines)
        if (line.value("kind", "") == kind) return &line;
      return nullptr;
    };
    // Each tree is read ten times a second through its capture; the window is chosen afterwards.
    for (auto deadline = std::chrono::steady_clock::now() + 300s; std::chrono::steady_clock::now() < deadline;) {
      bool all_done = true;
      for (auto& g : going) {
        if (g.done) continue;
        g.lines = json_lines(g.report);
        g.done = find(g.lines, "chunks") || find(g.lines, "error");
        if (g.done) continue;
        all_done = false;
        if (find(g.lines, "capturing")) g.run.readings.push_back(read_tree(g.child.pid));
      }
      if (all_done) break;
      std::this_thread::sleep_for(100ms);
    }
    bool any_ok = false;
    for (auto& g : going) {
      Run& r = g.run;
      if (auto e = find(g.lines, "error"))
        std::fprintf(stderr, "%s page: %s\n", g.bare ? "bare" : "app", e->dump().c_str());
      const json *loaded = find(g.lines, "loaded"), *trip = find(g.lines, "roundtrip"),
                 *events = find(g.lines, "events"), *chunks = find(g.lines, "chunks");
      if (!loaded || !trip || (!g.bare && !events) || !chunks || (*chunks)["list"].empty()) continue;
      r.chunks = (*chunks)["list"];
      r.ok = any_ok = true;
      r.startup_ms = (*loaded)["epoch_ms"].get<double>() - g.start_ms;
      r.ns_per_call = (*trip)["ns_per_call"].get<double>();
      if (events) r.events_per_second = (*events)["per_second"].get<double>();
    }
    if (any_ok) std::this_thread::sleep_for(1s);  // idle
    std::vector<Run> runs;
    for (auto& g : going) {
      if (g.run.ok) g.run.idle_rss_kb = tree_rss_kb(g.child.pid);
      g.child.kill_and_reap();
      runs.push_back(std::move(g.run));
    }
    return runs;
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

// One line per run on standard error: where the capture's CPU went.
void print_capture_cpu(const char* program, int round, const CaptureCpu& c) {
  std::fprintf(stderr, "%s round %d: settled %.1f s after the first chunk, window %.1f s; CPU-s/s", program, round,
               c.settle_s, c.window_s);
  for (int p = 0; p < kParts; ++p) std::fprintf(stderr, " %s %.4f", part_name(Part(p)), c.per_second[p]);
  std::fprintf(stderr, "\n");
}

// From the capture's cycle to the page's listener, one chunk per 512-frame cycle of the tap, 30 s
// of capture per run. The programs run side by side, five rounds, so that both meet the same load
// of the machine at the same moments; each round is measured over one 20 s window, opened once both
// trees have settled, and the percentiles are over the chunks that arrived in the windows. CPU is
// the delivery's (every part but the source); the per-round ratios give the spread.
void BM_AudioChunkToThePage(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<double> app_delays, bare_delays, ratios;
    double app_cpu = 0, bare_cpu = 0, app_source = 0, bare_source = 0, window_s = 1e9, settle_s = 0;
    constexpr int kRounds = 5;
    for (int round = 0; round < kRounds; ++round) {
      std::vector<Run> both = session().run_side_by_side({false, true});
      Run &app = both[0], &bare = both[1];
      if (!app.ok || !bare.ok) {
        state.SkipWithError("a page did not report its chunks");
        return;
      }
      auto window = measure_capture({&app, &bare});
      if (!window) {
        state.SkipWithError("no settled window common to both captures");
        return;
      }
      print_capture_cpu("app", round + 1, app.cpu);
      print_capture_cpu("bare", round + 1, bare.cpu);
      for (auto [run, delays] : {std::pair{&app, &app_delays}, std::pair{&bare, &bare_delays}}) {
        std::vector<double> d = delays_between(*run, window->open_ms, window->close_ms);
        delays->insert(delays->end(), d.begin(), d.end());
      }
      double a = delivery(app.cpu.per_second), b = delivery(bare.cpu.per_second);
      app_cpu += a / kRounds;
      bare_cpu += b / kRounds;
      ratios.push_back(b > 0 ? a / b : 0);
      app_source += app.cpu.per_second[static_cast<int>(Part::Source)] / kRounds;
      bare_source += bare.cpu.per_second[static_cast<int>(Part::Source)] / kRounds;
      window_s = std::min({window_s, app.cpu.window_s, bare.cpu.window_s});
      settle_s = std::max({settle_s, app.cpu.settle_s, bare.cpu.settle_s});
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
    state.counters["cpu_ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
    state.counters["cpu_ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
    state.counters["app_source_cpu_per_s"] = app_source;
    state.counters["bare_source_cpu_per_s"] = bare_source;
    state.counters["window_s_min"] = window_s;
    state.counters["settle_s_max"] = settle_s;
  }
}
BENCHMARK(BM_AudioChunkToThePage)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
