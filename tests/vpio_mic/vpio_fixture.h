// An in-process application over the simulated system, collecting "mic" chunks and stalls.
#pragma once

#include <gtest/gtest.h>

#include <CoreAudio/CoreAudio.h>
#include <CoreFoundation/CoreFoundation.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/base64.h"
#include "src/app/app_context.h"
#include "src/app/run.h"
#include "src/vpio_mic/vpio_mic.h"
#include "tests/support/audio_samples.h"
#include "tests/support/proc_view.h"
#include "tests/support/recording_backend.h"
#include "tovali_sim/fault.h"
#include "tovali_sim/sim.h"
#include "tovali_system.h"

namespace tovali::vpio_mic::testing {

// Threads of this process with the given name that still run; -1 when they cannot be listed. A
// joined thread that the kernel still lists a moment, as it ends, is not one of them.
inline int threads_named(const std::string& name) {
  const std::vector<pid_t> threads = tovali::testing::live_threads(::getpid());
  if (threads.empty()) return -1;
  int n = 0;
  for (pid_t tid : threads) {
    const std::optional<tovali::testing::ProcStat> s = tovali::testing::thread_stat(::getpid(), tid);
    if (s && s->command == name && !s->exiting) ++n;
  }
  return n;
}

inline sim::Device input_device(std::string name, std::string uid, double rate = 48000) {
  sim::Device d;
  d.name = std::move(name);
  d.uid = std::move(uid);
  d.input_channels = 1;
  d.nominal_rate = rate;
  d.input = sim::Signal::ramp(0.0, 0.001, 1000);
  return d;
}

class VpioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fault::clear();
    sim::Scenario sc = sim::default_scenario();
    sc.realtime = false;  // I/O runs only when a test steps it
    sim::load(sc);
    cf_at_start_ = TovaliCFLiveObjectCount();
    build_app();
  }
  // Builds the application with `services` for the microphone, in place of the one built before.
  void build_app(VpioServices services = {}) {
    state_.reset();
    app_.reset();
    AppServices app_services;
    app_services.vpio = std::move(services);
    auto backend = std::make_unique<tovali::testing::RecordingBackend>();
    auto built = assemble_builder(std::move(app_services)).build(build_app_context(), std::move(backend));
    ASSERT_TRUE(built.ok()) << built.error();
    app_ = std::move(*built);
    ASSERT_EQ(app_->run_for_test(), 0);
    state_ = app_->state<VpioMicState>();
    ASSERT_TRUE(state_);
    app_->listen("audio-chunk", [this](const shell::Event& ev) {
      auto j = json::parse(ev.payload);
      std::vector<float> s = tovali::testing::samples_of(j);
      EXPECT_EQ(j.at("sample_rate"), 48000);
      EXPECT_EQ(j.at("channels"), 1);
      EXPECT_EQ(j.at("source"), "mic");
      std::lock_guard l(mu_);
      chunks_.push_back(std::move(s));
    });
  }
  void TearDown() override {
    if (state_) stop_vpio_session(state_->session);
    fault::clear();
    sys::reset();
    EXPECT_EQ(sim::live(sim::Kind::AudioUnit), 0);
    EXPECT_EQ(threads_named("vpio-mic-emit"), 0);
    EXPECT_EQ(TovaliCFLiveObjectCount(), cf_at_start_) << "CF objects leaked";
  }

  void load(sim::Scenario sc) {
    sc.realtime = false;
    sim::load(sc);
    cf_at_start_ = TovaliCFLiveObjectCount();
  }
  Result<void> start(std::optional<std::string> label = std::nullopt) { return vpio_mic_start(*app_, *state_, label); }
  bool running() {
    std::lock_guard l(state_->session->mu);
    return state_->session->session != nullptr;
  }
  std::vector<std::vector<float>> chunks() {
    std::lock_guard l(mu_);
    return chunks_;
  }
  // The device the running session's unit renders from.
  AudioObjectID current_device() {
    std::lock_guard l(state_->session->mu);
    if (!state_->session->session) return 0;
    AudioObjectID dev = 0;
    UInt32 size = sizeof dev;
    if (AudioUnitGetProperty(state_->session->session->unit, kAudioOutputUnitProperty_CurrentDevice,
                             kAudioUnitScope_Global, 1, &dev, &size) != 0)
      return 0;
    return dev;
  }

  std::unique_ptr<shell::App> app_;
  std::shared_ptr<VpioMicState> state_;
  long cf_at_start_ = 0;
  std::mutex mu_;
  std::vector<std::vector<float>> chunks_;
};

}  // namespace tovali::vpio_mic::testing
