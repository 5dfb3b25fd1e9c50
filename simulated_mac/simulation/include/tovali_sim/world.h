// Internal to the stand-ins: the simulated system's state and its I/O threads.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>

#include <CoreAudio/CoreAudioTypes.h>

#include "base/result.h"
#include "tovali_sim/sim.h"

namespace tovali::sim::detail {

struct DeviceObj {
  AudioObjectID id = 0;
  Device desc;
  AudioObjectID input_stream = 0;
  AudioObjectID output_stream = 0;
  bool aggregate = false;
  AggregateInfo agg;      // aggregate only
  AudioObjectID tap = 0;  // aggregate only: the tap it carries (0: none)
};

struct ProcessObj {
  AudioObjectID id = 0;
  Process desc;  // pid and responsible already resolved
};

struct TapObj {
  TapInfo info;
  AudioStreamBasicDescription format{};
};

struct World {
  Scenario scenario;
  std::map<AudioObjectID, DeviceObj> devices;           // in the system's order of ids
  std::map<AudioObjectID, AudioObjectID> stream_owner;  // stream -> device
  std::vector<ProcessObj> processes;
  std::map<AudioObjectID, TapObj> taps;
  std::map<std::tuple<AudioObjectID, AudioObjectPropertySelector, AudioObjectPropertyScope>, Value> overrides;
  AudioObjectID next_id = 100;
  std::vector<Kind> destroyed;  // taps, aggregate devices and I/O procedures, in the order they went
  bool loaded = false;
};

// The world and its lock; stand-ins never call out to user code with it held.
std::mutex& mu();
World& world();  // lock mu() first

void count(Kind kind, int delta);
std::optional<Value> find_override(const World& w, AudioObjectID object, AudioObjectPropertySelector selector,
                                   AudioObjectPropertyScope scope);
pid_t resolve_pid(pid_t pid);

// The computer's sound as a tap hears it: the system output plus each process not excluded.
struct Mix {
  std::vector<Signal> sources;
  float sample(uint64_t frame, uint32_t channel, double rate) const;
};
Mix output_mix(const World& w, const std::set<AudioObjectID>& excluded_process_objects);

// One simulated I/O thread: runs body(cycle) once per cycle of `frames` frames at `rate`, paced by
// the clock in real time, or by run_cycles() in step mode.
class IoThread {
 public:
  IoThread(std::string name, double rate, uint32_t frames, std::function<void(uint64_t cycle)> body);
  ~IoThread();  // stops
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;
  // A thread the system refuses is the system's reason; the I/O thread is then not running.
  Result<void> start();
  // After it returns no cycle runs (unless called from the body itself, which only ends the loop).
  void stop();

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

// Every thread of the simulated system starts here. The fault key "pthread_create" refuses a start
// with the rule's status as errno, as the system would.
Result<std::thread> start_sim_thread(std::string_view name, std::function<void()> body);

// A serial queue: tasks run one at a time, in order, on the queue's own thread.
class SerialQueue {
 public:
  // Fails when its thread cannot start.
  static Result<std::unique_ptr<SerialQueue>> create(std::string label);
  // Runs what is queued, then ends. Destroyed by one of its own tasks (a task holding the last
  // reference), it returns at once and the thread ends after the queued tasks.
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;
  void post(std::function<void()> task);
  const std::string& label() const { return label_; }

 private:
  // Owned jointly with the thread, so the loop never touches a destroyed queue.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> tasks;
    bool closing = false;
  };
  SerialQueue(std::string label, std::shared_ptr<State> state, std::thread thread);
  static void loop(std::shared_ptr<State> state);
  std::string label_;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

// Where frameworks answer completion handlers and delegate calls ("another thread"). While the
// system refuses the queue its thread, the task runs on the caller's thread: an answer still comes.
void post_callback(std::function<void()> task);

}  // namespace tovali::sim::detail
