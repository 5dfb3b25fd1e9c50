// An in-process application with the real command table, collecting "audio-chunk" payloads.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/base64.h"
#include "src/app/app_context.h"
#include "src/app/run.h"
#include "src/audio_mac/audio_capture.h"
#include "tests/support/audio_samples.h"
#include "tests/support/fake_audio_input.h"
#include "tests/support/recording_backend.h"

namespace tovali::audio_mac::testing {

using tovali::testing::decode_samples;

// One decoded audio-chunk event as the listener recorded it.
struct Chunk {
  std::vector<float> samples;
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
  std::string source;
  // Length of the Base64 text before decoding, kept so tests can check the payload's encoded size.
  size_t b64_chars = 0;
  std::string raw;  // the payload text
};

class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = std::make_shared<FakeAudioInput>();
    AppServices services;
    services.capture.input = fake_;  // the commands' library; start() passes its own
    auto backend = std::make_unique<tovali::testing::RecordingBackend>();
    // The fake is handed to the real command table through the services, and a recording backend
    // takes the place of the window shell.
    auto built = assemble_builder(std::move(services)).build(build_app_context(), std::move(backend));
    ASSERT_TRUE(built.ok()) << built.error();
    app_ = std::move(*built);
    // The application must finish its startup run before its capture state can be looked up.
    ASSERT_EQ(app_->run_for_test(), 0);
    state_ = app_->state<AudioCaptureState>();
    ASSERT_TRUE(state_);
    // Runs on whatever thread emits the event; it parses the payload outside the lock and takes
    // mu_ only to append and wake wait_chunks.
    app_->listen("audio-chunk", [this](const shell::Event& ev) {
      auto j = json::parse(ev.payload);
      Chunk c;
      c.b64_chars = j.at("samples_b64").get<std::string>().size();
      c.samples = decode_samples(j.at("samples_b64").get<std::string>());
      c.sample_rate = j.at("sample_rate").get<uint32_t>();
      c.channels = j.at("channels").get<uint16_t>();
      c.source = j.at("source").get<std::string>();
      c.raw = ev.payload;
      std::lock_guard l(mu_);
      chunks_.push_back(std::move(c));
      cv_.notify_all();
    });
  }
  void TearDown() override {
    // Capture is stopped in teardown so no stream keeps delivering into a fixture that is being
    // destroyed.
    if (state_) stop_capture(*state_);
  }

  std::vector<Chunk> chunks() {
    std::lock_guard l(mu_);
    return chunks_;
  }
  void clear_chunks() {
    std::lock_guard l(mu_);
    chunks_.clear();
  }
  size_t chunk_count() {
    std::lock_guard l(mu_);
    return chunks_.size();
  }
  // True once at least n chunks have arrived in total, counting ones already there; false after
  // the timeout, 20 seconds by default.
  bool wait_chunks(size_t n, std::chrono::seconds timeout = std::chrono::seconds(20)) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, timeout, [&] { return chunks_.size() >= n; });
  }
  // Goes through the same start_capture as the commands, with this fixture's fake as the input
  // library.
  Result<void> start(const std::string& mode, std::optional<std::string> device = std::nullopt,
                     std::optional<std::string> source = std::nullopt) {
    return start_capture(*app_, *state_, *fake_, mode, device, source);
  }
  bool running() const { return state_->running->load(); }
  // Reads the current capture slot under its own mutex, the same lock capture code holds while
  // filling or emptying it.
  bool slot_empty() {
    std::lock_guard l(state_->current->mu);
    return !state_->current->capture.has_value();
  }

  std::unique_ptr<shell::App> app_;
  std::shared_ptr<AudioCaptureState> state_;
  std::shared_ptr<FakeAudioInput> fake_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Chunk> chunks_;
};

}  // namespace tovali::audio_mac::testing
