// An in-process application over a freshly loaded simulated system. Collects "audio-chunk"
// payloads and checks at the end that no tap, aggregate device, I/O procedure, stream, output,
// sample buffer, tap description or CF object was left behind.
#pragma once

#include <gtest/gtest.h>

#include <CoreAudio/CATapDescription.h>
#include <CoreFoundation/CoreFoundation.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "base/base64.h"
#include "src/app/app_context.h"
#include "src/app/run.h"
#include "src/audio_mac/audio_capture.h"
#include "tests/support/recording_backend.h"
#include "tovali_sim/fault.h"
#include "tovali_sim/sim.h"
#include "tovali_system.h"

namespace tovali::sysaudio_testing {

// One decoded "audio-chunk" event: bytes are the decoded samples_b64, then the rate, channel count
// and source fields.
struct Chunk {
  std::vector<uint8_t> bytes;
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
  std::string source;

  // Reads bytes as 4-byte floats in host order; a tail that is not a whole float is dropped, so 10
  // bytes give 2 samples.
  std::vector<float> samples() const {
    std::vector<float> out(bytes.size() / 4);
    if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * 4);
    return out;
  }
};

// Every own process plays 1.0 (2.0 for the web view's helper) and must never be heard; the
// music plays left 0.25, right 0.75.
inline sim::Scenario constant_scenario() {
  // The rules are checked in order on each process, so a process matching several of them keeps
  // the last output set. Music's 0.25 with a step of 0.5 gives channel 0 the value 0.25 and
  // channel 1 the value 0.75.
  sim::Scenario sc = sim::default_scenario();
  for (auto& p : sc.processes) {
    if (p.pid == sim::kOwnPid) p.output = sim::Signal::constant(1.0);
    if (p.responsible == sim::kOwnPid) p.output = sim::Signal::constant(2.0);
    if (p.bundle_id == "com.apple.Music") p.output = sim::Signal::constant(0.25, 0.5);
  }
  return sc;
}

// Loopback never touches the microphone library; any use of it fails the test.
class NoMicrophone final : public audio_mac::AudioInput {
 public:
  std::string_view log_tag() const override { return "[none]"; }
  Result<std::vector<audio_mac::InputDevice>> input_devices() override { return used(); }
  // This member answers an optional rather than a Result, so it reports the failure itself instead
  // of going through used().
  std::optional<audio_mac::InputDevice> default_input_device() override {
    ADD_FAILURE() << "loopback used the microphone library";
    return std::nullopt;
  }
  Result<std::string> device_name(const audio_mac::InputDevice&) override { return used(); }
  Result<audio_mac::InputConfig> default_input_config(const audio_mac::InputDevice&) override { return used(); }
  Result<std::vector<audio_mac::InputConfig>> supported_input_configs(const audio_mac::InputDevice&) override {
    return used();
  }
  Result<std::unique_ptr<audio_mac::InputStream>> build_input_stream(const audio_mac::InputDevice&,
                                                                     const audio_mac::InputConfig&,
                                                                     audio_mac::DataCallback,
                                                                     audio_mac::ErrorCallback) override {
    return used();
  }

 private:
  // Records a non-fatal failure and answers an Error, which each Result type here is built from,
  // so the test runs on and the caller sees an error.
  static Error used() {
    ADD_FAILURE() << "loopback used the microphone library";
    return Error{"unused"};
  }
};

class SysAudioTest : public ::testing::Test {
 protected:
  // Faults are cleared and the scenario is loaded before the application is built over it. The CF
  // and tap-description counts are taken after the build, so objects the application holds from
  // start-up are not taken for leaks in TearDown.
  void SetUp() override {
    fault::clear();
    load(sim::default_scenario());
    build_app();
    cf_live_ = TovaliCFLiveObjectCount();
    descriptions_live_ = CATapDescription::liveCount();
  }

  // What the application's capture uses; the real libraries unless a test needs others.
  virtual audio_mac::CaptureServices capture_services() { return {}; }

  // Builds the application over capture_services(), in place of the one built before.
  void build_app() {
    // The old state and application are dropped before the new one is built, so two applications
    // never live over one simulation.
    state_.reset();
    app_.reset();
    AppServices services;
    services.capture = capture_services();
    auto built = assemble_builder(std::move(services))
                     .build(build_app_context(), std::make_unique<tovali::testing::RecordingBackend>());
    ASSERT_TRUE(built.ok()) << built.error();
    app_ = std::move(*built);
    // The application must finish starting before its capture state is fetched.
    ASSERT_EQ(app_->run_for_test(), 0);
    state_ = app_->state<audio_mac::AudioCaptureState>();
    ASSERT_TRUE(state_);
    // Parses each payload; a bad base64 text fails an expectation but still stores the chunk with
    // no bytes. Each chunk is stored under mu_ and wakes wait_chunks.
    app_->listen("audio-chunk", [this](const shell::Event& ev) {
      auto j = json::parse(ev.payload);
      Chunk c;
      auto bytes = base64::decode(j.at("samples_b64").get<std::string>());
      EXPECT_TRUE(bytes.ok());
      if (bytes.ok()) c.bytes.assign(bytes->begin(), bytes->end());
      c.sample_rate = j.at("sample_rate").get<uint32_t>();
      c.channels = j.at("channels").get<uint16_t>();
      c.source = j.at("source").get<std::string>();
      std::lock_guard l(mu_);
      chunks_.push_back(std::move(c));
      cv_.notify_all();
    });
  }

  void TearDown() override {
    // Capture is stopped first, so that everything it held is released before the counts below are
    // checked.
    if (state_) audio_mac::stop_capture(*state_);
    fault::clear();
    // Each simulated kind must be back to zero, while the CF and description counts must only
    // match the SetUp baselines.
    for (auto k : {sim::Kind::Tap, sim::Kind::AggregateDevice, sim::Kind::IOProc, sim::Kind::Stream,
                   sim::Kind::StreamOutput, sim::Kind::SampleBuffer})
      EXPECT_EQ(sim::live(k), 0) << "simulated object of kind " << int(k) << " left behind";
    EXPECT_EQ(sim::running_io(), 0);
    EXPECT_EQ(CATapDescription::liveCount(), descriptions_live_) << "tap descriptions leaked";
    EXPECT_EQ(TovaliCFLiveObjectCount(), cf_live_) << "CF objects leaked";
    // Overrides and the system are reset last, so the next test starts from nothing.
    sim::clear_overrides();
    sys::reset();
  }

  static void load(sim::Scenario sc) {
    // Forced off whatever the scenario says, so I/O advances only when the test steps it.
    sc.realtime = false;  // the test steps every I/O cycle
    sim::load(sc);
  }

  Result<void> start(const std::string& source = "loopback") {
    // Always loopback mode with no device, through no_mic_, so any use of the microphone library
    // fails the test.
    return audio_mac::start_capture(*app_, *state_, no_mic_, "loopback", std::nullopt, source);
  }

  std::vector<Chunk> chunks() {
    std::lock_guard l(mu_);
    return chunks_;
  }
  size_t chunk_count() {
    std::lock_guard l(mu_);
    return chunks_.size();
  }
  void clear_chunks() {
    std::lock_guard l(mu_);
    chunks_.clear();
  }
  // Waits until at least n chunks are stored in total, counting those from before the call;
  // answers false on time-out.
  bool wait_chunks(size_t n, std::chrono::seconds timeout = std::chrono::seconds(20)) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, timeout, [&] { return chunks_.size() >= n; });
  }
  bool slot_empty() {
    // Reads the slot under its own mutex; it needs a successful build_app, since state_ is null
    // otherwise.
    std::lock_guard l(state_->current->mu);
    return !state_->current->capture.has_value();
  }
  template <class T>
  bool slot_holds() {
    std::lock_guard l(state_->current->mu);
    // True only when a capture is present and it holds the alternative T.
    return state_->current->capture && std::holds_alternative<T>(*state_->current->capture);
  }

  NoMicrophone no_mic_;
  std::unique_ptr<shell::App> app_;
  std::shared_ptr<audio_mac::AudioCaptureState> state_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Chunk> chunks_;
  // Baselines taken in SetUp for the leak checks in TearDown.
  long cf_live_ = 0;
  long descriptions_live_ = 0;
};

// Only the lines of `text` that start with `prefix`, each with its line feed.
inline std::vector<std::string> lines_with(const std::string& text, const std::string& prefix) {
  // A last line without a line feed is kept as it is; an empty prefix matches every line. For
  // "a1\nb\na2" and "a" the result is "a1\n" and "a2".
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    std::string line = text.substr(at, end - at);
    // rfind from position 0 can only match at the start, so this tests for a prefix.
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
    at = end;
  }
  return out;
}

}  // namespace tovali::sysaudio_testing
