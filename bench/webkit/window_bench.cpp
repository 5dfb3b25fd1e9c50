// The real window against a bare WebKitGTK program loading the same page, in the same run, on one
// virtual display: inline-command round trip, events per second, start-up to the load event, and
// resident memory when idle (the process and its WebKit helpers).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "desktop_session.h"

namespace {

using namespace tovali::e2e;
namespace fs = std::filesystem;

// Wall-clock milliseconds since the epoch; the start-up time subtracts this from the page's own
// epoch_ms, so both sides must use the system clock.
double epoch_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Resident kilobytes of `pid` and every descendant.
long tree_rss_kb(pid_t pid) {
  // Maps each process id to its parent id, as read from /proc/<pid>/stat.
  std::map<pid_t, pid_t> parent;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      // atoi gives 0 for entries such as "self", which are skipped.
      pid_t p = std::atoi(e->d_name);
      if (p <= 0) continue;
      std::string stat = read_file("/proc/" + std::string(e->d_name) + "/stat");
      // The command name sits in parentheses and may contain spaces or ')', so the search starts
      // after the last ')'; the state and the parent id follow it.
      auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      // close + 2 skips the ")" and the space after it.
      std::istringstream rest(stat.substr(close + 2));
      char state;
      pid_t pp = 0;
      rest >> state >> pp;
      parent[p] = pp;
    }
    ::closedir(d);
  }
  long total = 0;
  // Each process is kept only if `pid` appears on its parent chain; pid itself counts, because the
  // walk starts at p.
  for (auto [p, _] : parent) {
    bool mine = false;
    // The walk ends at pid 1, or at 0 when a parent is not in the map.
    for (pid_t q = p; q > 1 && !mine; q = parent.count(q) ? parent[q] : 0) mine = q == pid;
    if (!mine) continue;
    std::istringstream status(read_file("/proc/" + std::to_string(p) + "/status"));
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("VmRSS:")) total += std::atol(line.c_str() + 6);
  }
  return total;
}

// The results of one launch; the other fields are only set when ok is true.
struct Run {
  double startup_ms = 0, ns_per_call = 0, events_per_second = 0;
  long idle_rss_kb = 0;
  bool ok = false;
};

class Session {
 public:
  // A private temporary home, runtime directory and PATH, so the launched program finds the stub
  // xdg-open before the system one.
  Session() {
    char tmpl[] = "/tmp/tovali-bench-XXXXXX";
    // mkdtemp fills in the XXXXXX in place; its result is not checked.
    dir_ = ::mkdtemp(tmpl);
    fs::create_directories(dir_ + "/bin");
    fs::create_directories(dir_ + "/run");
    ::chmod((dir_ + "/run").c_str(), 0700);
    const char* path = std::getenv("PATH");
    // Uses display_, which is declared first and so is built before this body runs.
    env_ = {"DISPLAY=" + display_.name(), "HOME=" + dir_, "XDG_RUNTIME_DIR=" + dir_ + "/run",
            "XDG_DATA_HOME=" + dir_ + "/data", "XDG_CACHE_HOME=" + dir_ + "/cache",
            "PATH=" + dir_ + "/bin:" + (path ? path : "/usr/bin:/bin"), "NO_AT_BRIDGE=1", "GDK_BACKEND=x11"};
  }
  ~Session() { fs::remove_all(dir_); }

  // `bare`: the reference program on the same page; otherwise the application.
  Run run(bool bare) {
    // A separate report file for each program.
    std::string report = dir_ + (bare ? "/bare.jsonl" : "/app.jsonl");
    // Clears lines from an earlier launch, so find() sees only this run.
    fs::remove(report);
    {
      // The stub appends its first argument as one line to the report; for the bare program, spawn
      // is given the report path instead.
      std::ofstream opener(dir_ + "/bin/xdg-open");
      opener << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" << report << "\"\n";
    }
    ::chmod((dir_ + "/bin/xdg-open").c_str(), 0755);
    // Taken before spawn, so start-up includes process launch.
    double start = epoch_ms();
    Child child = bare ? spawn({TOVALI_BARE_WEBKIT, "file://" TOVALI_BENCH_PAGE}, env_, report)
                       : spawn({TOVALI_BENCH_APP}, env_, dir_ + "/app.log");
    Run r;
    // Returns the first report line whose "kind" matches.
    auto find = [&](const char* kind) -> std::optional<json> {
      for (auto& line : json_lines(report))
        if (line.value("kind", "") == kind) return line;
      return std::nullopt;
    };
    std::optional<json> loaded, trip, events;
    wait_until([&] { return (loaded = find("loaded")).has_value(); }, 60s);
    wait_until([&] { return (trip = find("roundtrip")).has_value(); }, 120s);
    // Only the application reports "events"; the bare program is not waited on for them.
    if (!bare) wait_until([&] { return (events = find("events")).has_value(); }, 120s);
    // Each report the program is expected to send must have arrived.
    if (loaded && trip && (bare || events)) {
      r.ok = true;
      r.startup_ms = (*loaded)["epoch_ms"].get<double>() - start;
      r.ns_per_call = (*trip)["ns_per_call"].get<double>();
      if (events) r.events_per_second = (*events)["per_second"].get<double>();
      // Lets the page settle before resident memory is sampled.
      std::this_thread::sleep_for(1s);  // idle
      r.idle_rss_kb = tree_rss_kb(child.pid);
    }
    // Runs whether or not the reports arrived.
    child.kill_and_reap();
    return r;
  }

 private:
  // Declared first, so it is built before dir_ and env_.
  VirtualDisplay display_;
  std::string dir_;
  std::vector<std::string> env_;
};

// One display and one temporary tree shared by all benchmarks, created on first use.
Session& session() {
  static Session s;
  return s;
}

// Sets app_<unit>, bare_<unit> and ratio = app / bare, 0 when the reference is not positive; for
// example 50000 ns against 40000 ns gives 1.25.
void report(benchmark::State& state, double value, double reference, const char* unit) {
  state.counters[std::string("app_") + unit] = value;
  state.counters[std::string("bare_") + unit] = reference;
  state.counters["ratio"] = reference > 0 ? value / reference : 0;
}

void BM_InlineCommandRoundTrip(benchmark::State& state) {
  for (auto _ : state) {
    // Each iteration launches both programs, one after the other.
    Run app = session().run(false), bare = session().run(true);
    if (!app.ok || !bare.ok) {
      state.SkipWithError("a page did not report");
      return;
    }
    // Manual time in seconds: the page's nanoseconds per call * 1e-9.
    state.SetIterationTime(app.ns_per_call * 1e-9);
    report(state, app.ns_per_call, bare.ns_per_call, "ns_per_call");
  }
}
// One iteration, because each one launches two browsers.
BENCHMARK(BM_InlineCommandRoundTrip)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_EventsToAPage(benchmark::State& state) {
  for (auto _ : state) {
    Run app = session().run(false);
    if (!app.ok) {
      state.SkipWithError("the page did not report");
      return;
    }
    // The time of one event; for example, 3000 events a second give about 333 µs.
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
    // Start-up milliseconds converted to seconds for the manual time.
    state.SetIterationTime(app.startup_ms * 1e-3);
    report(state, app.startup_ms, bare.startup_ms, "startup_ms");
    state.counters["app_idle_rss_kb"] = static_cast<double>(app.idle_rss_kb);
    state.counters["bare_idle_rss_kb"] = static_cast<double>(bare.idle_rss_kb);
    // A ratio of 0 means the bare tree reported no memory.
    state.counters["rss_ratio"] = bare.idle_rss_kb > 0 ? double(app.idle_rss_kb) / double(bare.idle_rss_kb) : 0;
  }
}
BENCHMARK(BM_StartupToLoadAndIdleMemory)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

// A single main for the three benchmarks, which share session().
BENCHMARK_MAIN();
