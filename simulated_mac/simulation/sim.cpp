#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <CoreAudio/AudioHardware.h>

#include "base/fatal.h"
#include "base/io_error.h"
#include "base/thread.h"
#include "tovali_sim/fault.h"
#include "tovali_sim/world.h"
#include "tovali_system.h"

namespace tovali::sim {

Signal Signal::constant(double v, double channel_step) {
  Signal s;
  s.kind = Kind::Constant;
  s.value = v;
  s.channel_step = channel_step;
  return s;
}
// A period of 0 means the ramp never restarts.
Signal Signal::ramp(double start, double step, uint64_t period, double channel_step) {
  Signal s;
  s.kind = Kind::Ramp;
  s.value = start;
  s.step = step;
  s.period = period;
  s.channel_step = channel_step;
  return s;
}
Signal Signal::sine(double frequency, double amplitude) {
  Signal s;
  s.kind = Kind::Sine;
  s.frequency = frequency;
  s.amplitude = amplitude;
  return s;
}

// Constant is value + channel_step * channel. For a ramp with start 0, step 1, period 4 and
// channel_step 100, frame 5 on channel 1 gives 5 % 4 = 1, so 0 + 1 + 100 = 101. A sine's phase
// restarts every rate * 1000 frames (48,000,000 at 48000 Hz), which keeps t small enough for
// double precision. A rate of 0 or less gives t = 0 and so 0.
float Signal::sample(uint64_t frame, uint32_t channel, double rate) const {
  switch (kind) {
    case Kind::Silence: return 0.0f;
    case Kind::Constant: return static_cast<float>(value + channel_step * channel);
    case Kind::Ramp: {
      uint64_t n = period ? frame % period : frame;
      return static_cast<float>(value + step * double(n) + channel_step * channel);
    }
    case Kind::Sine: {
      double t = rate > 0 ? double(frame % uint64_t(std::max(rate, 1.0) * 1000)) / rate : 0;
      return static_cast<float>(amplitude * std::sin(2 * M_PI * frequency * t));
    }
  }
  // Reached only for a kind outside the enumerators.
  return 0.0f;
}

// Raw native-endian bytes of the value, with type Bytes.
Value Value::u32(uint32_t v) { return of(v); }
Value Value::f64(double v) { return of(v); }
// Four bytes per id in native order. The copy is skipped for an empty list.
Value Value::ids(const std::vector<uint32_t>& ids) {
  Value out;
  out.type = Type::List;
  out.bytes.resize(ids.size() * 4);
  if (!ids.empty()) std::memcpy(out.bytes.data(), ids.data(), ids.size() * 4);
  return out;
}
Value Value::string(std::string text) {
  Value out;
  out.type = Type::String;
  out.text = std::move(text);
  return out;
}
// String type with no text, answered as a NULL CFStringRef.
Value Value::null_string() {
  Value out;
  out.type = Type::String;
  return out;
}
Value Value::raw(std::vector<uint8_t> bytes) {
  Value out;
  out.bytes = std::move(bytes);
  return out;
}

namespace detail {
namespace {

// One counter per Kind enumerator, indexed by its value.
std::atomic<long> g_counts[7];
std::atomic<bool> g_realtime{false};  // read by IoThread::start, which may run under the world lock

// Holds the shared state of every started I/O thread not yet stopped. cv wakes run_cycles whenever
// a thread finishes a cycle or leaves.
struct Registry {
  std::mutex mu;
  std::condition_variable cv;
  std::set<IoThread::Shared*> threads;
};
Registry& registry() {
  // Allocated once and never freed, so it stays usable for threads still running at process exit.
  static auto* r = new Registry();
  return *r;
}

}  // namespace

std::mutex& mu() {
  static auto* m = new std::mutex();
  return *m;
}
World& world() {
  static auto* w = new World();
  return *w;
}

void count(Kind kind, int delta) { g_counts[static_cast<int>(kind)].fetch_add(delta, std::memory_order_relaxed); }

// An override for the exact scope wins; otherwise a wildcard override for the same object and
// selector applies.
std::optional<Value> find_override(const World& w, AudioObjectID object, AudioObjectPropertySelector selector,
                                   AudioObjectPropertyScope scope) {
  auto it = w.overrides.find({object, selector, scope});
  if (it == w.overrides.end()) it = w.overrides.find({object, selector, kAudioObjectPropertyScopeWildcard});
  if (it == w.overrides.end()) return std::nullopt;
  return it->second;
}

pid_t resolve_pid(pid_t pid) { return pid == kOwnPid ? getpid() : pid; }

// A plain sum with no clipping: a constant 0.1 system output plus a constant 0.2 process gives
// 0.3.
float Mix::sample(uint64_t frame, uint32_t channel, double rate) const {
  float sum = 0;
  for (const auto& s : sources) sum += s.sample(frame, channel, rate);
  return sum;
}

// The system output is always the first source, even when silent. Silent processes are left out
// because they add nothing.
Mix output_mix(const World& w, const std::set<AudioObjectID>& excluded) {
  Mix m;
  m.sources.push_back(w.scenario.system_output);
  for (const auto& p : w.processes)
    if (!excluded.count(p.id) && p.desc.output.kind != Signal::Kind::Silence) m.sources.push_back(p.desc.output);
  return m;
}

struct IoThread::Shared {
  std::string name;
  double rate;
  uint32_t frames;
  std::function<void(uint64_t)> body;
  bool realtime = false;
  // Wakes this thread alone (a stop, a step); waited on with the registry lock.
  std::condition_variable wake;
  // Guarded by the registry lock.
  bool stopping = false;
  // Step mode: cycles run_cycles has allowed, and cycles completed. The thread runs while done <
  // granted.
  long granted = 0;
  long done = 0;
};

// A rate of 0 or less falls back to 48000, and 0 frames to 512.
IoThread::IoThread(std::string name, double rate, uint32_t frames, std::function<void(uint64_t)> body)
    : shared_(std::make_shared<Shared>()) {
  shared_->name = std::move(name);
  shared_->rate = rate > 0 ? rate : 48000;
  shared_->frames = frames ? frames : 512;
  shared_->body = std::move(body);
}

IoThread::~IoThread() { stop(); }

// A matching fault rule turns its status into the error text, and no thread is made.
Result<std::thread> start_sim_thread(std::string_view name, std::function<void()> body) {
  if (auto f = tovali::fault::hit("pthread_create")) return err(io_error_text(*f));
  return start_thread(name, std::move(body));
}

// Does nothing if the thread already runs. Realtime mode is read now, so a later load() changes
// only threads started after it. The registry entry and zeroed counts are in place before the
// thread exists, so cycles granted meanwhile are not lost.
Result<void> IoThread::start() {
  if (thread_.joinable()) return ok();
  shared_->realtime = g_realtime.load(std::memory_order_acquire);
  auto s = shared_;
  auto& r = registry();
  {
    std::lock_guard l(r.mu);
    s->stopping = false;
    s->granted = s->done = 0;
    r.threads.insert(s.get());
  }
  // The lambda holds its own shared_ptr, so the state outlives the IoThread when the thread is
  // detached.
  Result<std::thread> started = start_sim_thread(s->name, [s] {
    auto& r = registry();
    // At most a day, so that an odd device rate cannot overflow the clock.
    const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(std::min(double(s->frames) / s->rate, 86400.0)));
    // Deadlines advance from this start by whole periods, so time spent in the body does not add
    // up. A late thread runs the missed cycles back to back.
    auto next = std::chrono::steady_clock::now();
    uint64_t cycle = 0;
    for (;;) {
      {
        std::unique_lock l(r.mu);
        if (s->realtime) {
          // A stop wakes the wait at once instead of letting it sleep out the period.
          next += period;
          s->wake.wait_until(l, next, [&] { return s->stopping; });
        } else {
          // Also wakes for a stop, so a thread idle in step mode ends without further cycles.
          s->wake.wait(l, [&] { return s->stopping || s->done < s->granted; });
        }
        if (s->stopping) break;
      }
      // Runs without the registry lock, so the body may call stop() or take the world lock.
      s->body(cycle++);
      {
        std::lock_guard l(r.mu);
        ++s->done;
      }
      r.cv.notify_all();
    }
    r.cv.notify_all();
  });
  // Failed start: the state leaves the registry and the error is returned, with thread_ left
  // empty.
  if (!started) {
    // Never ran: out of the registry again, so run_cycles does not wait for it.
    {
      std::lock_guard l(r.mu);
      s->stopping = true;
      r.threads.erase(s.get());
    }
    r.cv.notify_all();
    return std::move(started).take_error();
  }
  thread_ = std::move(*started);
  return ok();
}

// Erasing the state from the registry releases any run_cycles waiting on this thread. A second
// call finds thread_ not joinable and returns after the flags.
void IoThread::stop() {
  auto& r = registry();
  bool self = false;
  {
    std::lock_guard l(r.mu);
    shared_->stopping = true;
    self = thread_.joinable() && thread_.get_id() == std::this_thread::get_id();
    r.threads.erase(shared_.get());
  }
  shared_->wake.notify_all();
  r.cv.notify_all();
  if (!thread_.joinable()) return;
  // Joining its own thread cannot succeed, so a call from the body detaches instead; the loop then
  // sees stopping and exits.
  if (self) {
    thread_.detach();  // ends after the current cycle; the body's state is shared
  } else {
    thread_.join();
  }
}

// The state is shared by the queue object and its loop, and is created before the thread so the
// loop never waits on a missing object.
Result<std::unique_ptr<SerialQueue>> SerialQueue::create(std::string label) {
  auto state = std::make_shared<State>();
  Result<std::thread> thread = start_sim_thread(label, [state] { loop(state); });
  if (!thread) return std::move(thread).take_error();
  return std::unique_ptr<SerialQueue>(new SerialQueue(std::move(label), std::move(state), std::move(*thread)));
}

SerialQueue::SerialQueue(std::string label, std::shared_ptr<State> state, std::thread thread)
    : label_(std::move(label)), state_(std::move(state)), thread_(std::move(thread)) {}

// The loop drains every queued task before it returns, so a join here waits for all of them.
SerialQueue::~SerialQueue() {
  {
    std::lock_guard l(state_->mu);
    state_->closing = true;
  }
  state_->cv.notify_all();
  if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
  else thread_.join();
}

void SerialQueue::post(std::function<void()> task) {
  {
    std::lock_guard l(state_->mu);
    state_->tasks.push_back(std::move(task));
  }
  state_->cv.notify_all();
}

// Returns only when closing with nothing left, so posted tasks are never dropped. Each task runs
// with the lock released, so it may post to the same queue.
void SerialQueue::loop(std::shared_ptr<State> state) {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock l(state->mu);
      state->cv.wait(l, [&] { return state->closing || !state->tasks.empty(); });
      if (state->tasks.empty()) return;
      task = std::move(state->tasks.front());
      state->tasks.pop_front();
    }
    task();
    // Destroying the task may destroy this queue (it held the last reference); `state` stays.
  }
}

// The queue is created under mu on first use and never deleted. When creation fails, the task runs
// after mu is released, so a task that posts again does not deadlock.
void post_callback(std::function<void()> task) {
  static auto* mu = new std::mutex();
  static SerialQueue* queue = nullptr;  // lives to process exit once started
  {
    std::lock_guard l(*mu);
    if (!queue) {  // started on first use; a refused start is tried again on the next
      if (auto created = SerialQueue::create("tovali.sim.callbacks")) queue = created->release();
    }
    if (queue) {
      queue->post(std::move(task));
      return;
    }
  }
  task();
}

}  // namespace detail

using namespace detail;

namespace {

// Replaces the whole world, including taps, overrides and the destroyed list. With the default
// scenario the devices take ids 40 to 47, one for each device and one for each input or output
// stream. Processes start at max(48, 80) = 80 and take 80 to 84, and next_id becomes 200 for
// created objects. Only processes with a nonzero responsible are registered, after the old
// registrations are cleared.
void build(World& w, const Scenario& sc) {
  w = World{};
  w.scenario = sc;
  w.loaded = true;
  AudioObjectID next = 40;
  for (const auto& d : sc.devices) {
    DeviceObj o;
    o.id = next++;
    o.desc = d;
    if (d.input_channels) o.input_stream = next++;
    if (d.output_channels) o.output_stream = next++;
    if (o.input_stream) w.stream_owner[o.input_stream] = o.id;
    if (o.output_stream) w.stream_owner[o.output_stream] = o.id;
    w.devices[o.id] = o;
  }
  next = std::max<AudioObjectID>(next, 80);
  tovali::sys::clear_responsible_pids();
  for (const auto& p : sc.processes) {
    ProcessObj o;
    o.id = next++;
    o.desc = p;
    o.desc.pid = resolve_pid(p.pid);
    if (p.responsible) {
      o.desc.responsible = resolve_pid(p.responsible);
      tovali::sys::set_responsible_pid(o.desc.pid, o.desc.responsible);
    }
    w.processes.push_back(o);
  }
  w.next_id = std::max<AudioObjectID>(next, 200);
  tovali::sys::set_os_version(sc.os_major, sc.os_minor, sc.os_patch);
  g_realtime.store(sc.realtime, std::memory_order_release);
}

// Only flags and wakes the threads. They stay in the registry, and so in running_io(), until their
// IoThread's stop() removes them.
void halt_all_io() {
  auto& r = registry();
  {
    std::lock_guard l(r.mu);
    for (auto* s : r.threads) {
      s->stopping = true;
      s->wake.notify_all();
    }
  }
  r.cv.notify_all();
}

}  // namespace

// I/O is told to stop before the world lock is taken and the world rebuilt.
void load(const Scenario& scenario) {
  halt_all_io();
  std::lock_guard l(mu());
  build(world(), scenario);
}

namespace {

// The application's scenario: $TOVALI_SIM_SCENARIO, else the default one, read once. A file that
// cannot be used ends the process here with one line.
const Scenario& startup_scenario() {
  // Built once, in a thread-safe way, on first call.
  static const Scenario scenario = [] {
    Scenario sc = default_scenario();
    // The running application steps nothing, so its I/O follows the clock.
    sc.realtime = true;  // nobody steps the application's I/O
    const char* path = std::getenv("TOVALI_SIM_SCENARIO");
    // An unset or empty variable means the default scenario.
    if (!path || !*path) return sc;
    auto loaded = load_scenario_file(path);
    if (!loaded.ok()) tovali::fatal(std::string("TOVALI_SIM_SCENARIO ") + path, loaded.error());
    return *loaded;
  }();
  return scenario;
}

// Checked as the program loads, so a bad file stops it before it answers anything.
[[maybe_unused]] const bool kStartupScenarioChecked = (startup_scenario(), true);

}  // namespace

// The version queries load the default scenario first, as every other stand-in call does.
[[maybe_unused]] const bool kVersionHookRegistered = (tovali::sys::set_version_query_hook(&ensure_loaded), true);

// The startup scenario is read outside the world lock. The world is built only if nothing is
// loaded yet, so a test's earlier load() wins.
void ensure_loaded() {
  const Scenario& sc = startup_scenario();
  std::lock_guard l(mu());
  if (!world().loaded) build(world(), sc);
}

// Snapshots the current threads and raises each one's grant. For example, with granted 3 and done
// 3, run_cycles(2) sets granted to 5 and waits for done 5. A thread that stops or leaves the
// registry is no longer waited for. A realtime thread also counts done, so a wait on it lasts as
// many clock periods. Threads started during the wait are not included.
void run_cycles(int cycles) {
  auto& r = registry();
  std::unique_lock l(r.mu);
  std::vector<IoThread::Shared*> targets(r.threads.begin(), r.threads.end());
  std::vector<long> goal;
  for (auto* s : targets) {
    s->granted += cycles;
    goal.push_back(s->granted);
    s->wake.notify_all();
  }
  r.cv.wait(l, [&] {
    for (size_t i = 0; i < targets.size(); ++i) {
      if (!r.threads.count(targets[i])) continue;  // stopped meanwhile
      if (targets[i]->stopping) continue;
      if (targets[i]->done < goal[i]) return false;
    }
    return true;
  });
}

// Includes threads flagged by load() whose stop() has not yet run.
int running_io() {
  auto& r = registry();
  std::lock_guard l(r.mu);
  return static_cast<int>(r.threads.size());
}

// Created minus destroyed, as reported through count().
long live(Kind kind) { return g_counts[static_cast<int>(kind)].load(std::memory_order_relaxed); }

std::vector<Kind> destroyed() {
  std::lock_guard l(mu());
  return world().destroyed;
}

void override_property(AudioObjectID object, AudioObjectPropertySelector selector, Value value,
                       AudioObjectPropertyScope scope) {
  std::lock_guard l(mu());
  world().overrides[{object, selector, scope}] = std::move(value);
}

void clear_overrides() {
  std::lock_guard l(mu());
  world().overrides.clear();
}

// Returns 0 when no device has the uid, or the lowest id among duplicates.
AudioObjectID device_id(const std::string& uid) {
  ensure_loaded();
  std::lock_guard l(mu());
  for (auto& [id, d] : world().devices)
    if (d.desc.uid == uid) return id;
  return 0;
}

// Returns 0 when no process object has the pid.
AudioObjectID process_object(pid_t pid) {
  ensure_loaded();
  pid = resolve_pid(pid);
  std::lock_guard l(mu());
  for (auto& p : world().processes)
    if (p.desc.pid == pid) return p.id;
  return 0;
}

// Does not load first, so before any load it returns an empty list. Results are in id order.
std::vector<TapInfo> taps() {
  std::lock_guard l(mu());
  std::vector<TapInfo> out;
  for (auto& [id, t] : world().taps) out.push_back(t.info);
  return out;
}

std::vector<AggregateInfo> aggregate_devices() {
  std::lock_guard l(mu());
  std::vector<AggregateInfo> out;
  for (auto& [id, d] : world().devices)
    if (d.aggregate) {
      out.push_back(d.agg);
      // The rate comes from the device description, not from the stored aggregate info.
      out.back().nominal_rate = d.desc.nominal_rate;
    }
  return out;
}

}  // namespace tovali::sim
